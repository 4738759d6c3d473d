#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""kelvo-loader started where no display can be opened (an ssh session
without X forwarding, a display that is gone): one line on stderr naming the
missing display, exit status 1, no abort and no core dump."""
import os
import subprocess
import sys

loader = sys.argv[1]
failures = []
base = {k: v for k, v in os.environ.items()
        if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
cases = [
    ("no display set", {}, "neither DISPLAY nor WAYLAND_DISPLAY is set"),
    # A display number no X server listens on, in a runtime folder of its own.
    ("display gone", {"DISPLAY": ":97"}, "DISPLAY=:97"),
]
for name, extra, names in cases:
    env = dict(base, **extra)
    env["XDG_RUNTIME_DIR"] = os.path.join(os.getcwd(), "no-display-runtime")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    result = subprocess.run([loader], env=env, capture_output=True, text=True, timeout=60,
                            stdin=subprocess.DEVNULL)
    lines = result.stderr.splitlines()
    if result.returncode != 1:
        failures.append(f"{name}: exit status {result.returncode}, wanted 1")
    if len(lines) != 1 or "no display could be opened" not in lines[0] or names not in lines[0]:
        failures.append(f"{name}: wanted one line naming the display ({names!r}), got {result.stderr!r}")
    if result.stdout:
        failures.append(f"{name}: printed on stdout: {result.stdout!r}")
    else:
        print(f"{name}: exit {result.returncode}, {result.stderr.strip()}")
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
