# SPDX-License-Identifier: GPL-3.0-or-later
"""The operator tier's harness: a real X display for one case, and for the
cases of its Wayland leg, weston on that display (or headless, without a seat).

A session starts Xvfb on a free display, the openbox window manager, the
accessibility bus, a fake device (kelvo-devsim) on a loopback address of its
own and the built kelvo-loader in a scratch working directory holding the
packages the case asks for. The case then acts only as an operator does, with
key presses and mouse clicks sent through XTest (xdotool), and reads what the
operator sees through the accessibility tree (AT-SPI): the focused control,
field texts, list entries, the progress value, message boxes.

Every case runs in a private network namespace that has only loopback: the
harness re-starts itself in one when it is not in one already, and inside a
private session bus (dbus-run-session), so that cases can run side by side.
"""

import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# How long a case waits for what should follow, in seconds, before it calls
# it missing: the screen following an input, a program starting or ending.
# Here that takes at most 1.6 s (a loader starting with 3 cases at a time on
# a busy 2-core machine): the limit holds on a machine ten times slower.
LIMIT = 30

PACKAGE_DESCRIPTION_OFFSET = 262144
BLOCK = 128
SCREEN = (1024, 768)
WESTON_OUTPUT = (960, 700)  # weston's window, framed by openbox, leaves some of the screen free


# The title bar Qt draws for a window on Wayland: the window's icon within
# the first pixels from its left edge, its three buttons within the last
# ones. The caption is centred in the whole bar and cut where it would reach
# the icon or the buttons, so that cutting n pixels off it moves its ink n/2
# off the centre; drawn whole, it is centred to within a pixel (its glyphs'
# side bearings, rounding).
TITLE_BAR_ICON = 36
TITLE_BAR_BUTTONS = 76
CAPTION_OFF_CENTRE = 1.5

LEAK_CHECK_CRASH = "LeakSanitizer has encountered a fatal error"
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


class CaseFailure(AssertionError):
    pass


class Cases(dict):
    """A test driver's cases by name, in the order they are written; the
    decorator @CASES.case(name) adds one."""

    def case(self, name):
        def register(function):
            self[name] = function
            return function
        return register

    def parse(self, parser):
        """The driver's arguments, parser's options and a case's name; with
        --list it prints the case names and exits."""
        parser.add_argument("--list", action="store_true", help="print the case names and exit")
        parser.add_argument("case", nargs="?")
        args = parser.parse_args()
        if args.list:
            print("\n".join(self))
            sys.exit(0)
        if args.case not in self:
            parser.error(f"unknown case {args.case!r} (see --list)")
        return args


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise CaseFailure(f"{what}: expected {expected!r}, got {actual!r}")


# --------------------------------------------------------------- isolation

def only_loopback():
    with open("/proc/self/net/dev") as f:
        names = {line.split(":")[0].strip() for line in f.readlines()[2:]}
    return names <= {"lo"}


def isolate(argv):
    """Re-runs this program in a private network namespace and on a private
    session bus, unless it already is in both."""
    if not only_loopback():
        if os.environ.get("KELVO_OPERATOR_NETNS"):
            sys.exit("operator tier: the private network namespace has more than loopback")
        unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "-rn"]
        script = 'ip link set lo up && exec "$@"'
        os.environ["KELVO_OPERATOR_NETNS"] = "1"
        os.execvp(unshare[0], unshare + ["sh", "-c", script, "sh", sys.executable] + argv)
    if not os.environ.get("KELVO_OPERATOR_BUS"):
        os.environ["KELVO_OPERATOR_BUS"] = "1"
        # Nothing of a desktop this may be started from: its display, its
        # accessibility bus.
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "SESSION_MANAGER"):
            os.environ.pop(name, None)
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + argv)


# ---------------------------------------------------------------- packages

def pattern(size, seed):
    """size bytes holding every byte value, different for every seed."""
    out = bytearray(size)
    x = (seed * 2654435761 + 12345) & 0xFFFFFFFF
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def write_package(path, image, description=None):
    """A package file: the image at offset 0 and, when given, the description
    (Latin-1, NUL-ended) at the description offset."""
    with open(path, "wb") as f:
        f.write(image)
        if description is not None:
            f.seek(PACKAGE_DESCRIPTION_OFFSET)
            f.write(description.encode("latin-1") + b"\0")


def sent_image(package_bytes):
    """What an upload of the package sends as block data: the first 256
    blocks at most, the last one filled with 0x1A."""
    image = package_bytes[:256 * BLOCK]
    if len(image) % BLOCK:
        image += b"\x1a" * (BLOCK - len(image) % BLOCK)
    return image


# ----------------------------------------------------------------- session

class Session:
    """One display, window manager, accessibility bus, device and loader."""

    def __init__(self, case, programs, artifacts, address, wayland=None):
        self.case = case
        # None: the loader on the X display; "nested": on weston running in a
        # window of that display; "headless": on weston without any output
        # or input device.
        self.wayland = wayland
        self.address = address  # the loopback address of this case's device
        self.programs = programs
        self.artifacts = artifacts
        self.scratch = tempfile.mkdtemp(prefix=f"kelvo-operator-{case}-")
        self.work = os.path.join(self.scratch, "work")
        os.mkdir(self.work)
        self.processes = []
        self.loader = None
        self.screen = None
        self.devices = []
        self.env = dict(os.environ)
        self.env.update({
            "XDG_RUNTIME_DIR": self._dir("runtime", 0o700),
            "XDG_CONFIG_HOME": self._dir("config"),
            "QT_QPA_PLATFORM": "xcb",
            # Qt's AT-SPI bridge answers even without a screen reader running.
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
        })
        # A loader built with the sanitizers reports leaks at exit; what the
        # system's libraries keep (the accessibility bridge's bus connection)
        # is left out, as scripts/test does for every test.
        self.env.setdefault("LSAN_OPTIONS", "suppressions=%s:print_suppressions=0" % os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "lsan.supp"))
        self.loader_env = self.env
        self.weston_window = None  # (x, y, width, height) of weston's output on the screen
        self.atspi = None
        self.loader_ended = None
        self.started = time.monotonic()

    def _dir(self, name, mode=0o755):
        path = os.path.join(self.scratch, name)
        os.mkdir(path, mode)
        return path

    def log(self, name):
        return open(os.path.join(self.scratch, name), "wb")

    def spawn(self, argv, log, env=None, **kwargs):
        p = subprocess.Popen(argv, env=self.env if env is None else env, stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, preexec_fn=end_with_parent, **kwargs)
        self.processes.append(p)
        return p

    # -- display

    def start_display(self):
        # Xvfb takes the first display number free in this network namespace
        # and listens only on its abstract socket, which belongs to the
        # namespace: no socket file in the /tmp/.X11-unix that every namespace
        # shares, where a display of another namespace (another test run) with
        # the same number would replace it or be replaced.
        read, write = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % SCREEN,
                    "-nolisten", "tcp", "-nolisten", "unix", "-noreset"], self.log("xvfb.log"),
                   pass_fds=(write,))
        os.close(write)
        number = b""
        deadline = time.monotonic() + LIMIT
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if not select.select([read], [], [], max(0, deadline - time.monotonic()))[0]:
                break
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        check(number.strip().isdigit(), "Xvfb did not report its display")
        self.env["DISPLAY"] = ":" + number.strip().decode()

        # openbox announces itself on the root window before it manages
        # windows: a window mapped in between is never framed and stays
        # unmapped. Its start-up command runs only once it manages windows.
        ready = os.path.join(self.scratch, "openbox-ready")
        self.spawn(["openbox", "--sm-disable", "--startup", f"touch '{ready}'"], self.log("openbox.log"))
        wait_for(lambda: os.path.exists(ready), LIMIT, "openbox did not start")
        # The accessibility bus starts on first request, with the session
        # bus's environment: this display, and a runtime directory of its own
        # for its socket. The loader finds it at start only when it is there.
        self.run(["dbus-update-activation-environment", "DISPLAY", "XDG_RUNTIME_DIR"])
        self.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                  "/org/a11y/bus", "org.a11y.Bus.GetAddress"])
        os.environ["DISPLAY"] = self.env["DISPLAY"]
        if self.wayland:
            self.start_weston()
        import pyatspi  # only now: it joins the session's accessibility bus on import
        self.atspi = pyatspi

    def start_weston(self):
        """weston for the loader, with its desktop shell as a user gets it
        (and the on-screen keyboard that shell starts as the input method).
        Nested, its one output is a window of the X display, a little smaller
        than the screen, and it takes the X display's keyboard and pointer as
        its seat: XTest input reaches the loader through it. Headless, it has
        no output and no seat. Its debug protocol tells where it placed a
        window (window_origin)."""
        socket = "wayland-kelvo"
        # No key repeat: a Wayland client repeats a key itself when its
        # release comes late, which on a busy machine would type a Tab twice.
        # (The X server repeats a key on its own clock, and XTest presses
        # never last long enough there.)
        config = os.path.join(self.scratch, "weston.ini")
        with open(config, "w") as f:
            f.write("[keyboard]\nrepeat-rate=0\n")
        argv = ["weston", "--socket=" + socket, "--config=" + config, "--idle-time=0", "--debug"]
        if self.wayland == "nested":
            argv += ["--backend=x11-backend.so", "--use-pixman", "--width=%d" % WESTON_OUTPUT[0],
                     "--height=%d" % WESTON_OUTPUT[1]]
        else:
            argv += ["--backend=headless-backend.so"]
        self.spawn(argv, self.log("weston.log"))
        path = os.path.join(self.env["XDG_RUNTIME_DIR"], socket)
        wait_for(lambda: os.path.exists(path), LIMIT, "weston did not start")
        self.loader_env = dict(self.env, QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY=socket)
        del self.loader_env["DISPLAY"]  # nothing falls back to X
        # On Wayland the loader's first window makes Qt start EGL, and Mesa's
        # EGL loads its driver, which unloads again before the leak check
        # (see lsan.supp). The driver is built without frame pointers: only
        # the full unwinder follows a stack through it to the EGL library
        # that loaded it, where the suppression can name it.
        self.loader_env["LSAN_OPTIONS"] += ":fast_unwind_on_malloc=0"
        if self.wayland == "nested":
            # Its X window, found by title (xdotool's search does not find
            # it by name), placed and framed by openbox.
            title = ["xwininfo", "-name", "Weston Compositor - screen0"]
            wait_for(lambda: self.run(title, check_status=False), LIMIT, "weston's window did not appear")
            wait_for(lambda: any(v["role"] == "panel" for v in self.weston_views()), LIMIT,
                     "weston's desktop shell did not start")
            info = self.run(title).decode()
            fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
            self.weston_window = (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
                                  int(fields["Width"]), int(fields["Height"]))
            x, y, w, h = self.weston_window
            check(y + h < SCREEN[1], f"weston's window leaves no room below it: {self.weston_window}")
            # Its output on the X display: mapped, and painted (its desktop
            # is never black), before any case reads the screen.
            wait_for(lambda: "IsViewable" in self.run(title).decode(), LIMIT, "weston's window was not mapped")
            wait_for(lambda: any(any(p) for row in self.pixels(x, y + h // 2, w, 1) for p in row), LIMIT,
                     "weston's window stayed black: weston did not paint its output")

    def weston_views(self):
        """The views of weston's scene graph: for each, its role, the
        window's title (None for a view that is no top-level window), its
        rectangle and the part of it that is opaque ((x1, y1, x2, y2), None
        when none is)."""
        done = subprocess.run(["weston-debug", "scene-graph"], env=self.loader_env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=LIMIT)
        views = []
        for line in done.stdout.decode(errors="replace").splitlines():
            line = line.strip()
            head = re.match(r"View \d+ \(role ([^,]*),.*?(?:top-level window '(.*)' of [^,]*)?, 0x", line)
            if head:
                role = next((name for name in ("panel", "input panel") if f", {name}" in line), head.group(1))
                views.append({"role": role, "title": head.group(2), "rect": None, "opaque": None})
                continue
            box = re.match(r"(position|\[opaque): \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)", line)
            if box and views:
                views[-1]["rect" if box.group(1) == "position" else "opaque"] = tuple(map(int, box.groups()[1:]))
        return views

    def window_origin(self, title, size):
        """Where weston shows the top-left corner of the inside of the
        window with this title and inside size (the window's drawn frame is
        around it): a window on Wayland never learns where it is, so the
        accessibility tree gives places inside the window. The inside is the
        opaque part of the window's view."""
        def find():
            for view in self.weston_views():
                box = view["opaque"]
                if view["title"] == title and box and (box[2] - box[0], box[3] - box[1]) == size:
                    return box[:2]
            return None
        x, y = wait_for(find, LIMIT, f"weston shows no window {title!r} of inside size {size}")
        return self.weston_window[0] + x, self.weston_window[1] + y

    def caption_ink(self, title):
        """Where the caption of the window with this title is drawn in the
        title bar that Qt draws for it on Wayland: (the bar's width, the
        first and the last column holding the caption's ink, counted from
        the bar's left edge; None when it holds none). Only the part of the
        bar between its icon and its buttons is read."""
        seen = {"view": None}

        def drawn():
            view = next((v for v in self.weston_views() if v["title"] == title and v["rect"] and v["opaque"]), None)
            seen["view"] = view
            if view is None:
                return None
            x1, y1, x2, _ = view["rect"]
            bar = self.pixels(self.weston_window[0] + x1, self.weston_window[1] + y1, x2 - x1,
                              view["opaque"][1] - y1)
            width = x2 - x1
            background = bar[len(bar) // 2][TITLE_BAR_ICON]  # beside the icon, level with the caption
            ink = [c for c in range(TITLE_BAR_ICON, width - TITLE_BAR_BUTTONS)
                   if any(max(abs(a - b) for a, b in zip(row[c], background)) > 60 for row in bar)]
            return (width, ink[0], ink[-1]) if ink else None
        try:
            return wait_for(drawn, LIMIT, f"no caption drawn in the title bar of {title!r}")
        except CaseFailure as failure:
            where = "weston shows no such window" if seen["view"] is None else f"weston shows it at {seen['view']}"
            raise CaseFailure(f"{failure} ({where})") from None

    def check_caption_whole(self, title):
        """The caption is drawn whole: the title bar centres it, and cuts
        what does not fit between the icon and the buttons, so a cut caption
        is off the bar's centre."""
        width, first, last = self.caption_ink(title)
        off = (first + last + 1) / 2 - width / 2
        print(f"caption {title!r}: drawn in columns {first} to {last} of a title bar {width} px wide", flush=True)
        check(abs(off) <= CAPTION_OFF_CENTRE, f"the caption {title!r} is cut: its ink (columns {first} to {last}) is "
              f"{off:+.1f} px off the centre of its {width} px title bar")

    def window_shown(self, title):
        if self.wayland:
            return any(view["title"] == title for view in self.weston_views())
        return self.window_id(title) is not None

    def run(self, argv, check_status=True):
        done = subprocess.run(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check_status and done.returncode != 0:
            raise CaseFailure(f"{argv[0]} failed: {done.stderr.decode(errors='replace')}")
        return done.stdout

    # -- device and loader

    def device(self, *options):
        """kelvo-devsim on the case's address; returns a Device that reads its
        log. Each datagram's line carries the kernel's time of its arrival."""
        address = self.address
        log_path = os.path.join(self.scratch, f"devsim-{address}.log")
        image = os.path.join(self.scratch, f"received-{address}-{{n}}.bin")
        p = self.spawn([self.programs["devsim"], "--address", address, "--output", image, "--timestamps"]
                       + list(options), open(log_path, "wb"))
        dev = Device(p, log_path, image)
        wait_for(lambda: "listening" in dev.log(), LIMIT, f"kelvo-devsim did not start: {dev.log()}")
        self.devices.append(dev)
        return dev

    def package(self, name, image, description=None):
        path = os.path.join(self.work, name)
        write_package(path, image, description)
        with open(path, "rb") as f:
            return f.read()

    def start_loader(self):
        self.loader_log = os.path.join(self.scratch, "loader.log")
        self.loader = self.spawn([self.programs["loader"]], open(self.loader_log, "wb"), cwd=self.work,
                                 env=self.loader_env)
        threading.Thread(target=self._note_loader_end, args=(os.pidfd_open(self.loader.pid),),
                         daemon=True).start()
        self.screen = Screen(self)
        return self.screen

    def _note_loader_end(self, pidfd):
        """Notes the moment the loader ended, on the clock of the device's
        arrival stamps (nanoseconds since 1970), as soon as the kernel says
        so: never before the end, so a device's stamp earlier than this was
        taken while the loader still ran."""
        select.select([pidfd], [], [])
        self.loader_ended = time.time_ns()
        os.close(pidfd)

    def loader_exit(self, timeout):
        try:
            status = self.loader.wait(timeout)
        except subprocess.TimeoutExpired:
            raise CaseFailure(f"the loader was still running {timeout} s later")
        wait_for(lambda: self.loader_ended is not None, LIMIT, "the end of the loader was not noted")
        output = self.loader_output()
        if status == 1 and LEAK_CHECK_CRASH in output and not any(r in output for r in SANITIZER_REPORTS):
            # The leak check that a sanitizer build runs at exit sometimes
            # crashes in its own thread-stopping tracer (a known fault of
            # LeakSanitizer, worst on a busy machine), and exits with 1. The
            # program's own status is then unknown; nothing was reported.
            print("note: the loader's leak check crashed at its exit; its own exit status is taken as 0",
                  flush=True)
            return 0
        return status

    def loader_output(self):
        with open(self.loader_log, "rb") as f:
            return f.read().decode(errors="replace")

    # -- input, through XTest

    def trace(self, what):
        """Each input is printed with its time, for the story of a failure."""
        print(f"{time.monotonic() - self.started:7.2f} s  {what}", flush=True)

    def keys(self, *keys, delay_ms=40):
        """Presses and releases each key in turn (xdotool key names)."""
        self.trace("keys " + " ".join(keys))
        self.run(["xdotool", "key", "--delay", str(delay_ms)] + list(keys))

    def keycodes(self, *keysyms):
        """Presses and releases the keys that carry these key symbols, with no
        modifier added: xdotool would add Shift for a keypad digit, which is
        on the second level of its key, and so turn it into an arrow key.
        Keypad digits need Num Lock on."""
        x11 = ctypes.CDLL("libX11.so.6")
        xtst = ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XStringToKeysym.restype = ctypes.c_ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.trace("keys by code " + " ".join(keysyms))
        display = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        check(display, "cannot open the display for XTest")
        try:
            for name in keysyms:
                code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode()))
                check(code != 0, f"no key carries {name}")
                for down in (1, 0):
                    xtst.XTestFakeKeyEvent(display, code, down, 0)
                    x11.XSync(display, 0)
                    time.sleep(0.04)
        finally:
            x11.XCloseDisplay(display)

    def type(self, text, delay_ms=40):
        self.trace(f"type {text!r}")
        self.run(["xdotool", "type", "--delay", str(delay_ms), text])

    def click_at(self, x, y, button=1, repeat=1):
        self.trace(f"click at {x},{y}" + (f" {repeat} times" if repeat > 1 else ""))
        if self.wayland:
            # weston's window takes the place where the pointer enters it,
            # and after that only how far the pointer moves: the pointer
            # leaves the window first, so that weston's pointer is exactly
            # where X's is.
            self.run(["xdotool", "mousemove", "--sync", str(SCREEN[0] - 1), str(SCREEN[1] - 1)])
            self.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "--repeat", str(repeat), str(button)])
            return
        self.run(["xdotool", "mousemove", str(x), str(y), "click", "--repeat", str(repeat), str(button)])

    def window_id(self, title):
        out = self.run(["xdotool", "search", "--onlyvisible", "--name", title], check_status=False)
        ids = out.split()
        return int(ids[0]) if ids else None

    # -- the screen as pixels

    def screenshot(self, path):
        self.run(["import", "-window", "root", path], check_status=False)

    def pixels(self, x, y, w, h):
        """RGB triples of a screen rectangle, row by row."""
        ppm = self.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8",
                        "ppm:-"])
        header, data = parse_ppm(ppm)
        width, height = header
        return [[tuple(data[(r * width + c) * 3:(r * width + c) * 3 + 3]) for c in range(width)]
                for r in range(height)]

    # -- end

    def keep_failure(self):
        os.makedirs(self.artifacts, exist_ok=True)
        shot = os.path.join(self.artifacts, f"{self.case}.png")
        self.screenshot(shot)
        print(f"screenshot: {shot}", file=sys.stderr)
        if self.screen is not None and self.loader is not None and self.loader.poll() is None:
            try:
                print("accessibility tree:\n" + self.screen.dump(), file=sys.stderr)
            except Exception as error:  # the loader may be gone
                print(f"accessibility tree: unavailable ({error})", file=sys.stderr)
        # What the X server shows, and on Wayland what weston shows: a black
        # screenshot alone does not tell a window gone from one not drawn.
        print("X windows:\n" + self.run(["xwininfo", "-root", "-tree"], check_status=False).decode(errors="replace"),
              file=sys.stderr)
        if self.wayland:
            try:
                print(f"weston's views: {self.weston_views()}", file=sys.stderr)
            except Exception as error:  # weston may be gone
                print(f"weston's views: unavailable ({error})", file=sys.stderr)
        for name in sorted(os.listdir(self.scratch)):
            if name.endswith(".log"):
                with open(os.path.join(self.scratch, name), "rb") as f:
                    text = f.read().decode(errors="replace")
                print(f"--- {name}\n{text[-4000:]}", file=sys.stderr)

    def close(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.processes):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.scratch, ignore_errors=True)


def end_with_parent():
    """In a child before exec: it gets SIGTERM when the case's process ends,
    even by a crash or a test time-out, so no display or device outlives it."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def parse_ppm(data):
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    check(fields[0] == b"P6" and fields[3] == b"255", "unexpected screenshot format")
    return (int(fields[1]), int(fields[2])), data[pos + 1:]


# The wait that used the largest part of its time limit: (part, seconds,
# limit), printed when a case ends, to show how far its limits are from what
# it needed.
LONGEST_WAIT = [(0.0, 0.0, 0.0)]


def wait_for(condition, timeout, message, interval=0.05):
    begun = time.monotonic()
    deadline = begun + timeout
    while True:
        value = condition()
        if value:
            waited = time.monotonic() - begun
            LONGEST_WAIT[0] = max(LONGEST_WAIT[0], (waited / timeout, waited, timeout))
            return value
        if time.monotonic() > deadline:
            raise CaseFailure(message)
        time.sleep(interval)


STAMPED = re.compile(r"(\d+)\.(\d{9}) (.*)")


class Device:
    """A running kelvo-devsim, judged by its log and the images it wrote."""

    def __init__(self, process, log_path, image_pattern):
        self.process = process
        self.log_path = log_path
        self.image_pattern = image_pattern

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def entries(self):
        """(arrival, text) for each line of the log: the kernel's time of the
        datagram's arrival in nanoseconds since 1970 (the real-time clock of
        time.time_ns()), None for a line that is no datagram's."""
        out = []
        for line in self.log().splitlines():
            stamped = STAMPED.fullmatch(line)
            if stamped:
                out.append((int(stamped.group(1)) * 1_000_000_000 + int(stamped.group(2)), stamped.group(3)))
            else:
                out.append((None, line))
        return out

    def lines(self, upload=None):
        prefix = "upload " if upload is None else f"upload {upload}:"
        return [text for _, text in self.entries() if text.startswith(prefix)]

    def arrival(self, start):
        """When the first datagram whose line starts with start arrived
        (nanoseconds since 1970); None when none has."""
        return next((arrived for arrived, text in self.entries() if arrived is not None and text.startswith(start)),
                    None)

    def image(self, upload):
        """The image the upload wrote; None until the device says it has
        written it (the file is there, empty, while it is being written)."""
        if not any(line.startswith(f"upload {upload}: image of ") for line in self.log().splitlines()):
            return None
        with open(self.image_pattern.replace("{n}", str(upload)), "rb") as f:
            return f.read()


# ----------------------------------------------------- the accessibility tree

class Screen:
    """The loader as the accessibility tree shows it."""

    def __init__(self, session):
        self.session = session
        self.pyatspi = session.atspi
        self.app = None

    def application(self, timeout=LIMIT):
        def find():
            desktop = self.pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == self.session.loader.pid:
                        return app
                except Exception:
                    pass
            return None
        if self.app is None:
            self.app = wait_for(find, timeout, "the loader did not appear in the accessibility tree")
        self.app.clear_cache()
        return self.app

    def walk(self, root=None):
        stack = [root if root is not None else self.application()]
        while stack:
            node = stack.pop()
            if node is None:
                continue
            yield node
            stack.extend(node.getChildAtIndex(i) for i in reversed(range(node.childCount)))

    def find(self, role, name=None, root=None):
        for node in self.walk(root):
            if node.getRoleName() == role and (name is None or node.name == name):
                return node
        return None

    def get(self, role, name=None, timeout=LIMIT):
        return wait_for(lambda: self.find(role, name), timeout, f"no {role} {name!r} on screen")

    def window(self):
        return self.find("frame", "Velquor Kelvo v3 Firmware Loader")

    def states(self, node):
        return {self.pyatspi.stateToString(s) for s in node.getState().getStates()}

    def focused(self):
        """The control that has the keyboard focus, as "role 'name'"; None when
        no focusable control has it. A list entry counts only when its list
        has the focus (the current entry of a list says it is focused)."""
        for node in self.walk():
            st = self.states(node)
            if "focused" in st and "focusable" in st and node.getRoleName() != "list item":
                return describe(node)
        return None

    def wait_focus(self, expected, timeout=LIMIT):
        try:
            return wait_for(lambda: self.focused() == expected, timeout, "")
        except CaseFailure:
            raise CaseFailure(f"focus: expected {expected}, got {self.focused()}")

    def text(self, node):
        t = node.queryText()
        return t.getText(0, -1)

    def length(self, node):
        return node.queryText().characterCount

    def selection(self, node):
        t = node.queryText()
        return [tuple(t.getSelection(i)) for i in range(t.getNSelections())]

    def caret(self, node):
        return node.queryText().caretOffset

    def fields(self):
        return [self.text(self.get("text", field_name(i))) for i in range(4)]

    def field(self, i):
        return self.get("text", field_name(i))

    def progress(self):
        return int(self.get("progress bar", "Upload progress").queryValue().currentValue)

    def entries(self):
        lst = self.get("list", "Select File")
        items = [lst.getChildAtIndex(i) for i in range(lst.childCount)]
        return [(item.name, "selected" in self.states(item)) for item in items]

    def boxes(self):
        """The open message boxes: (caption, text) for each."""
        out = []
        for node in self.walk():
            if node.getRoleName() == "alert":
                label = [n.name for n in self.walk(node) if n.getRoleName() == "label" and n.name]
                out.append((node.name, label[0] if label else ""))
        return out

    def wait_box(self, timeout=LIMIT):
        """The first open message box, once its OK button has the keyboard
        focus: a box is in the tree as soon as it is shown, but a key pressed
        before the window manager has activated it goes nowhere, and the box
        stays open."""
        def ready():
            boxes = self.boxes()
            return boxes[0] if boxes and self.focused() == BOX_BUTTON else None
        try:
            box = wait_for(ready, timeout, "")
        except CaseFailure:
            raise CaseFailure(f"no message box with the focus on its OK button: boxes {self.boxes()}, "
                              f"focus {self.focused()}")
        if self.session.wayland == "nested":
            self.session.check_caption_whole(box[0])
        return box

    def wait_no_box(self, timeout=LIMIT):
        wait_for(lambda: not self.boxes(), timeout, f"a message box stayed open: {self.boxes()}")

    def extents(self, node):
        """A control's rectangle on the screen. On Wayland the tree gives it
        inside the main window, placed where weston shows the window."""
        e = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        if not self.session.wayland:
            return e.x, e.y, e.width, e.height
        frame = self.window().queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        x, y = self.session.window_origin(self.window().name, (frame.width, frame.height))
        return x + e.x - frame.x, y + e.y - frame.y, e.width, e.height

    def click(self, node, repeat=1):
        """Clicks the middle of a control."""
        x, y, w, h = self.extents(node)
        self.session.click_at(x + w // 2, y + h // 2, repeat=repeat)

    def dump(self):
        lines = []

        def walk(node, depth):
            extra = ""
            try:
                extra = " text=%r" % self.text(node)
            except NotImplementedError:
                pass
            lines.append("%s%s %s%s" % ("  " * depth, describe(node), sorted(self.states(node)), extra))
            for i in range(node.childCount):
                walk(node.getChildAtIndex(i), depth + 1)
        walk(self.application(), 0)
        return "\n".join(lines)


BOX_BUTTON = "push button 'OK'"


def describe(node):
    return f"{node.getRoleName()} '{node.name}'"


def field_name(i):
    return f"IP address, field {i + 1} of 4"


FIELD = [f"text '{field_name(i)}'" for i in range(4)]
UPLOAD = "push button 'Upload'"
EXIT = "push button 'Exit'"
LIST = "list 'Select File'"
PASSWORD = "password text 'Password'"
