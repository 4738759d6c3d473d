#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The Ansible collection velquor.kelvo, as an operator runs it.

Usage: collection_test.py --list
       collection_test.py --source DIR --collections DIR --upload U --pkg P --devsim D --scratch DIR CASE

The case "install" builds the collection from DIR with ansible-galaxy and
installs it into the collections folder; every other case runs
ansible-playbook on localhost (connection: local) with the module
kelvo_upload driving the built kelvo-upload against kelvo-devsim fake devices,
each on a loopback address of its own. Ansible reads and writes nothing
outside the case's scratch folder: its home, temporary folders and
configuration are all there. The cases run only in a network namespace that
has nothing but loopback (scripts/test makes one).
"""

import argparse
import hashlib
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
from string import ascii_letters
import tarfile
import tempfile
import threading
import time

import yaml  # Debian's python3-yaml, which ansible-core needs too

sys.dont_write_bytecode = True  # the tests run from the source tree: leave nothing there
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "operator"))
import harness  # noqa: E402
from harness import (Device, CaseFailure, check, check_equal, end_with_parent, only_loopback,  # noqa: E402
                     pattern, sent_image, wait_for, write_package)

SKIPPED = 77  # ctest's SKIP_RETURN_CODE for these tests
MODULE = "velquor.kelvo.kelvo_upload"
PASSWORD = "kelvo-Sesam-7319"
IMAGE_BYTES = 20000
# Our stdout callback: the play as one JSON document (ansible-core alone has none).
CALLBACKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "callback_plugins")

CASES = harness.Cases()
case = CASES.case


# ------------------------------------------------------------------ the rig

class Play:
    """One ansible-playbook run: its status, output and, with the json
    callback, each task's result on localhost."""

    def __init__(self, done, json_output):
        self.rc = done.returncode
        self.stdout = done.stdout.decode(errors="replace")
        self.stderr = done.stderr.decode(errors="replace")
        self.results = []
        if json_output:
            try:
                report = json.loads(self.stdout)
            except ValueError:
                raise CaseFailure(f"ansible-playbook printed no JSON report:\n{self.stdout}\n{self.stderr}")
            self.results = [task["hosts"][host] for play in report["plays"] for task in play["tasks"]
                            for host in task["hosts"]]
        check("Traceback" not in self.stdout + self.stderr, f"a traceback:\n{self.stdout}\n{self.stderr}")
        check(PASSWORD not in self.stdout + self.stderr, "the password is in the output")

    @property
    def result(self):
        """The result of the play's last task."""
        check(self.results, f"no task result:\n{self.stdout}\n{self.stderr}")
        return self.results[-1]


class Rig:
    """One case's scratch folder, Ansible environment and fake devices."""

    def __init__(self, case_name, args):
        self.programs = {"upload": os.path.abspath(args.upload), "devsim": os.path.abspath(args.devsim),
                         "pkg": os.path.abspath(args.pkg)}
        self.source = os.path.abspath(args.source)
        self.collections = os.path.abspath(args.collections)
        self.scratch = os.path.join(os.path.abspath(args.scratch), case_name)
        shutil.rmtree(self.scratch, ignore_errors=True)
        os.makedirs(self.scratch)
        self.home = self.dir("home")
        self.home_may_hold = set()
        self.base = 10 * (list(CASES).index(case_name) + 1)  # 127.0.18.base+1 ... are this case's devices
        self.devices = []
        self.runs = 0
        self.env = {name: value for name, value in os.environ.items() if not name.startswith("ANSIBLE_")}
        config = os.path.join(self.scratch, "ansible.cfg")
        with open(config, "w") as f:
            f.write("[defaults]\n")
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.dir("xdg-config"),
            "XDG_CACHE_HOME": self.dir("xdg-cache"),
            "XDG_DATA_HOME": self.dir("xdg-data"),
            "XDG_STATE_HOME": self.dir("xdg-state"),
            "ANSIBLE_CONFIG": config,
            "ANSIBLE_HOME": self.dir("ansible-home"),
            "ANSIBLE_LOCAL_TEMP": self.dir("ansible-local-tmp"),
            "ANSIBLE_REMOTE_TEMP": self.dir("ansible-remote-tmp"),
            "ANSIBLE_COLLECTIONS_PATH": self.collections,
            "ANSIBLE_RETRY_FILES_ENABLED": "false",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_LOCALHOST_WARNING": "false",
            "ANSIBLE_INVENTORY_UNPARSED_WARNING": "false",
            "ANSIBLE_PYTHON_INTERPRETER": "auto_silent",
        })
        self.secrets = self.write("secrets.json", json.dumps({"kelvo_password": PASSWORD}))
        self.history = os.path.join(self.scratch, "history.sqlite3")

    def dir(self, name):
        path = os.path.join(self.scratch, name)
        os.makedirs(path, exist_ok=True)
        return path

    def write(self, name, text):
        path = os.path.join(self.scratch, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def address(self, k):
        return f"127.0.18.{self.base + k}"

    def device(self, k, *options):
        """kelvo-devsim on this case's address k."""
        address = self.address(k)
        log_path = os.path.join(self.scratch, f"devsim-{address}.log")
        image = os.path.join(self.scratch, f"received-{address}-{{n}}.bin")
        with open(log_path, "wb") as log:
            p = subprocess.Popen([self.programs["devsim"], "--address", address, "--output", image] + list(options),
                                 stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 preexec_fn=end_with_parent)
        device = Device(p, log_path, image)
        device.address = address
        self.devices.append(device)
        wait_for(lambda: "listening" in device.log(), 10, f"kelvo-devsim did not start: {device.log()}")
        return device

    def package(self, name, seed):
        """A package in the scratch folder; returns its path and the image an upload sends."""
        path = os.path.join(self.scratch, name)
        write_package(path, pattern(IMAGE_BYTES, seed), f"Test firmware {seed}")
        with open(path, "rb") as f:
            return path, sent_image(f.read())

    def keys(self):
        """A key pair made with kelvo-pkg keygen -W; returns the public and the secret key's paths."""
        public, secret = os.path.join(self.scratch, "site.pub"), os.path.join(self.scratch, "site.key")
        done = subprocess.run([self.programs["pkg"], "keygen", "-W", "-p", public, "-s", secret],
                              capture_output=True, stdin=subprocess.DEVNULL)
        check_equal(done.returncode, 0, f"kelvo-pkg keygen: {done.stderr}")
        return public, secret

    def sign(self, package, secret):
        done = subprocess.run([self.programs["pkg"], "sign", "-s", secret, package], capture_output=True,
                              stdin=subprocess.DEVNULL)
        check_equal(done.returncode, 0, f"kelvo-pkg sign: {done.stderr}")

    def upload_args(self, package, fleet, **more):
        """The module's arguments as most cases give them, for the fake devices in fleet."""
        args = {"package": package, "devices": [device.address for device in fleet],
                "password": "{{ kelvo_password }}", "wait": 0, "history": self.history,
                "executable": self.programs["upload"]}
        args.update(more)
        return args

    def run(self, argv, json_output=True, env=None, watch=None):
        run_env = dict(self.env, **(env or {}))
        if json_output:
            run_env["ANSIBLE_STDOUT_CALLBACK"] = "kelvo_json"
            run_env["ANSIBLE_CALLBACK_PLUGINS"] = CALLBACKS
            run_env["PYTHONDONTWRITEBYTECODE"] = "1"  # nothing left in the source tree
        p = subprocess.Popen(argv, env=run_env, cwd=self.scratch, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=end_with_parent)
        watcher = watch(p) if watch else None
        stdout, stderr = p.communicate(timeout=240)
        if watcher:
            watcher.join()
        self.runs += 1  # kept for a look after a failure
        with open(os.path.join(self.scratch, f"run-{self.runs}.out"), "wb") as f:
            f.write(" ".join(argv).encode() + b"\n" + stdout + b"\n--- standard error\n" + stderr)
        return Play(subprocess.CompletedProcess(argv, p.returncode, stdout, stderr), json_output)

    def play(self, *module_args, check_mode=False, options=(), json_output=True, watch=None, go_on=False, env=None):
        """Runs a play on localhost with one kelvo_upload task for each of
        module_args; with go_on, a failed task does not end the play; env is
        added to the environment the play (and so the module) runs in."""
        tasks = [{"name": f"rollout {i + 1}", MODULE: args, "ignore_errors": go_on}
                 for i, args in enumerate(module_args)]
        playbook = [{"hosts": "localhost", "connection": "local", "gather_facts": False,
                     "vars_files": [self.secrets], "tasks": tasks}]
        path = self.write("playbook.yml", json.dumps(playbook, indent=1))
        argv = ["ansible-playbook", "-i", "localhost,", path] + (["--check"] if check_mode else []) + list(options)
        return self.run(argv, json_output, env=env, watch=watch)

    def vaulted_examples(self):
        """The collection's examples copied into the scratch folder, the
        password in their vault: the folder, and the vault's key file."""
        examples = os.path.join(self.scratch, "examples")
        shutil.copytree(os.path.join(self.source, "examples"), examples)
        vault_key = self.write("vault-key", "test vault key\n")
        os.makedirs(os.path.join(examples, "group_vars", "all"), exist_ok=True)
        encrypted = subprocess.run(["ansible-vault", "encrypt_string", "--vault-password-file", vault_key,
                                    "--stdin-name", "vault_kelvo_password"], input=PASSWORD.encode(),
                                   env=self.env, capture_output=True, check=True).stdout.decode()
        with open(os.path.join(examples, "group_vars", "all", "vault.yml"), "w") as f:
            f.write(encrypted)
        return examples, vault_key

    def close(self):
        for device in self.devices:
            device.process.terminate()
        for device in self.devices:
            try:
                device.process.wait(10)
            except subprocess.TimeoutExpired:
                device.process.kill()
        check_equal(sorted(set(os.listdir(self.home)) - self.home_may_hold), [],
                    "what Ansible and kelvo-upload left in the home folder")


def datagrams(devices):
    return {device.address: len(device.lines()) for device in devices}


def check_ok(play, what):
    check(play.rc == 0 and not play.result.get("failed"),
          f"{what} failed (status {play.rc}): {play.result.get('msg')}\n{play.stderr}")


def check_images(devices, upload, image, what):
    for device in devices:
        check(device.image(upload) == image, f"{what}: {device.address} did not get the package's image "
                                               f"as its upload {upload}")


# ------------------------------------------------------------------- cases

@case("install")
def install(rig):
    """Builds and installs the collection as its README says; every other
    case uses what this one installed."""
    built = rig.dir("built")
    shutil.rmtree(rig.collections, ignore_errors=True)
    for argv in (["ansible-galaxy", "collection", "build", rig.source, "--output-path", built],
                 ["ansible-galaxy", "collection", "install", "--force", "-p", rig.collections,
                  os.path.join(built, "velquor-kelvo-1.1.0.tar.gz")]):
        done = rig.run(argv, json_output=False)
        check(done.rc == 0, f"{' '.join(argv[:3])} failed:\n{done.stdout}\n{done.stderr}")
        check("WARNING" not in done.stderr, f"{' '.join(argv[:3])} warned:\n{done.stderr}")
    installed = os.path.join(rig.collections, "ansible_collections", "velquor", "kelvo")
    for part in ("MANIFEST.json", "README.md", "LICENSE", "meta/runtime.yml", "plugins/modules/kelvo_upload.py",
                 "examples/site-rollout.yml"):
        check(os.path.isfile(os.path.join(installed, part)), f"the installed collection lacks {part}")
    # The tarball carries the project's licence text, listed with its digest.
    with tarfile.open(os.path.join(built, "velquor-kelvo-1.1.0.tar.gz")) as tarball:
        shipped = tarball.extractfile("LICENSE").read()
        listed = json.load(tarball.extractfile("FILES.json"))["files"]
    with open(os.path.join(rig.source, "..", "..", "LICENSE"), "rb") as f:
        check(shipped == f.read(), "the collection's LICENSE is not the project's licence text")
    check_equal([entry["chksum_sha256"] for entry in listed if entry["name"] == "LICENSE"],
                [hashlib.sha256(shipped).hexdigest()], "FILES.json's entry for LICENSE")


@case("doc")
def doc(rig):
    """ansible-doc renders the module: no warning, every option and return
    value documented, and the examples use only documented options."""
    text = rig.run(["ansible-doc", MODULE], json_output=False)
    check(text.rc == 0 and text.stderr.strip() == "", f"ansible-doc: status {text.rc}\n{text.stderr}")
    described = rig.run(["ansible-doc", "--json", MODULE], json_output=False)
    check(described.rc == 0, f"ansible-doc --json: {described.stderr}")
    info = json.loads(described.stdout)[MODULE]
    options = info["doc"]["options"]
    check_equal(sorted(options), sorted(["package", "devices", "devices_file", "password", "wait", "parallel",
                                         "retries", "retry_delay", "settle", "canary", "max_failures", "skip_current", "history",
                                         "trusted_keys", "require_signature", "executable"]),
                "the documented options")
    for name, option in options.items():
        check(option.get("description") and option.get("type"), f"option {name} lacks a description or type")
        check(name.upper() in text.stdout.upper(), f"ansible-doc does not show option {name}")
    check_equal(options["skip_current"].get("default"), True, "skip_current's default")
    for name in ("devices", "summary", "msg", "uploaded", "would_upload"):
        check(name in info["return"], f"return value {name} is not documented")
    used = {name for task in yaml.safe_load(info["examples"]) for name in task.get(MODULE, {})}
    check(used and used <= set(options), f"the examples use undocumented options: {sorted(used - set(options))}")


# ansible-test's sanity tests that set up a virtual environment with pip from
# the network before they run; the others run here offline.
SANITY_ONLINE = ("ansible-doc", "import", "pep8", "pylint", "runtime-metadata", "validate-modules", "yamllint")


@case("sanity")
def sanity(rig):
    """ansible-test's sanity tests that run offline pass on a copy of the
    collection. The copy is outside any git checkout (ansible-test would
    take the files git ignores for none), and they write their output into it."""
    rig.home_may_hold.add(".ansible")  # ansible-test's cache is ~/.ansible/test, whatever ANSIBLE_HOME says
    top = tempfile.mkdtemp(prefix="kelvo-ansible-sanity-")
    try:
        copy = os.path.join(top, "ansible_collections", "velquor", "kelvo")
        shutil.copytree(rig.source, copy)
        skipped = [word for test in SANITY_ONLINE for word in ("--skip-test", test)]
        done = subprocess.run(["ansible-test", "sanity", "--python-interpreter", sys.executable] + skipped,
                              cwd=copy, env=rig.env, capture_output=True)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    output = (done.stdout + done.stderr).decode(errors="replace")
    check(done.returncode == 0 and "Running sanity test" in output, f"ansible-test sanity:\n{output}")


@case("upload")
def upload(rig):
    """A play uploads to several devices; the same play again changes
    nothing; a new package goes to every device again, and so does a play
    that keeps no history."""
    devices = [rig.device(k) for k in range(1, 4)]
    package, image = rig.package("kelvo-1.upg", 1)
    args = rig.upload_args(package, devices)

    first = rig.play(args)
    check_ok(first, "the first play")
    result = first.result
    check_equal(result["changed"], True, "changed after the first upload")
    check_equal([(d["address"], d["result"], d["errno"], d["blocks"]) for d in result["devices"]],
                [(d.address, "ok", None, 256) for d in devices], "the devices' results")
    check(all(isinstance(d["seconds"], float) for d in result["devices"]), f"seconds: {result['devices']}")
    check_equal(result["uploaded"], [d.address for d in devices], "uploaded")
    check_equal((result["summary"]["ok"], result["summary"]["exit"]), (3, 0), "the summary")
    check_images(devices, 1, image, "the first play")

    sent = datagrams(devices)
    again = rig.play(args)
    check_ok(again, "the same play again")
    check_equal(again.result["changed"], False, "changed when every device has the package")
    check_equal([d["result"] for d in again.result["devices"]], ["skipped"] * 3, "results of the second play")
    check_equal(datagrams(devices), sent, "datagrams per device after the second play")

    newer, newer_image = rig.package("kelvo-2.upg", 2)
    third = rig.play(dict(args, package=newer))
    check_ok(third, "the play with a new package")
    check_equal(third.result["uploaded"], [d.address for d in devices], "uploaded with a new package")
    check_images(devices, 2, newer_image, "the new package")

    unrecorded = rig.play(dict(args, package=newer, history=False))
    check_ok(unrecorded, "the play without a history")
    check_equal(unrecorded.result["uploaded"], [d.address for d in devices], "uploaded without a history to skip by")
    check_images(devices, 3, newer_image, "the play without a history")


@case("check_mode")
def check_mode(rig):
    """Check mode sends nothing and names the devices that would change; the
    device list comes from a file."""
    devices = [rig.device(k) for k in range(1, 4)]
    package, image = rig.package("kelvo-1.upg", 1)
    check_ok(rig.play(rig.upload_args(package, devices[:1])), "the upload to the first device")
    listed = rig.write("devices.txt", "# this site\n" + "".join(d.address + "\n" for d in devices))

    sent = datagrams(devices)
    args = rig.upload_args(package, [], devices_file=listed, canary=1, retries=2, retry_delay=1500)
    del args["devices"]
    play = rig.play(args, check_mode=True)
    check_ok(play, "the play in check mode")
    check_equal((play.result["summary"].get("retries"), play.result["summary"].get("retry_delay_ms")), (2, 1500),
                "the retries as kelvo-upload would make them")
    result = play.result
    check_equal(result["changed"], True, "changed in check mode")
    check_equal(result["would_upload"], [d.address for d in devices[1:]], "would_upload")
    check_equal([(d["address"], d["action"]) for d in result["devices"]],
                [(devices[0].address, "skip")] + [(d.address, "upload") for d in devices[1:]], "the plan")
    check_equal(result["summary"].get("dry_run"), True, "the summary of a dry run")
    time.sleep(0.5)  # a datagram sent at the end would be in the device's log by now
    check_equal(datagrams(devices), sent, "datagrams per device after check mode")
    check_equal([d.image(2) for d in devices] + [d.image(1) for d in devices[1:]], [None] * 5, "images written")
    check_images(devices[:1], 1, image, "the upload before check mode")

    # Before a first rollout the package is not on the host yet: every device
    # would be uploaded, and the task says why it could not look further.
    missing = os.path.join(rig.scratch, "not-copied-yet", "kelvo-2.upg")
    args = rig.upload_args(missing, [], devices_file=listed, canary=1)
    del args["devices"]
    play = rig.play(args, check_mode=True)
    check_ok(play, "check mode before the package is on the host")
    result = play.result
    check_equal((result["changed"], result["package_missing"]), (True, True), "changed, package_missing")
    check_equal(result["would_upload"], [d.address for d in devices], "would_upload without the package")
    check_equal([(d["address"], d["action"], d["stage"]) for d in result["devices"]],
                [(devices[0].address, "upload", "canary")] + [(d.address, "upload", "rest") for d in devices[1:]],
                "the plan without the package")
    check("not on the host yet" in result["msg"], f"the message: {result['msg']}")
    time.sleep(0.5)
    check_equal(datagrams(devices), sent, "datagrams per device after check mode without the package")
    check(not os.path.lexists(os.path.dirname(missing)), "check mode made the package's folder")


@case("refused")
def refused(rig):
    """A device answering a block with NAK fails the task, and the message
    names it; under a canary the devices after it are not started."""
    package, image = rig.package("kelvo-1.upg", 1)
    good = [rig.device(1), rig.device(2)]
    bad = rig.device(3, "--fault", "wrong-byte", "--at-block", "3")

    play = rig.play(rig.upload_args(package, [good[0], bad]))
    result = play.result
    check(play.rc != 0 and result.get("failed"), f"a NAK did not fail the task: {result}")
    check_equal(result["changed"], True, "changed when one device took the image")
    check(bad.address in result["msg"] and "Invalid ACK" in result["msg"], f"the message: {result['msg']}")
    check("ended at block 3" in result["msg"] and "the device refused a block after the first" in result["msg"],
          f"the message lacks the stage and the hint: {result['msg']}")
    check(good[0].address not in result["msg"], f"the message names the good device: {result['msg']}")
    check_equal([(d["address"], d["result"]) for d in result["devices"]],
                [(good[0].address, "ok"), (bad.address, "invalid-ack")], "the devices' results")
    check(result["devices"][1]["blocks"] < 256, f"blocks answered by the refusing device: {result['devices'][1]}")
    check_equal(bad.image(1), None, "the image the refusing device kept")
    check_images(good[:1], 1, image, "the good device")

    canary = rig.play(rig.upload_args(package, [bad, good[1]], canary=1))
    result = canary.result
    check(canary.rc != 0 and result.get("failed"), f"a refusing canary did not fail the task: {result}")
    check_equal(result["changed"], False, "changed when the canary refused")
    check(bad.address in result["msg"] and f"not started: {good[1].address}" in result["msg"],
          f"the message: {result['msg']}")
    check_equal([d["result"] for d in result["devices"]], ["invalid-ack", "not-started"], "results under a canary")
    check_equal(good[1].lines(), [], "what the device after the canary got")


@case("signed")
def signed(rig):
    """With trusted_keys only a package that the key signed is sent: a signed
    one is uploaded and its key named; a changed one fails the task with
    kelvo-upload's reason, in check mode too, and nothing is sent; with
    require_signature and no key, nothing is sent either."""
    device = rig.device(1)
    package, image = rig.package("kelvo-1.upg", 1)
    public, secret = rig.keys()
    rig.sign(package, secret)
    with open(public) as f:
        key_id = f.readline().split()[-1]
    args = rig.upload_args(package, [device], trusted_keys=[public], require_signature=True)
    checked = rig.play(args, check_mode=True)
    check_ok(checked, "check mode with a signed package")
    check_equal(checked.result["summary"].get("signed_by"), key_id, "the key check mode names")
    play = rig.play(args)
    check_ok(play, "the upload of a signed package")
    check_equal(play.result["summary"].get("signed_by"), key_id, "the key the summary names")
    check_images([device], 1, image, "the signed package")

    sent = datagrams([device])
    with open(package, "r+b") as f:
        f.seek(100)
        byte = f.read(1)
        f.seek(100)
        f.write(bytes([byte[0] ^ 1]))
    for check_mode in (True, False):
        refused = rig.play(dict(args, skip_current=False), check_mode=check_mode)
        result = refused.result
        check(refused.rc != 0 and result.get("failed"), f"a changed package did not fail the task: {result}")
        check_equal(result.get("rc"), 3, "kelvo-upload's status for a refused package")
        check(result["msg"].startswith("kelvo-upload refused the package before sending anything: ") and
              "the signature does not match" in result["msg"] and "kelvo-1.upg" in result["msg"],
              f"the message: {result['msg']}")
    # A key folder that cannot be read refuses, in check mode too, and there
    # even before the package is on the host (kelvo-upload cannot run then).
    dangling = os.path.join(rig.scratch, "keys-gone")
    os.symlink(os.path.join(rig.scratch, "no-such-folder"), dangling)
    missing = os.path.join(rig.scratch, "not-copied-yet", "kelvo-2.upg")
    for check_mode, where in ((True, package), (False, package), (True, missing)):
        refused = rig.play(dict(args, package=where, trusted_keys=None, skip_current=False), check_mode=check_mode,
                           env={"KELVO_TRUSTED_KEYS": dangling})
        result = refused.result
        check(refused.rc != 0 and result.get("failed"), f"an unreadable key folder did not fail the task: {result}")
        check_equal(result.get("rc"), 3, f"the status for an unreadable key folder ({where}, check {check_mode})")
        check(f"cannot read the trusted keys folder '{dangling}': it is a symbolic link to nothing" in result["msg"],
              f"the message: {result['msg']}")
    unkeyed = rig.play(dict(args, trusted_keys=None, skip_current=False))
    check(unkeyed.rc != 0 and "no trusted key is configured" in unkeyed.result.get("msg", ""),
          f"require_signature without a key: {unkeyed.result}")
    time.sleep(0.5)
    check_equal(datagrams([device]), sent, "datagrams after the refusals")


ERRORS = [
    # what the task is given, what its message must say
    # The advice names the tools' package, which needs no desktop, not the window's.
    ({"executable": "/nonexistent/kelvo-upload"},
     "/nonexistent/kelvo-upload is not an executable file on the managed host; install kelvo-tools there"),
    ({"executable": "kelvo-upload-not-installed"},
     "kelvo-upload-not-installed was not found on the PATH of the managed host; install kelvo-tools there"),
    ({"devices": ["300.1.2.3"], "skip_current": False, "history": None}, "300.1.2.3"),
    ({"devices_file": "devices.txt"}, "mutually exclusive: devices|devices_file"),
    ({"devices": ["-"]}, "no device address"),
    ({"password": "two\nlines"}, "password holds a line break"),
    ({"password": "two\n\n"}, "password holds a line break"),  # one line end is dropped, not two
    ({"password": "one\r"}, "password holds a line break"),  # a lone CR is no line end
    ({"password": "Gr\u00fc\u00dfe\u20ac\u0141"}, "password character 6, 7 has no Latin-1 byte"),
    ({"password": "x" * 65}, "password has 65 characters; the devices take at most 64"),
    ({"history": 5}, "history takes the path of a history file"),
]


@case("errors")
def errors(rig):
    """A missing kelvo-upload, a request kelvo-upload refuses and arguments
    the module refuses: a failed task with a clear message, no traceback,
    nothing sent."""
    device = rig.device(1)
    package, _ = rig.package("kelvo-1.upg", 1)
    tasks = [{name: value for name, value in rig.upload_args(package, [device], **given).items() if value is not None}
             for given, _ in ERRORS]
    play = rig.play(*tasks, go_on=True)
    check_equal(len(play.results), len(ERRORS), "tasks run")
    for (given, expected), result in zip(ERRORS, play.results):
        check(result.get("failed"), f"{given}: the task did not fail: {result}")
        check(expected in result.get("msg", ""), f"{given}: the message {result.get('msg')!r} lacks {expected!r}")
        check(not (set(given.get("password", "")) - set(ascii_letters)) & set(result["msg"]),
              f"{given}: the message shows a character of the password: {result['msg']!r}")
    check_equal(device.lines(), [], "what the device got")


def readme_block(path, holding):
    """The shell lines of the README's indented code block that holds the text."""
    with open(path) as f:
        blocks = [[]]
        for line in f.read().splitlines():
            if line.startswith("    "):
                blocks[-1].append(line[4:])
            elif line.strip():
                blocks.append([])
    found = [block for block in blocks if any(holding in line for line in block)]
    check_equal(len(found), 1, f"code blocks of {path} holding {holding!r}")
    return "\n".join(found[0]) + "\n"


def answer_on_terminal(argv, answers, cwd, env):
    """Runs argv on a terminal of its own (its controlling one, where getpass
    and read -s ask), typing each answer once its prompt was shown; returns
    its exit status and what it showed."""
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    shown, pending = b"", list(answers)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if not select.select([terminal], [], [], 1)[0]:
            continue
        try:
            data = os.read(terminal, 4096)
        except OSError:  # the program ended and closed the terminal
            break
        if not data:
            break
        shown += data
        if pending and pending[0][0].encode() in shown.rsplit(b"\n", 1)[-1]:
            os.write(terminal, pending.pop(0)[1].encode() + b"\n")
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(terminal)
    check(not pending, f"{argv[:3]} never asked {pending[0][0]!r}; it showed {shown!r}" if pending else "")
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")


def vaulted(path, key):
    """The variables of a file that ansible-vault encrypt_string wrote, decrypted as a play reads them."""
    from ansible.parsing.dataloader import DataLoader
    from ansible.parsing.vault import VaultSecret
    loader = DataLoader()
    loader.set_vault_secrets([("default", VaultSecret(key.encode()))])
    return {name: str(value) for name, value in loader.load_from_file(path).items()}


@case("vault")
def vault(rig):
    """The README's vault recipe, typed on a terminal, stores the devices'
    password without a line end; a password typed into encrypt_string with
    Enter before Ctrl+D (LF) or kept in a file with CRLF keeps one, which the
    module drops: each device gets the password itself."""
    vault_key = "test vault key"
    recipe = readme_block(os.path.join(rig.source, "README.md"), "read -rsp")
    status, shown = answer_on_terminal(["bash", "-c", recipe],
                                       [("password: ", PASSWORD), ("New Vault password: ", vault_key),
                                        ("Confirm New Vault password: ", vault_key)], rig.scratch, rig.env)
    check_equal(status, 0, f"the README's vault recipe ({shown!r})")
    check(PASSWORD not in shown, f"the recipe showed the password: {shown!r}")
    recipe_file = os.path.join(rig.scratch, "group_vars", "all", "vault.yml")
    check_equal(vaulted(recipe_file, vault_key), {"vault_kelvo_password": PASSWORD}, "what the recipe stored")

    key_file = rig.write("vault-key", vault_key + "\n")
    ended = {"typed_lf": PASSWORD + "\n", "kept_crlf": PASSWORD + "\r\n"}
    files = [recipe_file]
    for name, value in ended.items():
        encrypted = subprocess.run(["ansible-vault", "encrypt_string", "--vault-password-file", key_file,
                                    "--stdin-name", name], input=value.encode(), env=rig.env, capture_output=True)
        check_equal(encrypted.returncode, 0, f"ansible-vault encrypt_string: {encrypted.stderr}")
        files.append(rig.write(f"{name}.yml", encrypted.stdout.decode()))
        check_equal(vaulted(files[-1], vault_key), {name: value}, f"what the vault holds for {name}")

    package, image = rig.package("kelvo-1.upg", 1)
    devices = [rig.device(k) for k in range(1, 4)]
    tasks = [{"name": name, MODULE: dict(rig.upload_args(package, [device]), password="{{ %s }}" % name)}
             for name, device in zip(["vault_kelvo_password"] + list(ended), devices)]
    playbook = [{"hosts": "localhost", "connection": "local", "gather_facts": False, "vars_files": files,
                 "tasks": tasks}]
    play = rig.run(["ansible-playbook", "-i", "localhost,", "--vault-password-file", key_file,
                    rig.write("vault-playbook.yml", json.dumps(playbook))])
    check_equal([(result.get("failed", False), result.get("msg")) for result in play.results],
                [(False, "1 of 1 devices uploaded, 0 skipped as current")] * 3, "the three tasks")
    for device in devices:
        passwords = [line for line in device.lines(1) if ": password, " in line]
        check(len(passwords) == 1 and f"password, {len(PASSWORD)} bytes from" in passwords[0],
              f"{device.address} got the password as {passwords}, not {len(PASSWORD)} bytes")
    check_images(devices, 1, image, "the uploads with vaulted passwords")


def watch_processes(found):
    """Samples every process's command line and environment while the play
    runs; found collects the texts that hold the password, and whether
    kelvo-upload was seen."""
    secret = PASSWORD.encode()

    def sample(p):
        while p.poll() is None:
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                texts = {}
                for part in ("cmdline", "environ"):
                    try:
                        with open(f"/proc/{pid}/{part}", "rb") as f:
                            texts[part] = f.read()
                    except OSError:
                        continue
                program = os.path.basename(texts.get("cmdline", b"").split(b"\0")[0]).decode(errors="replace")
                found["kelvo-upload"] = found.get("kelvo-upload") or program == "kelvo-upload"
                for part, data in texts.items():
                    if secret in data:
                        found.setdefault("leaks", set()).add(f"the {part} of {program} (process {pid})")
            time.sleep(0.002)

    def start(p):
        thread = threading.Thread(target=sample, args=(p,))
        thread.start()
        return thread
    return start


@case("secret")
def secret(rig):
    """The password never shows in the play's output, even with -vvv and a
    failed device (Play checks every play's output), nor in any process's
    command line or environment while kelvo-upload runs."""
    devices = [rig.device(1), rig.device(2, "--fault", "wrong-byte", "--at-block", "2")]
    package, _ = rig.package("kelvo-1.upg", 1)
    found = {}
    # The password wait keeps kelvo-upload running long enough to be seen.
    play = rig.play(rig.upload_args(package, devices, wait=1500), options=["-vvv"], json_output=False,
                    watch=watch_processes(found))
    check(play.rc != 0 and devices[1].address in play.stdout, f"the play's output:\n{play.stdout}")
    check(found.get("kelvo-upload"), "kelvo-upload was never seen running")
    check_equal(sorted(found.get("leaks", [])), [], "processes showing the password")
    check_equal(len(devices[0].lines(1)) > 0, True, "the first device got an upload")
    # Nor in any file left: Ansible's folders, the outputs, the history. The
    # vars file holds it, and the devices' logs may.
    kept = []
    for folder, _, files in os.walk(rig.scratch):
        for name in files:
            path = os.path.join(folder, name)
            if path != rig.secrets and not name.startswith("devsim-"):
                with open(path, "rb") as f:
                    if PASSWORD.encode() in f.read():
                        kept.append(os.path.relpath(path, rig.scratch))
    check_equal(kept, [], "files holding the password")


@case("example")
def example(rig):
    """The example playbook, with the vault and two sites on this machine:
    check mode before the first rollout shows every site's plan, then site by
    site, and a site whose canary refuses stops the rollout."""
    examples, vault_key = rig.vaulted_examples()

    package, image = rig.package("kelvo-1.upg", 1)
    public, secret = rig.keys()
    # Check mode first, before the package is on any site: every device would
    # be uploaded, nothing is sent, and the rollout goes on to every site.
    for name, faults, checking in (("check before the first rollout", (), True), ("good", (), False),
                                   ("refusing canary", ("--fault", "wrong-byte"), False)):
        for device in rig.devices:
            device.process.terminate()
            device.process.wait()
        rig.devices = []
        north = [rig.device(1, *faults), rig.device(2)]
        south = [rig.device(3), rig.device(4)]
        inventory = {"kelvo_sites": {"hosts": {
            site: {"ansible_connection": "local", "ansible_host": "localhost",
                   "kelvo_devices": [d.address for d in devices]}
            for site, devices in (("north", north), ("south", south))}}}
        history = os.path.join(rig.scratch, f"history-{name.replace(' ', '-')}.sqlite3")
        on_site = os.path.join(rig.scratch, "on-site")
        play = rig.run(["ansible-playbook", "-i", rig.write("inventory.json", json.dumps(inventory)),
                        os.path.join(examples, "site-rollout.yml"), "--vault-password-file", vault_key,
                        "-e", json.dumps({"kelvo_package": package, "kelvo_package_dir": on_site,
                                          "kelvo_executable": rig.programs["upload"], "kelvo_wait": 0,
                                          "kelvo_history": history, "kelvo_secret_key": secret,
                                          "kelvo_public_key": public, "kelvo_pkg_executable": rig.programs["pkg"]})]
                       + (["--check"] if checking else []))
        if checking:
            check_equal(play.rc, 0, f"{name}: ansible-playbook's status ({play.stdout[-2000:]})")
            plans = [result for result in play.results if "would_upload" in result]
            check_equal([(r["would_upload"], r["package_missing"]) for r in plans],
                        [([d.address for d in north], True), ([d.address for d in south], True)],
                        f"{name}: what each site would upload")
            time.sleep(0.5)
            check_equal(datagrams(north + south), {d.address: 0 for d in north + south}, f"{name}: datagrams")
            check(not os.path.lexists(on_site), f"{name}: the package's folder was made")
            check(not os.path.lexists(history), f"{name}: a history was made")
        elif not faults:
            check_equal(play.rc, 0, f"{name}: ansible-playbook's status ({play.stdout[-2000:]})")
            check_images(north + south, 1, image, name)
        else:
            check(play.rc != 0, f"{name}: ansible-playbook succeeded")
            check_equal([len(d.lines()) > 0 for d in north], [True, False], f"{name}: the north site's devices")
            check_equal(datagrams(south), {d.address: 0 for d in south}, f"{name}: the south site's devices")
    listed = rig.run(["ansible-inventory", "-i", os.path.join(examples, "inventory.yml"), "--list"],
                     json_output=False)
    check(listed.rc == 0 and "kelvo_devices" in listed.stdout, f"the example inventory: {listed.stderr}")


@case("settle")
def settle(rig):
    """The settle option reaches kelvo-upload: a copy of a reply that trails
    it by 100 ms, the next block lost, is dropped with settle 500 (the run
    ends "time-out"), and with kelvo-upload's default of 1 ms it stands for
    the lost block's reply, the documented limit: "ok", a block missing."""
    link = ("--duplicate", "2", "--duplicate-delay", "100000", "--lose", "3")
    kept, default = rig.device(1, *link), rig.device(2, *link)
    path = os.path.join(rig.scratch, "small.upg")
    write_package(path, pattern(4 * 128, 5))  # no description: an image of four blocks
    play = rig.play(rig.upload_args(path, [kept], settle=500, history=False),
                    rig.upload_args(path, [default], history=False), go_on=True)
    check_equal(len(play.results), 2, "tasks run")
    check_equal([(d["address"], d["result"], d["blocks"]) for d in play.results[0]["devices"]],
                [(kept.address, "time-out", 2)], "with settle 500")
    check_equal([(d["address"], d["result"]) for d in play.results[1]["devices"]],
                [(default.address, "ok")], "with the default settle")
    wait_for(lambda: default.image(1) is not None, 10, f"no image written: {default.log()}")
    check_equal(len(default.image(1)), 3 * 128, "the image the device got with a block missing")


# -------------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--source", "--collections", "--upload", "--pkg", "--devsim", "--scratch"):
        parser.add_argument(name)
    args = CASES.parse(parser)
    missing = [tool for tool in ("ansible-playbook", "ansible-galaxy", "ansible-doc", "ansible-test")
               if not shutil.which(tool)]
    if missing:
        print(f"SKIPPED: {', '.join(missing)} not found: install ansible-core (scripts/test installs it)")
        return SKIPPED
    if not only_loopback():
        print("these tests send datagrams: run them in a network namespace with only loopback "
              "(scripts/test makes one)", file=sys.stderr)
        return 1
    return run_case(CASES, args.case, Rig(args.case, args))


def run_case(cases, name, rig, settle=None, clean_up=None):
    """Runs the case name of cases on rig: its status, 0 when it passed.
    settle() checks, after the case, that it left nothing behind; clean_up()
    ends what it may have left, however it ended."""
    started = time.monotonic()
    try:
        cases[name](rig)
        rig.close()
        if settle:
            settle()
        print(f"{name}: passed in {time.monotonic() - started:.1f} s")
        return 0
    except Exception as error:
        import traceback
        traceback.print_exc()
        print(f"{name}: FAILED: {error}\n(scratch folder kept: {rig.scratch})", file=sys.stderr)
        return 1
    finally:
        if clean_up:
            clean_up()
        for device in rig.devices:
            if device.process.poll() is None:
                device.process.kill()


if __name__ == "__main__":
    sys.exit(main())
