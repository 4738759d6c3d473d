#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""kelvo-loader started where no display can be opened (an ssh session
without X forwarding, a display that is gone): one line on stderr naming the
missing display, exit status 1, no abort and no core dump. Where a Wayland
display is named but Qt's Wayland plugin is not installed, the one line says
so and what to do.

Usage: no_display.py LOADER QTPATHS (Qt's qtpaths, which names its plugin folder)"""
import os
import shutil
import subprocess
import sys

loader, qtpaths = sys.argv[1:3]
failures = []
base = {k: v for k, v in os.environ.items()
        if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE")}


def without_wayland_plugin():
    """The loader as installed without qt6-wayland: the same program beside
    a qt.conf whose plugin folder has X11's platform plugin only."""
    plugins = subprocess.run([qtpaths, "--query", "QT_INSTALL_PLUGINS"], capture_output=True, text=True,
                             check=True).stdout.strip()
    xcb_plugin = os.path.join(plugins, "platforms", "libqxcb.so")
    folder = os.path.join(os.getcwd(), "no-wayland-plugin")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "plugins", "platforms"))
    os.symlink(xcb_plugin, os.path.join(folder, "plugins", "platforms", os.path.basename(xcb_plugin)))
    with open(os.path.join(folder, "qt.conf"), "w") as f:
        f.write("[Paths]\nPlugins = %s\n" % os.path.join(folder, "plugins"))
    program = os.path.join(folder, "kelvo-loader")
    try:
        os.link(loader, program)  # Qt finds qt.conf beside the program's path
    except OSError:
        shutil.copy2(loader, program)
    return program


NO_DISPLAY = ["no display could be opened"]
MISSING_WAYLAND = ["WAYLAND_DISPLAY=wl-test", "install the package qt6-wayland", "QT_QPA_PLATFORM=xcb"]
stripped = without_wayland_plugin()
cases = [
    # name, program, environment, what the one line must hold
    ("no display set", loader, {}, NO_DISPLAY + ["neither DISPLAY nor WAYLAND_DISPLAY is set"]),
    # A display number no X server listens on, in a runtime folder of its own.
    ("display gone", loader, {"DISPLAY": ":97"}, NO_DISPLAY + ["DISPLAY=:97"]),
    # No compositor there: the plugin is installed, the display is not.
    ("Wayland display gone", loader, {"WAYLAND_DISPLAY": "wl-test"}, NO_DISPLAY + ["WAYLAND_DISPLAY=wl-test"]),
    ("Wayland plugin missing", stripped, {"WAYLAND_DISPLAY": "wl-test"}, MISSING_WAYLAND),
    ("Wayland plugin missing, display gone", stripped, {"DISPLAY": ":97"}, NO_DISPLAY + ["DISPLAY=:97"]),
]
for name, program, extra, wanted in cases:
    env = dict(base, **extra)
    env["XDG_RUNTIME_DIR"] = os.path.join(os.getcwd(), "no-display-runtime")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    result = subprocess.run([program], env=env, capture_output=True, text=True, timeout=60,
                            stdin=subprocess.DEVNULL)
    lines = result.stderr.splitlines()
    if result.returncode != 1:
        failures.append(f"{name}: exit status {result.returncode}, wanted 1")
    if len(lines) != 1 or not all(part in lines[0] for part in wanted):
        failures.append(f"{name}: wanted one line holding {wanted!r}, got {result.stderr!r}")
    if result.stdout:
        failures.append(f"{name}: printed on stdout: {result.stdout!r}")
    else:
        print(f"{name}: exit {result.returncode}, {result.stderr.strip()}")
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
