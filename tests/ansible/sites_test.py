#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The collection's example playbook across site hosts reached over SSH, as a
multi-site rollout runs.

Usage: sites_test.py --list
       sites_test.py --source DIR --collections DIR --upload U --pkg P --devsim D --scratch DIR CASE

The test moves itself into a network namespace of its own (the control
node), makes three more (the site hosts), each joined to the control node by
a veth pair with 198.18.K.1 and 198.18.K.2 (addresses that exist only on
those links) and running its own sshd on 198.18.K.2, in a mount namespace
whose /run is a tmpfs of its own. Each site's fake devices listen on that
site's own loopback. When the test ends, its namespaces, links, sshd and
devices end with it. It needs root (it makes the namespaces) and the
programs of openssh-server and openssh-client, which scripts/test installs.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "operator"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
import testnet  # noqa: E402
from harness import Device, CaseFailure, check, check_equal, end_with_parent, wait_for  # noqa: E402
import collection_test  # noqa: E402
from collection_test import PASSWORD, Rig, check_images, datagrams  # noqa: E402

SKIPPED = 77
SSHD = "/usr/sbin/sshd"
INSIDE = "KELVO_SITES_NETNS"  # set once the test runs in its own network namespace
SITES = ("site1", "site2", "site3")
DEVICES = ("127.0.18.201", "127.0.18.202")  # on each site's own loopback

CASES = harness.Cases()


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, stdin=subprocess.DEVNULL, **kwargs)


def processes_in(namespace):
    """The processes whose network namespace is namespace (an ns link's text)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if int(pid) != os.getpid() and os.readlink(f"/proc/{pid}/ns/net") == namespace:
                found.append(int(pid))
        except OSError:
            continue
    return found


def reaped():
    """Reaps the ended processes left to this one (it is their subreaper);
    true once it has no child left at all."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return True
        if pid == 0:
            return False


def end(pids):
    for pid in pids:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


class Site:
    """A site host: a network namespace joined to the control node by a veth
    pair, running sshd, with fake devices on its loopback."""

    def __init__(self, rig, number, name):
        self.rig, self.name = rig, name
        self.address = f"198.18.{number}.2"
        self.namespace = testnet.Namespace(name)
        self.holder, self.ns, self.enter = self.namespace.holder, self.namespace.path, self.namespace.enter
        control, far = f"kelvo-c{number}", f"kelvo-s{number}"
        run(["ip", "link", "add", control, "type", "veth", "peer", "name", far, "netns", str(self.holder.pid)])
        run(["ip", "address", "add", f"198.18.{number}.1/30", "dev", control])
        run(["ip", "link", "set", control, "up"])
        self.namespace.ip("address", "add", f"{self.address}/30", "dev", far)
        self.namespace.ip("link", "set", far, "up")
        self.devices = []
        self.sshd = None

    def start_sshd(self, host_key, authorized):
        config = self.rig.write(f"sshd-{self.name}.conf", "\n".join([
            f"ListenAddress {self.address}:22", f"HostKey {host_key}", f"AuthorizedKeysFile {authorized}",
            f"PidFile {os.path.join(self.rig.scratch, f'sshd-{self.name}.pid')}",
            "PasswordAuthentication no", "KbdInteractiveAuthentication no", "PubkeyAuthentication yes",
            "PermitRootLogin prohibit-password", f"AllowUsers {os.environ.get('USER', 'root')} root", "UsePAM no",
            "StrictModes no", "PrintMotd no", "UseDNS no", "Subsystem sftp internal-sftp", ""]))
        log = open(os.path.join(self.rig.scratch, f"sshd-{self.name}.log"), "wb")
        # sshd needs /run/sshd; a tmpfs of its own over /run gives it one and
        # leaves the machine's /run alone.
        script = f"mount -t tmpfs -o mode=0755 kelvo-site /run && mkdir -m 0755 /run/sshd && exec {SSHD} -D -e -f \"$0\""
        self.sshd = subprocess.Popen(self.enter + ["unshare", "--mount", "--propagation", "private", "--",
                                                   "/bin/sh", "-c", script, config],
                                     stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     preexec_fn=end_with_parent)
        log.close()
        wait_for(lambda: self.listening() or self.sshd.poll() is not None, 10, f"{self.name}: sshd did not start")
        check(self.sshd.poll() is None, f"{self.name}: sshd ended: {self.sshd_log()}")

    def sshd_log(self):
        with open(os.path.join(self.rig.scratch, f"sshd-{self.name}.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def listening(self):
        done = subprocess.run(self.enter + ["ss", "-Hltn", "src", self.address], capture_output=True)
        return f"{self.address}:22" in done.stdout.decode()

    def start_devices(self, *faults):
        """kelvo-devsim on each of DEVICES; the first gets faults."""
        self.stop_devices()
        for k, address in enumerate(DEVICES):
            log_path = os.path.join(self.rig.scratch, f"devsim-{self.name}-{address}-{len(self.rig.devices)}.log")
            image = os.path.join(self.rig.scratch, f"received-{self.name}-{address}-{len(self.rig.devices)}-{{n}}.bin")
            with open(log_path, "wb") as log:
                p = subprocess.Popen(self.enter + [self.rig.programs["devsim"], "--address", address, "--output", image]
                                     + (list(faults) if k == 0 else []),
                                     stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     preexec_fn=end_with_parent)
            device = Device(p, log_path, image)
            device.address = address
            self.rig.devices.append(device)
            self.devices.append(device)
            wait_for(lambda: "listening" in device.log(), 10, f"kelvo-devsim did not start: {device.log()}")

    def stop_devices(self):
        for device in self.devices:
            device.process.terminate()
            device.process.wait(10)
        self.devices = []

    def processes(self):
        """Every process in this site's network namespace (sshd's sessions
        among them, which outlive the listener)."""
        return processes_in(os.readlink(self.ns)) if os.path.exists(self.ns) else []

    def close(self):
        self.stop_devices()
        end(self.processes())
        for process in (self.sshd, self.holder):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
        end(self.processes())


def recap(play):
    """The PLAY RECAP's counts per host: {host: {"ok": n, "changed": n, ...}}."""
    text = play.stdout.split("PLAY RECAP", 1)
    check(len(text) == 2, f"no PLAY RECAP in:\n{play.stdout[-3000:]}\n{play.stderr}")
    counts = {}
    for line in text[1].splitlines():
        found = re.match(r"^(\S+)\s*:\s*(.*)$", line.strip())
        if found:
            counts[found.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", found.group(2))}
    return counts


def changed(play):
    return {host: counts["changed"] for host, counts in recap(play).items()}


def reported(play, site):
    """The device lines the play printed for a site's host: 'address: result'."""
    return re.findall(r'ok: \[' + site + r'\] => \(item=[^)]*\) => \{\s*"msg": "([^"]*)"', play.stdout)


@CASES.case("sites")
def sites(rig):
    """Three sites over SSH, one at a time: a site whose canary refuses
    stops the rollout before the next site; once mended, the rest go and
    every image is exact; a check before a third run predicts that nothing
    changes, and the third run changes nothing; a new image is signed again
    and goes everywhere."""
    rig.home_may_hold.add(".ansible")  # ansible-core's own folder for the ssh connection's files
    keys = rig.dir("ssh")
    for name in ("host", "client"):
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"kelvo test {name}", "-f",
             os.path.join(keys, name)])
    shutil.copy(os.path.join(keys, "client.pub"), os.path.join(keys, "authorized_keys"))
    with open(os.path.join(keys, "host.pub")) as f:
        host_key = " ".join(f.read().split()[:2])
    site_list = [Site(rig, number, name) for number, name in enumerate(SITES, start=1)]
    rig.sites = site_list
    known = rig.write("known_hosts", "".join(f"{site.address} {host_key}\n" for site in site_list))
    for site in site_list:
        site.start_sshd(os.path.join(keys, "host"), os.path.join(keys, "authorized_keys"))

    examples, vault_key = rig.vaulted_examples()
    ssh_args = (f"-F /dev/null -o UserKnownHostsFile={known} -o GlobalKnownHostsFile=/dev/null "
                "-o StrictHostKeyChecking=yes -o BatchMode=yes")
    inventory = {"kelvo_sites": {"hosts": {
        site.name: {"ansible_host": site.address, "ansible_user": "root", "ansible_connection": "ssh",
                    "ansible_ssh_private_key_file": os.path.join(keys, "client"),
                    "ansible_ssh_common_args": ssh_args,
                    # What each maintenance host keeps of its own.
                    "kelvo_package_dir": os.path.join(rig.scratch, f"on-{site.name}"),
                    "kelvo_history": os.path.join(rig.scratch, f"history-{site.name}.sqlite3"),
                    "kelvo_devices": list(DEVICES)}
        for site in site_list}}}
    inventory_path = rig.write("inventory.json", json.dumps(inventory))
    package, image = rig.package("kelvo-1.upg", 1)
    public, secret = rig.keys()
    extra = json.dumps({"kelvo_package": package, "kelvo_executable": rig.programs["upload"], "kelvo_wait": 0,
                        "kelvo_secret_key": secret, "kelvo_public_key": public,
                        "kelvo_pkg_executable": rig.programs["pkg"]})
    rig.env["ANSIBLE_SSH_CONTROL_PATH_DIR"] = rig.dir("ssh-control")
    # One master connection per site for every task; they are ended with the
    # test (SitesRig.close).
    rig.env["ANSIBLE_SSH_ARGS"] = "-o ControlMaster=auto -o ControlPersist=300s -o GSSAPIAuthentication=no"
    # Each task's module goes down its connection's standard input, not as a
    # file copied over, run and removed: fewer SSH round trips a task.
    # The plays check the rollout across the sites, not Ansible's transfer,
    # which the collection's own tests leave at its default.
    rig.env["ANSIBLE_PIPELINING"] = "True"

    def play(*options):
        return rig.run(["ansible-playbook", "-i", inventory_path, os.path.join(examples, "site-rollout.yml"),
                        "--vault-password-file", vault_key, "-e", extra] + list(options), json_output=False)

    def all_devices():
        return [device for site in site_list for device in site.devices]

    # 1. The second site's canary refuses the image: the first site is done,
    #    the third is never started. The package is signed once.
    site_list[0].start_devices()
    site_list[1].start_devices("--fault", "wrong-byte", "--at-block", "3")
    site_list[2].start_devices()
    first = play()
    check(first.rc != 0, f"a refusing site did not fail the play:\n{first.stdout[-3000:]}")
    check_images(site_list[0].devices, 1, image, "the first site")
    check_equal([len(d.lines()) > 0 for d in site_list[1].devices], [True, False],
                "the second site's devices (the canary alone)")
    check_equal(datagrams(site_list[2].devices), {d: 0 for d in DEVICES}, "the third site's devices")
    check_equal(reported(first, "site1"), [f"{d}: ok" for d in DEVICES], "the first site's report")
    check_equal(reported(first, "site2"), [f"{DEVICES[0]}: invalid-ack", f"{DEVICES[1]}: not-started"],
                "the second site's report")
    check("site3" not in recap(first), f"the third site was played: {recap(first)}")
    check_equal(changed(first).get("localhost"), 1, "the signing play's changes")
    check_equal(first.stdout.count("TASK [Sign the package"), 1, "signing tasks")

    # 2. Mended: the first site skips its devices, the others upload.
    site_list[1].start_devices()
    before = datagrams(site_list[0].devices)
    second = play()
    check_equal(second.rc, 0, f"the mended rollout:\n{second.stdout[-3000:]}\n{second.stderr[-2000:]}")
    check_equal(datagrams(site_list[0].devices), before, "the first site's devices, done before")
    check_images(site_list[1].devices + site_list[2].devices, 1, image, "the second and third sites")
    for site, result in (("site1", "skipped"), ("site2", "ok"), ("site3", "ok")):
        check_equal(reported(second, site), [f"{d}: {result}" for d in DEVICES], f"{site}'s report")
    counts = changed(second)
    check_equal((counts["localhost"], counts["site1"]), (0, 0), f"no new signature, nothing at site1: {counts}")
    check(counts["site2"] > 0 and counts["site3"] > 0, f"the uploading sites changed nothing: {counts}")

    # 3. Every device has the package: --check predicts no change, and the
    #    run itself changes nothing and sends nothing.
    sent = {site.name: datagrams(site.devices) for site in site_list}
    for what, options in (("--check", ["--check"]), ("the third run", [])):
        again = play(*options)
        check_equal(again.rc, 0, f"{what}:\n{again.stdout[-3000:]}\n{again.stderr[-2000:]}")
        check_equal(changed(again), {host: 0 for host in ("localhost",) + SITES}, f"{what}: the PLAY RECAP")
        check_equal(reported(again, "site3"), [f"{d}: {'skip' if options else 'skipped'}" for d in DEVICES],
                    f"{what}: the third site's report")
        time.sleep(0.5)
        check_equal({site.name: datagrams(site.devices) for site in site_list}, sent, f"{what}: datagrams")
    # 4. A new image in the same package file: its signature no longer
    #    verifies, so it is signed again, once, and every site uploads it;
    #    --check says beforehand which hosts change, and signs nothing.
    newer = rig.package("kelvo-1.upg", 2)[1]
    with open(package + ".minisig", "rb") as f:
        signature = f.read()
    checked = play("--check")
    check_equal(checked.rc, 0, f"--check with a new image:\n{checked.stdout[-3000:]}\n{checked.stderr[-2000:]}")
    with open(package + ".minisig", "rb") as f:
        check(f.read() == signature, "--check signed the package")
    fourth = play()
    check_equal(fourth.rc, 0, f"the new image:\n{fourth.stdout[-3000:]}\n{fourth.stderr[-2000:]}")
    check_equal(changed(fourth)["localhost"], 1, "the signing play's changes for a new image")
    check_equal({host: n > 0 for host, n in changed(checked).items()},
                {host: n > 0 for host, n in changed(fourth).items()}, "the hosts --check said would change")
    check_images(all_devices(), 2, newer, "the new image")

    # Each site's host kept the package in its own folder.
    for site in site_list:
        check(os.path.isfile(os.path.join(rig.scratch, f"on-{site.name}", "kelvo-1.upg.minisig")),
              f"{site.name}: no package in its folder")
    check(PASSWORD not in "".join(open(os.path.join(rig.scratch, f"run-{n}.out")).read() for n in range(1, rig.runs + 1)),
          "the password is in a play's output")


class SitesRig(Rig):
    """The collection tests' rig, for this driver's cases."""

    def __init__(self, case_name, args):
        collection_test.CASES.setdefault(case_name, None)  # the rig numbers its cases from that list
        super().__init__(case_name, args)
        self.sites = []


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--source", "--collections", "--upload", "--pkg", "--devsim", "--scratch"):
        parser.add_argument(name)
    args = CASES.parse(parser)
    missing = [tool for tool in ("ansible-playbook", "ssh", "ssh-keygen", SSHD, "nsenter", "ss") if not shutil.which(tool)]
    if missing:
        print(f"SKIPPED: {', '.join(missing)} not found: install ansible-core, openssh-server and openssh-client "
              "(scripts/test installs them)")
        return SKIPPED
    if os.geteuid() != 0:
        print("SKIPPED: making the site hosts' network namespaces and running sshd needs root")
        return SKIPPED
    if not os.environ.get(INSIDE):
        # The control node's links must not show in the namespace the other
        # tests share: the test runs in a network namespace of its own.
        os.environ[INSIDE] = "1"
        os.execvp("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    run(["ip", "link", "set", "lo", "up"])
    # The ssh master connections and sshd's sessions leave their parents:
    # they come to this process, which reaps them at the end (none is left
    # for the machine's init to reap).
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)
    rig = SitesRig(args.case, args)

    def settle():
        spaces = [os.readlink(site.ns) for site in rig.sites] + [os.readlink("/proc/self/ns/net")]
        for site in rig.sites:
            site.close()
        end(processes_in(spaces[-1]))
        wait_for(lambda: reaped() and not any(processes_in(space) for space in spaces), 10,
                 f"left running: {[processes_in(space) for space in spaces]}")

    def clean_up():
        for site in getattr(rig, "sites", []):
            site.close()
        # What else runs in the control node's namespace is the test's own:
        # the ssh master connections.
        end(processes_in(os.readlink("/proc/self/ns/net")))

    return collection_test.run_case(CASES, args.case, rig, settle, clean_up)


if __name__ == "__main__":
    sys.exit(main())
