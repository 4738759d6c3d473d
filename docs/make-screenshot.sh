#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes docs/screenshot.png: the loader in a virtual X display with a window
# manager, three sample packages listed, one selected, a password typed.
# Needs: apt-get install xvfb openbox xdotool imagemagick x11-utils
# Run after scripts/run has built build/release (or pass another loader path).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
loader="$(realpath "${1:-$root/build/release/app/kelvo-loader}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
for name, size, text in [("kelvo-v3-3.1.upg", 10240, b"Kelvo v3 firmware 3.1"),
                         ("kelvo-v3-3.2.upg", 10240, b"Kelvo v3 firmware 3.2 (release)"),
                         ("recovery.UPG", 3000, b"Recovery image, factory settings")]:
    with open(name, "wb") as f:
        f.write(bytes(range(256)) * (size // 256))
        f.seek(262144)
        f.write(text + b"\0")
PY
export DISPLAY=:77
Xvfb :77 -screen 0 640x400x24 >/dev/null 2>&1 & xvfb=$!
sleep 1
openbox >/dev/null 2>&1 & wm=$!
sleep 1
# A private network namespace: the loader's link opens toward its default
# device at start, and nothing must leave this machine.
unshare --net bash -c "ip link set lo up; exec '$loader'" >/dev/null 2>&1 & app=$!
sleep 3
xdotool key Return; sleep 0.5           # the start-up "Error = 101": no route in the namespace
xdotool key Tab Tab Down Down; sleep 0.3  # the package list, second entry
xdotool key Tab Tab; xdotool type "secret"; sleep 0.5
geometry=$(xwininfo -root -tree | grep 'Velquor' | grep -o '[0-9]*x[0-9]*+[0-9]*+[0-9]*  +[0-9]*+[0-9]*')
read -r size abs <<<"$geometry"
w=${size%%x*}; rest=${size#*x}; h=${rest%%+*}
x=${abs#+}; x=${x%%+*}; y=${abs##*+}
import -window root "$work/full.png"
# The window with its title bar (the window manager's frame is 20 pixels high).
convert "$work/full.png" -crop "$((w + 2))x$((h + 21))+$((x - 1))+$((y - 20))" +repage "$root/docs/screenshot.png"
kill "$app" "$wm" "$xvfb" 2>/dev/null || true
wait 2>/dev/null || true
echo "wrote $root/docs/screenshot.png"
