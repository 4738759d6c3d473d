# SPDX-License-Identifier: GPL-3.0-or-later
"""What the Python tests of real programs share: a tally of checks that
goes on past a failure, a program stopped as Ctrl+C stops it, and network
namespaces held open by a process of their own (for tests that need real
links, inside the suite's private namespace).

A test puts this folder on its path:

    sys.dont_write_bytecode = True  # the tests run from the source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    import testnet
"""
import ctypes
import os
import signal
import subprocess
import sys
import time


class Tally:
    """Failed checks, each told on standard error as it fails; the test goes
    on to tell the others."""

    def __init__(self):
        self.failures = []

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
            print("FAIL: " + message, file=sys.stderr)

    def finish(self, passed):
        """The test's exit status: 0 with the line passed, or 1 with the
        count of failures."""
        if self.failures:
            print("%d failure(s)" % len(self.failures), file=sys.stderr)
            return 1
        print(passed)
        return 0


def stop(process, timeout=10):
    """Stops a program as Ctrl+C would (SIGINT), killing it after timeout
    seconds if it is still there."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run(*argv, check_status=True):
    """Runs argv to its end; a failure raises RuntimeError with its stderr."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    if check_status and done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), done.stderr.strip()))
    return done


PR_SET_PDEATHSIG = 1


def end_with_parent():
    """In a child before it runs its program: the kernel kills it when the
    test ends, however the test ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Namespace:
    """A network namespace held open by a sleeping process of its own, with
    its loopback up; argv() runs a program in it. The holder keeps none of
    the test's output open and ends with the test."""

    def __init__(self, name):
        self.name = name
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       preexec_fn=end_with_parent)
        self.pid = self.holder.pid
        self.path = "/proc/%d/ns/net" % self.pid
        # The namespace exists once the holder has left ours.
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 10
        while not os.path.exists(self.path) or os.readlink(self.path) == own:
            if time.monotonic() > deadline or self.holder.poll() is not None:
                self.remove()
                raise RuntimeError("the namespace %s was not made" % name)
            time.sleep(0.01)
        self.enter = ["nsenter", "--net=" + self.path, "--"]
        self.ip("link", "set", "lo", "up")

    def argv(self, *argv):
        return self.enter + list(argv)

    def ip(self, *args):
        return run(*self.argv("ip", *args))

    def sysctl(self, name, value):
        run(*self.argv("sysctl", "-q", "-w", "%s=%s" % (name, value)))

    def remove(self):
        """Ends the holder: the namespace goes with its last process."""
        if self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait()
