#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""kelvo-upload --check on a test network of real links.

Network namespaces joined by veth pairs, made and removed here, inside the
private network namespace the suite runs in: one namespace for the host that
runs kelvo-upload, one for each device, with addresses of 198.18.0.0/15 that
exist only on these links (no namespace here has a link to the outside).
Each fault is made on the network itself: a device on a bridge that answers,
one whose namespace is gone, one that answers nothing (neither ARP nor echo),
a link whose host side is down, a link whose device side is down (no carrier
at the host), and an address no route reaches. A fake device listens on port
9933 in every device namespace that is there and must get nothing.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # the tests run from the source tree: leave nothing there
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from testnet import Namespace, Tally, run, stop  # noqa: E402

HOST_BRIDGE = "198.18.0.1/24"
REACHABLE = "198.18.0.2"
GONE = "198.18.0.3"
SILENT = "198.18.0.4"
DOWN_LINK_HOST, DOWN = "198.18.2.1/24", "198.18.2.2"
NO_CARRIER_HOST, NO_CARRIER = "198.18.3.1/24", "198.18.3.2"
NO_ROUTE = "198.19.77.1"
MANY = 3000

EXPECTED = {
    REACHABLE: "reachable",
    GONE: "no-answer",
    SILENT: "no-answer",
    DOWN: "interface-down",
    NO_CARRIER: "no-carrier",
    NO_ROUTE: "no-route",
}

TALLY = Tally()
check = TALLY.check


def link(host, host_name, device, device_name):
    """A veth pair: host_name in host's namespace, device_name in device's."""
    run("ip", "link", "add", host_name, "netns", str(host.pid), "type", "veth",
        "peer", "name", device_name, "netns", str(device.pid))


def device_namespace(name, host, address, bridge=None, host_address=None):
    device = Namespace(name)
    link(host, "h-" + name, device, "eth0")
    device.ip("addr", "add", address + "/24", "dev", "eth0")
    device.ip("link", "set", "eth0", "up")
    if bridge:
        host.ip("link", "set", "h-" + name, "master", bridge)
    else:
        host.ip("addr", "add", host_address, "dev", "h-" + name)
    host.ip("link", "set", "h-" + name, "up")
    return device


def fake_device(args, device, address, out_path):
    with open(out_path, "w") as out:
        return subprocess.Popen(device.argv(args.devsim, "--address", address, "--any-address"),
                                stdout=out, stderr=subprocess.STDOUT)


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--"]


def whole_uid_range():
    """True for this machine's own root: other users exist here too."""
    with open("/proc/self/uid_map") as mapping:
        return mapping.read().split() == ["0", "0", "4294967295"]


def checks(args, host, as_user, *devices):
    argv = (NOBODY if as_user else []) + [args.upload, "--check", "--json", *devices]
    done = subprocess.run(host.argv(*argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    return done, {line["device"]: line for line in lines if line["event"] == "check"}, lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upload", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--scratch", required=True)
    args = parser.parse_args()
    os.makedirs(args.scratch, exist_ok=True)

    made = []
    sims = {}
    try:
        host = Namespace("host")
        made.append(host)
        host.ip("link", "add", "br0", "type", "bridge")
        host.ip("addr", "add", HOST_BRIDGE, "dev", "br0")
        host.ip("link", "set", "br0", "up")
        on_bridge = {}
        for name, address in (("reach", REACHABLE), ("gone", GONE), ("silent", SILENT)):
            on_bridge[address] = device_namespace(name, host, address, bridge="br0")
            made.append(on_bridge[address])
        down = device_namespace("down", host, DOWN, host_address=DOWN_LINK_HOST)
        no_carrier = device_namespace("nocarrier", host, NO_CARRIER, host_address=NO_CARRIER_HOST)
        made += [down, no_carrier]

        logs = {}
        for address, device in list(on_bridge.items()) + [(DOWN, down), (NO_CARRIER, no_carrier)]:
            logs[address] = os.path.join(args.scratch, "devsim-%s.log" % address)
            sims[address] = fake_device(args, device, address, logs[address])

        # Before the faults: the devices are there, and the bridge has
        # learnt nothing yet.
        done, before, _ = checks(args, host, False, REACHABLE, GONE)
        check(done.returncode == 0, "every device reachable, yet status %d: %s" % (done.returncode, done.stderr))
        for address in (REACHABLE, GONE):
            check(before.get(address, {}).get("verdict") == "reachable", "before the faults %s: %s" %
                  (address, before.get(address)))

        # The faults. The namespace of the device gone goes with the last
        # process in it.
        stop(sims[GONE])
        on_bridge[GONE].remove()
        # The kernel tears a namespace down on its own time: its link leaves
        # the host's bridge when it is gone.
        deadline = time.monotonic() + 30
        while run(*host.argv("ip", "link", "show", "h-gone"), check_status=False).returncode == 0:
            if time.monotonic() > deadline:
                raise RuntimeError("the namespace of the device gone stays")
            time.sleep(0.05)
        on_bridge[SILENT].sysctl("net.ipv4.conf.all.arp_ignore", 8)
        on_bridge[SILENT].sysctl("net.ipv4.icmp_echo_ignore_all", 1)
        host.ip("link", "set", "h-down", "down")
        no_carrier.ip("link", "set", "eth0", "down")

        all_devices = list(EXPECTED)
        # As root with ping sockets closed to every group: a raw socket.
        # As a user where ping_group_range lets every group open a ping
        # socket: that one.
        modes = [("raw", "1 0", False)]
        if whole_uid_range():
            modes.append(("ping", "0 2147483647", True))
        for mode, group_range, as_user in modes:
            host.sysctl("net.ipv4.ping_group_range", group_range)
            started = time.monotonic()
            done, found, lines = checks(args, host, as_user, *all_devices)
            check(done.returncode == 1, "%s: a fault, yet status %d: %s" % (mode, done.returncode, done.stderr))
            for address, verdict in EXPECTED.items():
                got = found.get(address)
                check(got is not None and got["verdict"] == verdict,
                      "%s: %s should be %s: %s" % (mode, address, verdict, got))
                if got is not None:
                    check((got["hint"] is None) == (verdict == "reachable"), "%s: the hint of %s: %s" %
                          (mode, address, got))
            reach = found.get(REACHABLE, {})
            check(reach.get("interface") == "br0" and reach.get("source") == "198.18.0.1" and
                  reach.get("route") == "on-link" and reach.get("echo") is True and reach.get("hardware_address"),
                  "%s: what the reachable device's line says: %s" % (mode, reach))
            check(found.get(DOWN, {}).get("interface") == "h-down" and found[DOWN].get("up") is False,
                  "%s: the down link: %s" % (mode, found.get(DOWN)))
            check(found.get(NO_CARRIER, {}).get("carrier") is False and found[NO_CARRIER].get("up") is True,
                  "%s: the link without carrier: %s" % (mode, found.get(NO_CARRIER)))
            check(found.get(NO_ROUTE, {}).get("interface") is None, "%s: no route has no interface: %s" %
                  (mode, found.get(NO_ROUTE)))
            summary = [line for line in lines if line["event"] == "summary"]
            check(summary == [{"event": "summary", "devices": 6, "reachable": 1, "exit": 1}],
                  "%s: the summary: %s" % (mode, summary))
            print("%s: checked %d devices in %.2f s" % (mode, len(all_devices), time.monotonic() - started))

        # A user who may open no ICMP socket at all: told so, not "no answer"
        # from a device that is there.
        if whole_uid_range():
            host.sysctl("net.ipv4.ping_group_range", "1 0")
            done, found, _ = checks(args, host, True, REACHABLE)
            got = found.get(REACHABLE, {})
            check(done.returncode == 1 and got.get("verdict") == "no-answer" and
                  (got.get("hint") or "").startswith("no echo request could be sent"),
                  "no ICMP socket: %s %s" % (got, done.stderr))

        # Many devices at once (on the host's loopback, 127.38.x.y): every
        # reply is read, however many come back together.
        many = os.path.join(args.scratch, "many.txt")
        with open(many, "w") as out:
            out.writelines("127.38.%d.%d\n" % (i // 250, 1 + i % 250) for i in range(MANY))
        done = subprocess.run(host.argv(args.upload, "--check", "--json", "--devices", many),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        summary = [json.loads(line) for line in done.stdout.splitlines()][-1:]
        check(done.returncode == 0 and summary == [{"event": "summary", "devices": MANY, "reachable": MANY,
                                                    "exit": 0}],
              "%d devices at once: %s %s" % (MANY, summary, done.stderr))

        # Nothing reached port 9933 at any device still there.
        for sim in sims.values():
            stop(sim)
        for address, path in logs.items():
            with open(path) as log:
                heard = [line for line in log.read().splitlines() if line and not line.startswith("Fake device")]
            check(not heard, "%s got something on port 9933: %s" % (address, heard))
    finally:
        for sim in sims.values():
            if sim.poll() is None:
                sim.kill()
                sim.wait()
        for namespace in made:
            namespace.remove()
    return TALLY.finish("link check: every verdict as the fault; nothing reached port 9933")


if __name__ == "__main__":
    sys.exit(main())
