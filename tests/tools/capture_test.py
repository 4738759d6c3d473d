#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""kelvo-upload --capture and the Wireshark dissector, read by tshark.

Runs against fake devices on 127.0.37.x, each run captured twice: by
kelvo-upload itself and by tcpdump on the loopback link. tshark reads both
files with the dissector: every datagram is named, and each run raises
exactly the expert notes its fault calls for (none on a clean run). The
password's bytes are in no capture kelvo-upload writes; a run killed midway
leaves a file that reads.
"""
import argparse
import os
import socket
import subprocess
import sys
import time
from collections import Counter

sys.dont_write_bytecode = True  # the tests run from the source tree: leave nothing there
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from testnet import Tally, stop  # noqa: E402

PASSWORD = "Zq7-pass-Wx"
BLOCKS = 5                      # the package's image: 5 blocks, the last one filled
IMAGE_BYTES = BLOCKS * 128 - 40
UNREACHABLE = "Destination unreachable (Port unreachable)"  # tshark's name of a refusal
EXPERTS = ("early_block", "stray_reply", "not_ack", "block_order", "silence", "short_wait", "length")

TALLY = Tally()
check = TALLY.check


class Tools:
    def __init__(self, args):
        self.args = args
        self.scratch = args.scratch
        os.makedirs(self.scratch, exist_ok=True)
        self.package = os.path.join(self.scratch, "fw.upg")
        with open(self.package, "wb") as out:
            out.write(bytes((i * 7 + 3) % 251 for i in range(IMAGE_BYTES)))
        self.password_file = os.path.join(self.scratch, "password")
        with open(self.password_file, "w") as out:
            out.write(PASSWORD + "\n")

    def path(self, name):
        return os.path.join(self.scratch, name)

    def device(self, address, *faults):
        sim = subprocess.Popen([self.args.devsim, "--address", address, "--quiet", *faults],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_bound(address)
        return sim

    def tcpdump(self, address, name, what="udp"):
        """tcpdump on lo for the packets of one device, once it listens."""
        path = self.path(name)
        dump = subprocess.Popen(["tcpdump", "-i", "lo", "--immediate-mode", "-U", "-n", "-Z", "root", "-w", path,
                                 what + " and host " + address],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = dump.stderr.readline()
        if "listening" not in line:
            raise RuntimeError("tcpdump did not start: " + line)
        return dump, path

    def upload(self, address, capture, *extra):
        return subprocess.run([self.args.upload, "--json", "--no-history", "--no-verify", "--password-file",
                               self.password_file, "--capture", capture, *extra, self.package, address],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)

    def dissect(self, path):
        """(info column, set of expert notes) of every frame, read twice (-2)."""
        fields = ["-e", "_ws.col.Info", "-e", "kelvo.kind"]
        for name in EXPERTS:
            fields += ["-e", "kelvo." + name]
        done = subprocess.run(["tshark", "-2", "-n", "-X", "lua_script:" + self.args.dissector, "-r", path,
                               "-T", "fields", "-E", "separator=\t", *fields],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        check(done.returncode == 0, "tshark cannot read %s: %s" % (path, done.stderr))
        frames = []
        for line in done.stdout.splitlines():
            parts = line.split("\t")
            parts += [""] * (2 + len(EXPERTS) - len(parts))
            notes = [name for name, value in zip(EXPERTS, parts[2:]) if value]
            frames.append((parts[0], parts[1], notes))
        return frames


def wait_bound(address):
    """Until a fake device holds address:9933 (binding it again fails)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind((address, 9933))
        except OSError:
            return
        finally:
            probe.close()
        time.sleep(0.02)
    raise RuntimeError("no fake device on " + address)


def packets_in(path):
    """The records of a pcap file written so far."""
    with open(path, "rb") as capture:
        data = capture.read()
    offset, count = 24, 0
    while offset + 16 <= len(data):
        length = int.from_bytes(data[offset + 8:offset + 12], "little")
        if offset + 16 + length > len(data):
            break
        offset += 16 + length
        count += 1
    return count


def wait_packets(path, count):
    """Until tcpdump has written count packets (it writes each as it comes)."""
    deadline = time.monotonic() + 20
    while packets_in(path) < count and time.monotonic() < deadline:
        time.sleep(0.02)


def expect_frames(case, frames, names, notes, any_order=False):
    """names: the Info column for each frame; notes: the expert notes the
    whole file raises, as (frame index, note) pairs. any_order: the order of
    the frames, and so the notes' frames, may differ (only the names and
    the notes count)."""
    got_names = [info for info, _, _ in frames]
    if any_order:
        check(sorted(got_names) == sorted(names), "%s: the datagrams are %s, not %s" % (case, got_names, names))
    else:
        check(got_names == names, "%s: the datagrams are named %s, not %s" % (case, got_names, names))
    check(all(kind for info, kind, _ in frames if info != UNREACHABLE),
          "%s: a datagram the dissector did not take: %s" % (case, frames))
    got_notes = Counter((None if any_order else i, note) for i, (_, _, found) in enumerate(frames) for note in found)
    if any_order:
        notes = [(None, note) for _, note in notes]
    check(got_notes == Counter(notes), "%s: the expert notes are %s, not %s" % (case, sorted(got_notes),
                                                                              sorted(notes)))


def clean_names():
    names = ["Password, %d bytes" % len(PASSWORD)]
    for block in range(1, BLOCKS + 1):
        fill = ", 40 bytes of 0x1A fill" if block == BLOCKS else ""
        names += ["Block %d (number byte %d)%s" % (block, block, fill), "Reply ACK"]
    return names + ["End"]


def run_case(tools, case, address, faults, extra, names, notes, any_order=False):
    sim = tools.device(address, *faults)
    dump, dumped = tools.tcpdump(address, case + "-tcpdump.pcap")
    captured = tools.path(case + "-capture.pcap")
    try:
        done = tools.upload(address, captured, *extra)
        wait_packets(dumped, len(names))
    finally:
        stop(dump)
        stop(sim)
    with open(captured, "rb") as capture:
        check(PASSWORD.encode() not in capture.read(), "%s: the password's bytes are in the capture" % case)
    for path in (captured, dumped):
        expect_frames("%s (%s)" % (case, os.path.basename(path)), tools.dissect(path), names, notes, any_order)
    return done


def by_hand(tools, address, case, blocks, *faults):
    """A loader written here, captured by tcpdump: the password "pw", then
    blocks(sender) sends two blocks and gives their replies (both must be
    ACK), then the end. The capture's file."""
    sim = tools.device(address, *faults)
    dump, dumped = tools.tcpdump(address, case + "-tcpdump.pcap")
    try:
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.connect((address, 9933))
        sender.settimeout(10)
        sender.send(b"pw")
        replies = blocks(sender)
        sender.send(b"\x04")
        sender.close()
        check(replies == [b"\x06", b"\x06"], "%s: the sender's replies: %s" % (case, replies))
        wait_packets(dumped, 6)
    finally:
        stop(dump)
        stop(sim)
    return dumped


def early_block(tools, address):
    """A sender that is not stop-and-wait: block 2 goes out before block 1's
    reply, then both replies come (the device waits a second before each
    reply, so block 2 is out before the first one)."""
    def blocks(sender):
        sender.send(b"\x01\x01" + bytes(128))
        sender.send(b"\x01\x02" + bytes(128))
        return [sender.recv(16), sender.recv(16)]

    dumped = by_hand(tools, address, "early", blocks, "--delay", "1000")
    names = ["Password, 2 bytes", "Block 1 (number byte 1)", "Block 2 (number byte 2)", "Reply ACK", "Reply ACK",
             "End"]
    expect_frames("early block", tools.dissect(dumped), names, [(1, "short_wait"), (2, "early_block")])


def out_of_order(tools, address):
    """A sender that numbers its second block 3, stop-and-wait all the same."""
    def blocks(sender):
        replies = []
        for number in (1, 3):
            sender.send(bytes([1, number]) + bytes(128))
            replies.append(sender.recv(16))
        return replies

    dumped = by_hand(tools, address, "order", blocks)
    names = ["Password, 2 bytes", "Block 1 (number byte 1)", "Reply ACK", "Block 2 (number byte 3)", "Reply ACK",
             "End"]
    expect_frames("block out of order", tools.dissect(dumped), names, [(1, "short_wait"), (3, "block_order")])


def refused_port(tools, address):
    """Nothing listens at the address: the password comes back quoted in an
    ICMP error, which tcpdump catches and the dissector must not take for a
    datagram of the run (the refusal then ends every send of the run)."""
    dump, dumped = tools.tcpdump(address, "refused-tcpdump.pcap", "(udp or icmp)")
    try:
        tools.upload(address, tools.path("refused-capture.pcap"), "--wait", "100")
        wait_packets(dumped, 2)
    finally:
        stop(dump)
    names = ["Password, %d bytes" % len(PASSWORD), UNREACHABLE]
    expect_frames("refused port", tools.dissect(dumped), names, [])


def killed_run(tools, address):
    """A run killed midway leaves a capture that reads, up to its last
    datagram."""
    sim = tools.device(address, "--delay", "300")
    captured = tools.path("killed-capture.pcap")
    try:
        upload = subprocess.Popen([tools.args.upload, "--json", "--no-history", "--no-verify", "--password-file",
                                   tools.password_file, "--capture", captured, "--wait", "50", tools.package,
                                   address], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        # Killed once block 2 is on its way: after the first reply's 300 ms.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and len(tools.dissect(captured)) < 4:
            time.sleep(0.05)
        upload.kill()
        upload.wait()
    finally:
        stop(sim)
    frames = tools.dissect(captured)
    names = [info for info, _, _ in frames]
    check(len(names) >= 4 and names[:4] == ["Password, %d bytes" % len(PASSWORD), "Block 1 (number byte 1)",
                                             "Reply ACK", "Block 2 (number byte 2)"],
          "the killed run's capture: %s" % names)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upload", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--dissector", required=True)
    parser.add_argument("--scratch", required=True)
    tools = Tools(parser.parse_args())
    short = ["--wait", "100"]
    clean = clean_names()
    count = len(clean)
    check(count == 1 + BLOCKS + BLOCKS + 1, "1 + blocks + replies + end")

    # A clean run, with the real password wait: every datagram named, no note.
    done = run_case(tools, "clean", "127.0.37.1", [], [], clean, [])
    check(done.returncode == 0, "the clean run: %s %s" % (done.stdout, done.stderr))
    # A NAK at block 3 (frames: 0 password, 1 block 1, 2 reply, ... 6 reply 3).
    nak = clean[:6] + ["Reply 0x15 (not ACK)"]
    run_case(tools, "nak", "127.0.37.2", ["--fault", "wrong-byte", "--at-block", "3"], short, nak,
             [(1, "short_wait"), (6, "not_ack")])
    # No reply to block 2: the run times out; the block gets the silence.
    run_case(tools, "timeout", "127.0.37.3", ["--fault", "silent", "--at-block", "2"], short, clean[:4],
             [(1, "short_wait"), (3, "silence")])
    # Block 2's reply comes twice: one reply is a stray. The device sends
    # the two back to back, and block 3 may go out between them.
    duplicate = clean[:5] + ["Reply ACK"] + clean[5:]
    run_case(tools, "duplicate", "127.0.37.4", ["--duplicate", "2"], short, duplicate,
             [(1, "short_wait"), (5, "stray_reply")], any_order=True)
    early_block(tools, "127.0.37.5")
    out_of_order(tools, "127.0.37.7")
    refused_port(tools, "127.0.37.8")
    killed_run(tools, "127.0.37.6")

    return TALLY.finish("captures and dissector: every datagram named, every note as the fault")


if __name__ == "__main__":
    sys.exit(main())
