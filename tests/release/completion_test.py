#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Bash completion of file names, as a user meets it: an interactive bash on
a terminal (a pty), the tools' completion files loaded, a line typed with a
Tab. For every place a tool takes a file, a name holding a blank, quotes or a
"$" must come back as one word: what the completion function offered
(COMPREPLY) is that one name, and the line as readline completed it, run by
the shell, hands the program exactly that name as one argument.

Usage: completion_test.py COMPLETIONS_DIR
"""
import os
import pty
import select
import shlex
import subprocess
import sys
import tempfile
import time

NAMES = ["my fw.upg", "it's fw.upg", "cost$HOME.upg", 'say "hi".upg', "tab\tand space.upg"]
# The command line typed before the name's first letters, per tool.
PLACES = [
    ("kelvo-upload", []), ("kelvo-upload", ["--devices"]), ("kelvo-upload", ["--password-file"]),
    ("kelvo-pkg", ["info"]), ("kelvo-pkg", ["extract"]), ("kelvo-pkg", ["create", "--image"]),
    ("kelvo-pkg", ["extract", "x.upg", "-o"]), ("kelvo-devsim", ["--output"]),
    ("kelvo-history", ["--package"]), ("kelvo-history", ["--history"]),
]
# The first letters typed, unique in the folder.
PREFIX = {"my fw.upg": "my", "it's fw.upg": "it", "cost$HOME.upg": "co", 'say "hi".upg': "sa",
          "tab\tand space.upg": "ta"}
# Beginnings typed with the shell's own quoting, before the Tab.
QUOTED = [("my\\ f", "my fw.upg"), ("'my f", "my fw.upg"), ('"my f', "my fw.upg"), ("it\\'", "it's fw.upg"),
          ("cost\\$", "cost$HOME.upg"), ("'cost$", "cost$HOME.upg"), ('"say \\"', 'say "hi".upg')]
CASES = ([(tool, words, PREFIX[name], name) for tool, words in PLACES for name in NAMES] +
         [(tool, words, typed, name) for tool, words in (PLACES[0], PLACES[3]) for typed, name in QUOTED])
TIMEOUT = 5


class Terminal:
    def __init__(self, rcfile, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb", "HOME": cwd,
                   "INPUTRC": "/dev/null", "LANG": "C.UTF-8"}
            os.execvpe("bash", ["bash", "--noprofile", "--rcfile", rcfile, "-i"], env)
        self.out = b""

    def read_until(self, marker):
        deadline = time.monotonic() + TIMEOUT
        while marker not in self.out:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {marker!r} from bash; it printed {self.out[-2000:]!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    self.out += os.read(self.fd, 4096)
                except OSError:
                    break
        return self.out

    def send(self, text):
        os.write(self.fd, text.encode())

    def close(self):
        try:
            self.send("exit\n")
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        os.close(self.fd)


def main():
    completions = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, "packages")
        os.mkdir(folder)
        for name in NAMES + ["x.upg"]:
            open(os.path.join(folder, name), "w").close()
        replies = os.path.join(work, "replies")
        rcfile = os.path.join(work, "rc")
        with open(rcfile, "w") as rc:
            rc.write("PS1='READY> '\nbind 'set bell-style none'\n")
            for tool in ("kelvo-upload", "kelvo-pkg", "kelvo-devsim", "kelvo-history"):
                function = "_" + tool.replace("-", "_")
                rc.write(f". {shlex.quote(os.path.join(completions, tool))}\n")
                # What the tool is given, one argument a line; and what its
                # completion offered, kept after each Tab.
                rc.write(f"{tool}() {{ printf 'ARG<%s>\\n' \"$@\"; echo END; }}\n")
                rc.write(f"_record_{function}() {{ {function} \"$@\"; "
                         f"printf '%s\\0' \"${{#COMPREPLY[@]}}\" \"${{COMPREPLY[@]}}\" >{shlex.quote(replies)}; }}\n")
                rc.write(f"complete -F _record_{function} {tool}\n")
        terminal = Terminal(rcfile, folder)
        try:
            terminal.read_until(b"READY> ")
            for tool, words, typed, name in CASES:
                if os.path.exists(replies):
                    os.remove(replies)
                terminal.out = b""
                line = " ".join([tool] + words + [typed])
                # Readline takes the Tab, completes, then takes the Enter.
                terminal.send(line + "\t\n")
                try:
                    out = terminal.read_until(b"END").decode(errors="replace")
                except TimeoutError:
                    # A quote left open: the shell waits for the rest.
                    out = terminal.out.decode(errors="replace")
                    terminal.send("\x03")
                terminal.read_until(b"READY> ")
                got = [l[len("ARG<"):-1] for l in out.split("\r\n")
                       if l.startswith("ARG<") and l.endswith(">")]
                offered = None
                if os.path.exists(replies):
                    fields = open(replies, "rb").read().decode().split("\0")
                    offered = fields[1:1 + int(fields[0])]
                where = f"'{line}<Tab>' for {name!r}"
                if offered != [name] or got != words + [name]:
                    failures.append(f"{where}: the completion offered {offered!r}, "
                                    f"the program got the arguments {got!r}")
        finally:
            terminal.close()
    for failure in failures:
        print(failure)
    print(f"{len(CASES) - len(failures)} of {len(CASES)} names completed as one word")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
