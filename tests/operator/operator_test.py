#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The operator tier: kelvo-loader on a real X display, used as an operator
uses it, from program start.

Usage: operator_test.py --list
       operator_test.py --loader L --devsim D --artifacts DIR CASE

Each CASE starts its own display, window manager, session bus, fake device
and loader (see harness.py), so cases run side by side. Input is XTest only
(xdotool key presses, typing and clicks); what the operator sees is read from
the accessibility tree. On failure the screen is kept as DIR/CASE.png.
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True  # the tests run from the source tree: leave nothing there
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (EXIT, FIELD, LIMIT, LIST, PASSWORD, UPLOAD, CaseFailure, check, check_equal,  # noqa: E402
                     pattern, sent_image, wait_for)

CAPTION = "Velquor Kelvo v3 Firmware Loader"
START_BOX = ("Error", "Error = 101")  # no route to the stored device in the test namespace
PASSWORD_WAIT = 7.0
PASSWORD_WAIT_NS = 7_000_000_000
RANGE_TEXT = " is not a valid entry. Please specify a value between 0 and 255 for this field."

CASES = harness.Cases()
case = CASES.case


# ------------------------------------------------------------ common steps

def start(s, dismiss="Return"):
    """Starts the loader, dismisses the start-up socket error and waits for
    the window with the focus on Upload."""
    screen = s.start_loader()
    check_equal(screen.wait_box(LIMIT), START_BOX, "the start-up box")
    s.keys(dismiss)
    wait_for(screen.window, LIMIT, "the main window did not appear")
    screen.wait_no_box()
    screen.wait_focus(UPLOAD)
    return screen


def type_address(s, screen, octets):
    """Types an address whole, as an operator does, from field 0 with its text
    selected: the third digit moves on with the next field's text selected,
    and the period typed after it only confirms that move."""
    s.type(".".join(octets))
    wait_for(lambda: screen.fields() == octets, LIMIT, f"address fields: {screen.fields()}")


def pick_and_type_address(s, screen):
    """From the start: Tab to the list, pick its first package, Tab to the
    first address field and type the fake device's address."""
    s.keys("Tab", "Tab")
    screen.wait_focus(LIST)
    s.keys("Down", "Tab")
    screen.wait_focus(FIELD[0])
    type_address(s, screen, s.address.split("."))


def type_password(s, screen, text):
    """Types into the focused password box: it takes every character, and the
    tree gives other programs none of them."""
    s.type(text)
    password = screen.get("password text", "Password")
    wait_for(lambda: screen.length(password) == len(text), LIMIT,
             f"password box holds {screen.length(password)} characters")
    check_equal(screen.text(password), "", "the password as the tree gives it to other programs")


def check_password_wait(device, upload=1):
    """Block 1 of the upload reached the device at least the password wait
    after the password, by the device's own arrival stamps."""
    password = device.arrival(f"upload {upload}: password")
    block = device.arrival(f"upload {upload}: block 1 ")
    check(password is not None and block is not None, f"upload {upload} has no password or block 1: {device.log()}")
    print(f"upload {upload}: block 1 came {(block - password) / 1e9:.6f} s after the password", flush=True)
    check(block - password >= PASSWORD_WAIT_NS,
          f"upload {upload}: block 1 came {(block - password) / 1e9:.6f} s after the password, "
          f"before the {PASSWORD_WAIT:.3f} s wait was over")


def wait_uploads(device, count, timeout):
    wait_for(lambda: len([l for l in device.lines() if ": password" in l]) >= count, timeout,
             f"the device saw fewer than {count} uploads: {device.log()}")


def bar_fill(s, screen):
    """Pixels of the progress bar's middle row that differ from the bar's own
    background at its far right end."""
    x, y, w, h = screen.extents(screen.get("progress bar", "Upload progress"))
    row = s.pixels(x, y + h // 2, w, 1)[0]
    background = row[-6]
    return sum(1 for px in row[4:-6] if max(abs(a - b) for a, b in zip(px, background)) > 40)


def close_by_exit_button(s, screen):
    screen.click(screen.get("push button", "Exit"))
    check_equal(s.loader_exit(LIMIT), 0, "the loader's exit status")


# ------------------------------------------------------------------- start

for key in ("Return", "Escape"):
    @case(f"start.dismiss_by_{key.lower()}")
    def start_case(s, key=key):
        """The start-up socket error, dismissed by key; the window as it
        starts; Enter on Upload with no package selected."""
        s.package("kelvo-3.1.upg", pattern(1000, 1), "Kelvo v3 firmware 3.1")
        s.package("recovery.UPG", pattern(200, 2), "Recovery image")
        screen = start(s, key)
        check_equal(screen.fields(), ["192", "168", "1", "173"], "address at start")
        check_equal(screen.length(screen.get("password text", "Password")), 0, "password at start")
        check_equal(sorted(screen.entries()),
                    [("kelvo-3.1.upg - Kelvo v3 firmware 3.1", False), ("recovery.UPG - Recovery image", False)],
                    "package list at start")
        check_equal(screen.progress(), 0, "progress at start")

        s.keys("Return")
        check_equal(screen.wait_box(), ("Error", "No File Selected"), "Upload with nothing selected")
        s.keys(key)
        screen.wait_no_box()
        screen.wait_focus(UPLOAD)
        check_equal(screen.progress(), 0, "progress after No File Selected")
        s.keys("Tab")
        screen.wait_focus(EXIT)
        s.keys("space")
        check_equal(s.loader_exit(LIMIT), 0, "the loader's exit status")


# -------------------------------------------------------------- tab order

@case("tab.cycle")
def tab_cycle(s):
    """Tab walks Upload, Exit, the list, field 0, the password and Upload
    again; Shift+Tab walks it back."""
    s.package("a.upg", pattern(100, 3))
    screen = start(s)
    for expected in (EXIT, LIST, FIELD[0], PASSWORD, UPLOAD, EXIT):
        s.keys("Tab")
        screen.wait_focus(expected)
    for expected in (UPLOAD, PASSWORD, FIELD[0], LIST, EXIT, UPLOAD):
        s.keys("shift+Tab")
        screen.wait_focus(expected)


@case("tab.first_tab_selects_field0")
def first_tab(s):
    """The first Tab into the address after start lands in field 0 with its
    whole text selected, so typing replaces it; so does Shift+Tab back from
    the password box and a later round of Tab."""
    screen = start(s)
    s.keys("Tab", "Tab", "Tab")
    screen.wait_focus(FIELD[0])
    check_equal(screen.selection(screen.field(0)), [(0, 3)], "selection in field 0 after the first Tab")
    s.type("10")
    wait_for(lambda: screen.fields() == ["10", "168", "1", "173"], LIMIT, f"typed over field 0: {screen.fields()}")
    s.keys("Tab")
    screen.wait_focus(PASSWORD)
    s.keys("shift+Tab")
    screen.wait_focus(FIELD[0])
    check_equal(screen.selection(screen.field(0)), [(0, 2)], "selection in field 0 after Shift+Tab")
    s.type("9")
    wait_for(lambda: screen.fields() == ["9", "168", "1", "173"], LIMIT, f"typed over field 0: {screen.fields()}")


for index in (1, 2, 3):
    @case(f"tab.from_field{index}")
    def from_field(s, index=index):
        """Tab from an entry field the mouse put the focus in reaches the
        password box, and what the operator then types goes there; Shift+Tab
        from it reaches field 0."""
        screen = start(s)
        screen.click(screen.field(index))
        screen.wait_focus(FIELD[index])
        s.keys("Tab")
        screen.wait_focus(PASSWORD)
        type_password(s, screen, "pw")
        screen.click(screen.field(index))
        screen.wait_focus(FIELD[index])
        s.keys("shift+Tab")
        screen.wait_focus(FIELD[0])
        check_equal(screen.fields(), ["192", "168", "1", "173"], "address after the tabbing")


# ------------------------------------------------------------ package list

LIST_KEYS = [
    # name, packages, key, entry selected by the first press
    ("down_first_of_two", 2, "Down", 0),
    ("down_only_one", 1, "Down", 0),
    ("home_first_of_two", 2, "Home", 0),
    ("end_last_of_three", 3, "End", 2),
]

for name, count, key, chosen in LIST_KEYS:
    @case(f"list.{name}")
    def list_case(s, count=count, key=key, chosen=chosen):
        """The list reached by Tab with nothing selected: the first key press
        selects an entry, and Down then moves on by one."""
        for i in range(count):
            s.package(f"fw-{i}.upg", pattern(100, 10 + i), f"firmware {i}")
        screen = start(s)
        s.keys("Tab", "Tab")
        screen.wait_focus(LIST)
        check(not any(sel for _, sel in screen.entries()), "an entry was selected before any key")
        s.keys(key)
        wait_for(lambda: [sel for _, sel in screen.entries()] == [i == chosen for i in range(count)], LIMIT,
                 f"after {key}: {screen.entries()}")
        if chosen + 1 < count:
            s.keys("Down")
            wait_for(lambda: [sel for _, sel in screen.entries()] == [i == chosen + 1 for i in range(count)], LIMIT,
                     f"after a second Down: {screen.entries()}")


@case("list.directory_order")
def list_directory_order(s):
    """The list shows the packages in the order the directory enumerates them
    (os.listdir reads it with readdir), never sorted: checked in a directory
    whose order is not sorted. The names are written neither sorted nor
    reversed, and more are added while a hash order still comes out sorted."""
    names = ["b.upg", "UPPER.UPG", " lead.upg", "my pkg.upg", "-dash.upg", "A.upg", "c.upg"]
    for i, name in enumerate(names):
        s.package(name, pattern(100, 80 + i))
    more = 0
    while os.listdir(s.work) == sorted(os.listdir(s.work)) and more < 20:
        s.package(f"more-{more}.upg", pattern(100, 100 + more))
        more += 1
    order = os.listdir(s.work)
    check(order != sorted(order), f"this directory enumerates its files sorted: {order}")
    screen = start(s)
    check_equal([entry for entry, _ in screen.entries()], [f"{name} - " for name in order],
                "the package list against the directory's order")


# ------------------------------------------------------- the address control

# Each row starts with field 0 focused by Tab and its text selected
# ("192.168.1.173"). Steps: ("keys", ...), ("type", text), ("click", part)
# where part is "dot N" or "panel", and ("expect", fields, focused field,
# caret or None, selection or None) or ("box", text).
ADDRESS_CASES = {
    "digits_move_on": [
        ("type", "10"), ("expect", ["10", "168", "1", "173"], 0, 2, []),
        ("type", "5"), ("expect", ["105", "168", "1", "173"], 1, None, [(0, 3)]),
        ("keys", "Delete", "Delete", "Delete"), ("type", "25"), ("expect", ["105", "25", "1", "173"], 1, 2, []),
        ("type", "4"), ("expect", ["105", "254", "1", "173"], 2, None, [(0, 1)]),
        ("keys", "BackSpace"), ("expect", ["105", "25", "1", "173"], 1, 2, []),
        ("type", "4."), ("expect", ["105", "254", "1", "173"], 2, None, [(0, 1)]),
        ("type", "7.9"), ("expect", ["105", "254", "7", "9"], 3, 1, []),
    ],
    "period_and_space_move_on": [
        ("type", "1."), ("expect", ["1", "168", "1", "173"], 1, None, [(0, 3)]),
        ("type", "2"), ("keys", "space"), ("expect", ["1", "2", "1", "173"], 2, None, [(0, 1)]),
        ("type", "3"), ("keys", "period"), ("expect", ["1", "2", "3", "173"], 3, None, [(0, 3)]),
        ("type", "4."), ("keys", "space"), ("expect", ["1", "2", "3", "4"], 3, 1, []),
    ],
    "arrows_at_field_edges": [
        ("keys", "Right"), ("expect", ["192", "168", "1", "173"], 0, 3, []),
        ("keys", "Right"), ("expect", ["192", "168", "1", "173"], 1, 0, []),
        ("keys", "Right", "Right", "Right", "Right"), ("expect", ["192", "168", "1", "173"], 2, 0, []),
        ("keys", "Left"), ("expect", ["192", "168", "1", "173"], 1, 3, []),
        ("keys", "Home", "Left"), ("expect", ["192", "168", "1", "173"], 0, 3, []),
        ("keys", "Home", "Left"), ("expect", ["192", "168", "1", "173"], 0, 0, []),
        ("click", "panel"), ("keys", "Right"), ("expect", ["192", "168", "1", "173"], 3, 3, []),
    ],
    "backspace_into_previous_field": [
        ("keys", "Right", "Right"), ("expect", ["192", "168", "1", "173"], 1, 0, []),
        ("keys", "BackSpace"), ("expect", ["19", "168", "1", "173"], 0, 2, []),
        ("keys", "BackSpace", "BackSpace"), ("expect", ["", "168", "1", "173"], 0, 0, []),
        ("click", "dot 2"), ("keys", "Home", "BackSpace"), ("expect", ["", "168", "1", "173"], 0, 0, []),
    ],
    "refused_keys_add_nothing": [
        ("keys", "ctrl+c", "Right", "BackSpace", "BackSpace"), ("expect", ["1", "168", "1", "173"], 0, 1, []),
        ("keys", "a", "shift+1", "Return", "minus", "ctrl+v"), ("expect", ["1", "168", "1", "173"], 0, 1, []),
        ("keys", "Num_Lock"), ("keypad", "KP_2", "KP_3"), ("expect", ["123", "168", "1", "173"], 1, None, [(0, 3)]),
        ("keys", "BackSpace"), ("keypad", "KP_Decimal"), ("expect", ["12", "168", "1", "173"], 1, None, [(0, 3)]),
    ],
    "300_gives_the_range_box": [
        ("type", "300"), ("box", "300" + RANGE_TEXT),
        ("expect", ["255", "168", "1", "173"], 0, None, [(0, 3)]),
    ],
    "clicks_on_dots_and_panel": [
        ("click", "dot 1"), ("expect", ["192", "168", "1", "173"], 0, 3, []),
        ("click", "dot 3"), ("expect", ["192", "168", "1", "173"], 2, 1, []),
        ("click", "panel"), ("expect", ["192", "168", "1", "173"], 3, 3, []),
        ("type", "9"), ("expect", ["192", "168", "1", "173"], 3, 3, []),
        ("keys", "BackSpace"), ("type", "9"), ("expect", ["192", "168", "1", "179"], 3, 3, []),
    ],
}

for name, steps in ADDRESS_CASES.items():
    @case(f"address.{name}")
    def address_case(s, steps=steps):
        """The address control's keys and clicks as an operator uses them."""
        screen = start(s)
        s.keys("Tab", "Tab", "Tab")
        screen.wait_focus(FIELD[0])
        for number, step in enumerate(steps, 1):
            kind, args = step[0], step[1:]
            if kind == "keys":
                s.keys(*args)
            elif kind == "keypad":
                s.keycodes(*args)
            elif kind == "type":
                s.type(args[0])
            elif kind == "click":
                click_address_part(s, screen, args[0])
            elif kind == "box":
                check_equal(screen.wait_box(), ("Error", args[0]), f"step {number}: the box")
                s.keys("Return")
                screen.wait_no_box()
            elif kind == "expect":
                expect_address(screen, number, *args)


def click_address_part(s, screen, part):
    if part == "panel":
        x, y, w, h = screen.extents(screen.find("panel", "IP address"))
        s.click_at(x + w - 4, y + h // 2)  # the bare panel right of field 3
    else:
        screen.click(screen.get("label", f"IP address, dot {part.split()[1]}"))


def expect_address(screen, number, fields, focused, caret, selection):
    def matches():
        return (screen.fields() == fields and screen.focused() == FIELD[focused]
                and (caret is None or screen.caret(screen.field(focused)) == caret)
                and (selection is None or screen.selection(screen.field(focused)) == selection))
    try:
        wait_for(matches, LIMIT, "")
    except CaseFailure:
        field = screen.field(focused)
        raise CaseFailure(f"step {number}: expected fields {fields}, focus {FIELD[focused]}, caret {caret}, "
                          f"selection {selection}; got {screen.fields()}, focus {screen.focused()}, "
                          f"caret {screen.caret(field)}, selection {screen.selection(field)}")


# After the third digit has moved on to the next field with its text selected,
# a click in that field ends the move: Backspace then edits the field as in
# any text box, and a period or Space moves on to the field after it with its
# text selected. Each row: what is clicked, and the key that moves on.
CLICK_AFTER_MOVE = {
    "field_end": ("field 2 end", "period"),
    "dot": ("dot 2", "space"),
}

for name, (part, onward) in CLICK_AFTER_MOVE.items():
    @case(f"address.click_after_move_{name}")
    def click_after_move(s, part=part, onward=onward):
        """127 typed over the shown address moves to field 1 with "168"
        selected; a click at its right end or on the dot after it, Backspace,
        then a period or Space."""
        screen = start(s)
        s.keys("Tab", "Tab", "Tab")
        screen.wait_focus(FIELD[0])
        s.type("127")
        expect_address(screen, 1, ["127", "168", "1", "173"], 1, None, [(0, 3)])
        if part == "field 2 end":
            x, y, w, h = screen.extents(screen.field(1))
            s.click_at(x + w - 2, y + h // 2)
        else:
            click_address_part(s, screen, part)
        expect_address(screen, 2, ["127", "168", "1", "173"], 1, 3, [])
        s.keys("BackSpace")
        expect_address(screen, 3, ["127", "16", "1", "173"], 1, 2, [])
        s.keys(onward)
        expect_address(screen, 4, ["127", "16", "1", "173"], 2, None, [(0, 1)])


# ----------------------------------------------------------------- uploads

@case("upload.keyboard_only")
def keyboard_upload(s):
    """The whole upload by keys from start: the list by arrow keys, the
    address typed from the first Tab, Tab, the password, Tab, Space. The
    device gets the password and every byte of the image."""
    packages = {"fw-small.upg": s.package("fw-small.upg", pattern(300, 21)),  # no description: 3 blocks
                "fw-full.upg": s.package("fw-full.upg", pattern(40000, 22), "Kelvo v3 full image")}
    device = s.device("--uploads", "1")
    screen = start(s)

    s.keys("Tab", "Tab")
    screen.wait_focus(LIST)
    names = [entry.split(" - ")[0] for entry, _ in screen.entries()]
    s.keys("Down")
    wait_for(lambda: screen.entries()[0][1], LIMIT, f"Down selected nothing: {screen.entries()}")
    for _ in range(names.index("fw-small.upg")):
        s.keys("Down")
    wait_for(lambda: dict((e.split(" - ")[0], sel) for e, sel in screen.entries())["fw-small.upg"], LIMIT,
             f"fw-small.upg not selected: {screen.entries()}")

    s.keys("Tab")
    screen.wait_focus(FIELD[0])
    type_address(s, screen, s.address.split("."))
    s.keys("Tab")
    screen.wait_focus(PASSWORD)
    type_password(s, screen, "s3cret")
    s.keys("Tab")
    screen.wait_focus(UPLOAD)
    s.keys("space")

    wait_for(lambda: device.image(1) is not None, PASSWORD_WAIT + 15, f"no image reached the device: {device.log()}")
    check_password_wait(device)
    lines = device.lines(1)
    check(lines[0].startswith("upload 1: password, 6 bytes"), f"password datagram: {lines[0]}")
    check_equal(len([l for l in lines if ": block " in l]), 3, "block datagrams")
    check(any(": end, 1 byte" in l for l in lines), f"no end datagram: {lines}")
    check_equal(device.image(1), sent_image(packages["fw-small.upg"]), "the image the device got")
    wait_for(lambda: screen.progress() == 3, LIMIT, f"progress after the upload: {screen.progress()}")
    screen.wait_focus(UPLOAD)
    check_equal(screen.boxes(), [], "message boxes after a good upload")


@case("password.chorded_keys_type_nothing")
def chorded_keys_type_nothing(s):
    """Keys held with Alt or Ctrl (as an operator reaching for a button's
    accelerator presses them) type nothing into the password box, which
    then takes the next plain key; Ctrl+A and BackSpace still clear it."""
    screen = start(s)
    s.keys("shift+Tab")
    screen.wait_focus(PASSWORD)
    type_password(s, screen, "ab")
    s.keys("alt+u", "alt+e", "alt+shift+u", "ctrl+alt+e")
    s.type("c")  # taken after the keys before it
    password = screen.get("password text", "Password")
    wait_for(lambda: screen.length(password) >= 3, LIMIT, f"the password box holds {screen.length(password)}")
    check_equal(screen.length(password), 3, "characters in the password box after ab, four chorded keys and c")
    s.keys("ctrl+a", "BackSpace")
    wait_for(lambda: screen.length(password) == 0, LIMIT,
             f"Ctrl+A and BackSpace left {screen.length(password)} characters")
    check_equal((screen.focused(), screen.boxes()), (PASSWORD, []), "focus and boxes after the keys")
    close_by_exit_button(s, screen)


@case("upload.mouse_with_progress")
def mouse_upload(s):
    """An upload done with the mouse: the bar followed to 256 while the
    blocks go, the device getting the first 32768 bytes."""
    data = s.package("fw-full.upg", pattern(40000, 31), "Kelvo v3 full image")
    device = s.device("--uploads", "1", "--delay", "12")
    screen = start(s)

    screen.click(screen.get("list item", "fw-full.upg - Kelvo v3 full image"))
    wait_for(lambda: screen.entries()[0][1], LIMIT, "the clicked entry is not selected")
    for i, octet in enumerate(s.address.split(".")):
        field = screen.field(i)
        screen.click(field, repeat=2)
        wait_for(lambda: screen.selection(field) == [(0, len(screen.text(field)))], LIMIT,
                 f"double click did not select field {i}")
        s.type(octet)
    wait_for(lambda: screen.fields() == s.address.split("."), LIMIT, f"address: {screen.fields()}")
    screen.click(screen.get("password text", "Password"))
    s.type("pw")
    screen.click(screen.get("push button", "Upload"))

    seen = []
    wait_for(lambda: seen.append(screen.progress()) or seen[-1] == 256, PASSWORD_WAIT + 30,
             f"progress never reached 256: {seen[-5:]}", interval=0.1)
    check(seen == sorted(seen), f"the bar went back: {seen}")
    check(len(set(v for v in seen if 0 < v < 256)) >= 3, f"the bar did not move during the blocks: {sorted(set(seen))}")
    wait_for(lambda: device.image(1) is not None, LIMIT, "no image reached the device")
    check_equal(device.image(1), sent_image(data), "the image the device got")
    check_password_wait(device)
    check_equal(len([l for l in device.lines(1) if ": block " in l]), 256, "block datagrams")
    check(not any(": end" in l for l in device.lines(1)), "an end datagram after 256 blocks")
    check_equal(screen.boxes(), [], "message boxes after a good upload")
    close_by_exit_button(s, screen)


# Each run ends with a box: (devsim options, the boxes the operator sees, in
# order, the progress shown with the last one, and the runs the operator
# starts with Enter on Upload: the second retries).
ENDINGS = {
    "invalid_ack_at_block_1": (["--fault", "wrong-byte", "--at-block", "1"], ["Invalid ACK"], 1, 1),
    "invalid_ack_at_block_3": (["--fault", "wrong-byte", "--at-block", "3"], ["Invalid ACK"], 3, 2),
    "time_out_at_block_2": (["--fault", "silent", "--at-block", "2"], ["Time Out"], 1, 1),
    "error_90_then_time_out": (["--fault", "two-bytes"], ["Error = 90", "Time Out"], 0, 1),
}

for name, (options, texts, progress, runs) in ENDINGS.items():
    @case(f"ending.{name}")
    def ending_case(s, options=options, texts=texts, progress=progress, runs=runs):
        """A run that ends with a box: its caption and text, the progress it
        shows (a non-zero count shows a visible fill), the focus back on
        Upload, where Enter retries the upload rather than ending the
        program."""
        s.package("fw.upg", pattern(1000, 41))
        device = s.device(*options)
        screen = start(s)
        pick_and_type_address(s, screen)
        empty_bar = bar_fill(s, screen)
        check_equal(empty_bar, 0, "filled pixels of the bar before the run")
        s.keys("Tab", "Tab")
        screen.wait_focus(UPLOAD)

        for run in range(1, runs + 1):
            s.keys("Return")
            seen = []
            while True:
                box = screen.wait_box(PASSWORD_WAIT + 15)
                seen.append(box[1])
                check_equal(box[0], "Error", "caption of the box")
                if box[1] != "Error = 90":
                    break
                s.keys("Return")  # the same error comes again at each look for the reply
                time.sleep(0.3)
            check_equal([t for i, t in enumerate(seen) if i == 0 or t != seen[i - 1]], texts, f"run {run}: boxes")
            check_equal(screen.progress(), progress, f"run {run}: progress with the box open")
            fill = bar_fill(s, screen)
            if progress > 0:
                check(fill >= 3, f"run {run}: progress {progress} shows {fill} filled pixels")
            else:
                check_equal(fill, 0, f"run {run}: filled pixels at progress 0")
            s.keys("Return")
            screen.wait_no_box()
            screen.wait_focus(UPLOAD)
            wait_uploads(device, run, LIMIT)
            check_password_wait(device, run)
        check(s.loader.poll() is None, "the loader ended after Enter on Upload")
        close_by_exit_button(s, screen)


@case("upload.enter_twice")
def enter_twice(s):
    """Enter on Upload twice, 0.4 s apart: one upload, after which the
    program is still there with the focus back on Upload."""
    data = s.package("fw.upg", pattern(500, 51))
    device = s.device()
    screen = start(s)
    pick_and_type_address(s, screen)
    s.keys("Tab", "Tab")
    screen.wait_focus(UPLOAD)
    s.keys("Return")
    time.sleep(0.4)
    s.keys("Return")
    wait_for(lambda: device.image(1) is not None, PASSWORD_WAIT + 15, "no image reached the device")
    check_equal(device.image(1), sent_image(data), "the image the device got")
    check_password_wait(device)
    time.sleep(1)
    check(s.loader.poll() is None, "the loader ended after the upload")
    screen.wait_focus(UPLOAD)
    check_equal(len([l for l in device.lines() if ": password" in l]), 1, "uploads the device saw")
    close_by_exit_button(s, screen)


# ------------------------------------------------------ ending during a run

# How the operator ends the program during a run, and when: during the
# 7 s password wait, or while the blocks go. The device refuses block FAULT,
# which ends the run, and waits DELAY ms before every answer: the blocks
# after the 20th, where the ending comes, take at least 200 x 25 ms.
EXITS = [(how, when) for how in ("exit_button", "close_box", "alt_f4") for when in ("wait", "blocks")]
EXIT_RUNS = {"wait": (2, 250, "upload 1: password"), "blocks": (220, 25, "upload 1: block 20 ")}

for how, when in EXITS:
    @case(f"exit.{how}_during_{when}")
    def exit_case(s, how=how, when=when):
        """The window stays while the run goes on to its end; the box of
        that end closes by itself; then the program ends with status 0.
        Every time is the device's: the ending comes when the device has
        the password or block 20, and the program must end after the
        device's answer to the refused block left."""
        fault, delay, moment = EXIT_RUNS[when]
        s.package("fw.upg", pattern(40000, 61))
        device = s.device("--fault", "wrong-byte", "--at-block", str(fault), "--delay", str(delay))
        screen = start(s)
        pick_and_type_address(s, screen)
        end_program = ending_input(s, screen, how)
        screen.click(screen.get("push button", "Upload"))
        wait_for(lambda: device.arrival(moment), PASSWORD_WAIT + 15,
                 f"the run never reached {moment!r}: {device.log()}")

        end_program()
        time.sleep(0.5)  # for a program that would end at once to do so
        check(s.loader.poll() is None, "the program ended before its run")
        check(screen.window() is not None and s.window_shown(CAPTION), "the window went before the run ended")
        # Those looks came while the run still went on.
        last = "upload 1: block 1 " if when == "wait" else f"upload 1: block {fault} "
        check(device.arrival(last) is None, f"the device had {last!r} before the window was looked at")

        boxes = []
        deadline = time.monotonic() + PASSWORD_WAIT + 30
        while s.loader.poll() is None and time.monotonic() < deadline:
            try:
                boxes += screen.boxes()
            except Exception:
                break  # the loader is leaving the bus
            time.sleep(0.1)
        check_equal(s.loader_exit(LIMIT), 0, "the loader's exit status")
        check_password_wait(device)
        lines = device.lines(1)
        check(any(f": block {fault} " in l and "answered 15" in l for l in lines),
              f"the run did not go on to block {fault}: {lines[-3:]}")
        check_equal(len([l for l in lines if ": block " in l]), fault, "blocks sent")
        # The answer leaves the device DELAY ms after the block arrived; the
        # end is noted no earlier than it came.
        answered = device.arrival(f"upload 1: block {fault} ") + delay * 1_000_000
        print(f"the program ended {(s.loader_ended - answered) / 1e9:.6f} s after the device answered block {fault}",
              flush=True)
        check(s.loader_ended >= answered,
              f"the program ended {(answered - s.loader_ended) / 1e9:.3f} s before the device answered block {fault}")
        check_equal(boxes, [], "boxes the operator saw after ending the program")


def ending_input(s, screen, how):
    """The operator's input that ends the program, found beforehand so that
    sending it is one action."""
    if how == "alt_f4":
        return lambda: s.keys("alt+F4")
    if how == "exit_button":
        x, y, w, h = screen.extents(screen.get("push button", "Exit"))
        return lambda: s.click_at(x + w // 2, y + h // 2)
    x, y = close_box(s)
    return lambda: s.click_at(x, y)


def close_box(s):
    """Where the close button of the window's title bar is (openbox draws it
    at the right end)."""
    wid = s.window_id(CAPTION)
    check(wid, "no window to close")
    out = s.run(["xwininfo", "-id", str(wid)]).decode()
    info = {}
    for line in out.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            info[key] = value.strip()
    x, y = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
    width = int(info["Width"])
    return x + width - 8, y - 10


# ----------------------------------------------------- the accessibility tree

# Role and name of every control, as a screen reader presents the window.
CONTROLS = [
    ("frame", CAPTION), ("label", "IP Address:"), ("label", "Password:"), ("label", "Select File:"),
    ("panel", "IP address"), ("text", "IP address, field 1 of 4"), ("text", "IP address, field 2 of 4"),
    ("text", "IP address, field 3 of 4"), ("text", "IP address, field 4 of 4"),
    ("password text", "Password"), ("list", "Select File"), ("list item", "fw.upg - Kelvo v3 firmware"),
    ("push button", "Upload"), ("push button", "Exit"), ("progress bar", "Upload progress"),
]


@case("accessibility.roles_and_names")
def roles_and_names(s):
    """Every control has a role and a name a screen-reader user understands;
    every message box is an alert with its caption, its text and OK."""
    s.package("fw.upg", pattern(100, 71), "Kelvo v3 firmware")
    screen = s.start_loader()
    screen.wait_box(LIMIT)
    box = screen.find("alert", "Error")
    check(screen.find("label", "Error = 101", root=box) is not None, "the box's text is not a label of it")
    check(screen.find("push button", "OK", root=box) is not None, "the box has no OK button")
    s.keys("Escape")
    wait_for(screen.window, LIMIT, "the main window did not appear")

    for role, name in CONTROLS:
        check(screen.find(role, name) is not None, f"no {role} named {name!r}:\n{screen.dump()}")
    for node in screen.walk():
        st = screen.states(node)
        if "focusable" in st or node.getRoleName() in ("push button", "progress bar", "list", "text"):
            check(node.name.strip() != "", f"a {node.getRoleName()} without a name:\n{screen.dump()}")
        check(node.getRoleName() not in ("filler", "unknown") or node.name,
              f"an unnamed {node.getRoleName()}:\n{screen.dump()}")
    labels = {name: screen.find("label", name) for name in ("IP Address:", "Password:", "Select File:")}
    relations = {}
    for name, label in labels.items():
        for relation in label.getRelationSet():
            if relation.getRelationType() == screen.pyatspi.RELATION_LABEL_FOR:
                relations[name] = harness.describe(relation.getTarget(0))
    check_equal(relations, {"IP Address:": "panel 'IP address'", "Password:": PASSWORD,
                            "Select File:": LIST}, "what each label names")


# ----------------------------------------------------------- long entries

LONG_NAME = "b-3.3-rc1-with-a-long-file-name.upg"
LONG_DESCRIPTION = "Kelvo v3 firmware 3.3 (release candidate, not for the field)"
# Text that Qt would take for markup: a tag at the start of a line, an entity.
MARKUP_NAME = "c-&lt;i&gt;.upg"
MARKUP_DESCRIPTION = "<b>bold</b> &amp; <i>it</i>"


def rest_mouse_on(s, screen, node):
    x, y, w, h = screen.extents(node)
    s.trace(f"mouse to {x + 30},{y + h // 2}")
    s.run(["xdotool", "mousemove", str(x + 30), str(y + h // 2)])


def tool_tip_gone(screen):
    try:
        return screen.find("tool tip") is None
    except Exception as error:  # the tip went away while the tree was read
        if "No such object path" not in str(error):
            raise
        return False


@case("list.long_entry_tooltip")
def long_entry_tooltip(s):
    """An entry wider than the list is cut at its edge (the list has no
    horizontal scrolling); the mouse resting on it shows the whole entry as
    a tool tip, which a screen reader reads from the tree. An entry whose
    name and description look like markup shows in its tool tip exactly as
    in the list: its tags and entities are text, never formatting."""
    s.package("a.upg", pattern(100, 91), "short")
    s.package(LONG_NAME, pattern(100, 92), LONG_DESCRIPTION)
    s.package(MARKUP_NAME, pattern(100, 93), MARKUP_DESCRIPTION)
    screen = start(s)
    check(screen.find("tool tip") is None, "a tool tip before the mouse rests anywhere")

    markup = f"{MARKUP_NAME} - {MARKUP_DESCRIPTION}"
    rest_mouse_on(s, screen, screen.get("list item", markup))
    check_equal(screen.get("tool tip", timeout=10).name, markup, "the tool tip of the entry that looks like markup")
    rest_mouse_on(s, screen, screen.get("label", "IP Address:"))
    wait_for(lambda: tool_tip_gone(screen), LIMIT, "the tool tip stayed after the mouse left the list")

    entry = f"{LONG_NAME} - {LONG_DESCRIPTION}"
    lst = screen.get("list", "Select File")
    lw = screen.extents(lst)[2]
    rest_mouse_on(s, screen, screen.get("list item", entry))
    tip = screen.get("tool tip", timeout=10)
    check_equal(tip.name, entry, "the tool tip of the long entry")
    tw = screen.extents(tip)[2]
    check(tw > lw, f"the tool tip ({tw} px) is no wider than the list ({lw} px): the entry was not cut")
    check_equal(screen.focused(), UPLOAD, "the focus after resting the mouse")


# ------------------------------------------------------------- window icon

ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "icons",
                    "com.velquor.kelvo_loader.png")


@case("window.icon")
def window_icon(s):
    """The window's icon, as the window manager and task bars take it from
    _NET_WM_ICON, is the application's icon, pixel for pixel."""
    screen = start(s)
    wid = s.window_id(CAPTION)
    check(wid, "no main window")
    out = s.run(["xprop", "-id", str(wid), "-notype", "-f", "_NET_WM_ICON", "32c", " $0+", "_NET_WM_ICON"]).decode()
    values = [int(v) for v in out.split(None, 1)[1].replace(",", " ").split()] if " " in out.strip() else []
    check(len(values) > 2, f"the window has no _NET_WM_ICON: {out!r}")
    icons = {}
    while len(values) >= 2:
        width, height = values[0], values[1]
        icons[(width, height)] = values[2:2 + width * height]
        values = values[2 + width * height:]
    check((32, 32) in icons, f"no 32 x 32 icon among {sorted(icons)}")
    rgba = s.run(["convert", ICON, "-depth", "8", "rgba:-"])
    want = [(a << 24) | (r << 16) | (g << 8) | b
            for r, g, b, a in zip(rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4])]
    got = icons[(32, 32)]
    differ = sum(1 for w, g in zip(want, got)
                 if max(abs(((w >> k) & 255) - ((g >> k) & 255)) for k in (0, 8, 16, 24)) > 2)
    check_equal((len(got), differ), (len(want), 0), "icon pixels (count, pixels that differ)")
    close_by_exit_button(s, screen)


# ----------------------------------------------------------------- Wayland

# Cases that run again with the loader on Wayland: weston, nested in the X
# display, with its desktop shell and the on-screen keyboard that shell starts
# as its input method. Keys and clicks reach the loader through weston's
# window; the accessibility tree reads the screen as on X11.
WAYLAND_CASES = [
    "start.dismiss_by_return",
    "upload.keyboard_only",
    "address.digits_move_on",
    "address.click_after_move_field_end",
    "exit.exit_button_during_wait",
    "ending.invalid_ack_at_block_3",
]
DISPLAYS = {}  # case name: how weston runs for it; X11 for cases not named
for name in WAYLAND_CASES:
    CASES[f"wayland.{name}"] = CASES[name]
    DISPLAYS[f"wayland.{name}"] = "nested"


# weston's on-screen keyboard: 720 pixels wide, rows of keys 60 x 50 from its
# top-left corner. The keys this case uses: (column, row).
KEYBOARD_WIDTH = 720
KEYBOARD_KEYS = {"p": (9, 0), "w": (1, 0), "Enter": (10.5, 1)}


def keyboard_views(s):
    return [v for v in s.weston_views() if v["role"] == "input panel"]


@case("wayland.on_screen_keyboard")
def on_screen_keyboard(s):
    """The address fields take no input method, so weston's on-screen
    keyboard stays away while one has the focus and the typed keys arrive as
    keys; the password box takes what the keyboard commits, and shows
    nothing of what it is still composing. The device gets that password."""
    data = s.package("fw.upg", pattern(300, 121))
    device = s.device("--uploads", "1")
    screen = start(s)
    pick_and_type_address(s, screen)
    check_equal(keyboard_views(s), [], "weston's input panel while an address field has the focus")
    s.keys("Tab")
    screen.wait_focus(PASSWORD)
    # It slides in from the bottom edge of weston's output.
    panel = wait_for(lambda: next((v["rect"] for v in keyboard_views(s) if v["rect"][3] == harness.WESTON_OUTPUT[1]),
                                  None), LIMIT, "the on-screen keyboard did not come up")
    check_equal(panel[2] - panel[0], KEYBOARD_WIDTH, "the on-screen keyboard's width")
    x0, y0 = s.weston_window[0] + panel[0], s.weston_window[1] + panel[1]
    password = screen.get("password text", "Password")
    for key in ("p", "w", "Enter"):
        column, row = KEYBOARD_KEYS[key]
        s.click_at(int(x0 + 60 * column + 30), y0 + 50 * row + 25)
        if key != "Enter":  # composed, not yet committed
            time.sleep(0.3)
            check_equal(screen.length(password), 0, f"the password box after {key} was composed")
    wait_for(lambda: screen.length(password) == 2, LIMIT, f"the password box holds {screen.length(password)}")
    s.keys("Tab")
    screen.wait_focus(UPLOAD)
    s.keys("space")
    wait_for(lambda: device.image(1) is not None, PASSWORD_WAIT + 15, f"no image reached the device: {device.log()}")
    check_password_wait(device)
    check(device.lines(1)[0].startswith("upload 1: password, 2 bytes"), f"password datagram: {device.lines(1)[0]}")
    check_equal(device.image(1), sent_image(data), "the image the device got")


DISPLAYS["wayland.on_screen_keyboard"] = "nested"


def quietly(condition):
    """The condition, taken as not met yet while the tree changes under it
    (a node that went away while it was read)."""
    def settled():
        try:
            return condition()
        except Exception as error:  # GLib.Error from the accessibility bus
            if "atspi_error" not in str(error):
                raise
            return None
    return settled


def press(screen, node):
    """Presses a button through the accessibility tree, as a screen reader
    does: the one input there is where the display has no seat."""
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    check("Press" in names or "press" in names, f"{harness.describe(node)} has no press action: {names}")
    action.doAction(names.index("Press") if "Press" in names else names.index("press"))


@case("wayland.seatless_start")
def seatless_start(s):
    """On a compositor that offers no seat (no keyboard, no pointer: weston
    headless) the loader starts, shows the start-up box and then its window
    in the accessibility tree, and ends with status 0 when Exit is pressed."""
    s.package("fw.upg", pattern(100, 111), "Kelvo v3 firmware")
    screen = s.start_loader()
    box = wait_for(lambda: screen.find("alert", "Error"), LIMIT, "no start-up box")
    check(screen.find("label", START_BOX[1], root=box) is not None, f"the start-up box:\n{screen.dump()}")
    press(screen, screen.get("push button", "OK"))
    wait_for(quietly(lambda: not screen.boxes()), LIMIT, "the start-up box stayed")
    wait_for(quietly(screen.window), LIMIT, "the main window did not appear")
    check_equal(screen.fields(), ["192", "168", "1", "173"], "address at start")
    check_equal(screen.entries(), [("fw.upg - Kelvo v3 firmware", False)], "package list at start")
    press(screen, screen.get("push button", "Exit"))
    check_equal(s.loader_exit(LIMIT), 0, "the loader's exit status")


DISPLAYS["wayland.seatless_start"] = "headless"


# ------------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--loader")
    parser.add_argument("--devsim")
    parser.add_argument("--artifacts", default=".")
    args = CASES.parse(parser)
    harness.isolate([os.path.abspath(sys.argv[0])] + sys.argv[1:])

    programs = {"loader": os.path.abspath(args.loader), "devsim": os.path.abspath(args.devsim)}
    # Each case has its device on an address of its own, so that cases can
    # share a network namespace and run side by side.
    address = f"127.0.9.{10 + list(CASES).index(args.case)}"
    session = harness.Session(args.case, programs, os.path.abspath(args.artifacts), address,
                              wayland=DISPLAYS.get(args.case))
    started = time.monotonic()
    try:
        session.start_display()
        CASES[args.case](session)
        part, waited, limit = harness.LONGEST_WAIT[0]
        print(f"{args.case}: passed in {time.monotonic() - started:.1f} s; "
              f"its longest wait took {waited:.2f} s of its {limit:.0f} s limit")
        stale = os.path.join(session.artifacts, f"{args.case}.png")
        if os.path.exists(stale):
            os.remove(stale)  # the picture of an earlier failure
        return 0
    except Exception as error:
        import traceback
        traceback.print_exc()
        print(f"{args.case}: FAILED: {error}", file=sys.stderr)
        try:
            session.keep_failure()
        except Exception as keep_error:
            print(f"(could not keep the failure's screen: {keep_error})", file=sys.stderr)
        return 1
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
