#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""scripts/layer-check on small trees: each case one file with one include,
judged by the layer table of the build at hand, and whether the check lets it
through; then the check on a table of its own, which it must follow, and on
tables it cannot read. The real tree is checked by the test layer_check.

  layer_check_test.py BUILD_DIR
"""
import importlib.util
import json
import subprocess
import sys
import tempfile
from importlib.machinery import SourceFileLoader
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "scripts" / "layer-check"

# (file, include line, passes), judged by the build's own table.
CASES = [
    ("upload/UploadSequence.cpp", '#include "platform/posix/Sockets.h"', True),
    ("upload/UploadSequence.cpp", '#include "upload/Protocol.h"', True),
    ("upload/UploadSequence.cpp", '#include "app/Unit1.h"', False),
    ("upload/UploadSequence.cpp", '#include "platform/qt/Application.h"', False),
    ("upload/UploadSequence.cpp", "#include <QTimer>", False),
    ("upload/UploadSequence.cpp", "#include <QtCore/QString>", False),
    ("history/History.cpp", "#include <sqlite3.h>", True),
    ("rollout/Rollout.cpp", "#include <sqlite3.h>", False),
    ("rollout/Rollout.cpp", '#include "history/History.h"', True),
    # The compiler finds it (the history links it for everyone that links
    # the history), but the rollout rules do not link it themselves.
    ("rollout/Rollout.cpp", '#include "upload/RunEnding.h"', False),
    ("tools/kelvo-upload/DeviceList.cpp", "#include <sqlite3.h>", False),
    ("history/History.cpp", '#include "rollout/Rollout.h"', False),
    ("history/History.cpp", '#include "upload/RunEnding.h"', True),
    ("history/History.cpp", '#include "upload/UploadSequence.h"', False),
    ("fakedevice/FakeDevice.cpp", '#include "upload/Protocol.h"', True),
    ("tools/kelvo-upload/DeviceList.cpp", '#include "MyComponents/ipADDEdit/UIPAddrUtils.h"', False),
    ("tools/kelvo-upload/main.cpp", '#include "tools/common/ToolText.h"', True),
    ("tools/kelvo-upload/main.cpp", '#include "tools/kelvo-pkg/PkgCommands.h"', False),
    ("tools/kelvo-pkg/main.cpp", "#include <QFile>", False),
    ("tools/kelvo-pkg/PkgCommands.cpp", "#include <sqlite3.h>", False),
    ("platform/qt/Sound.cpp", "#include <canberra.h>", True),
    ("app/Unit1.cpp", "#include <canberra.h>", False),
    ("app/Unit1.cpp", '#include "MyComponents/ipADDEdit/UEditIPAddr.h"', True),
    ("app/Unit1.cpp", '#include "tools/kelvo-upload/Report.h"', False),
    ("MyComponents/ipADDEdit/UEditIPAddr.cpp", '#include "app/Unit1.h"', False),
    ("platform/posix/Files.cpp", '#  include "platform/qt/Dialogs.h"', False),
    ("bench/QtBenchHost.h", '#include "app/ProgressPacer.h"', True),
    ("tests/app/FormTest.cpp", '#include "app/Unit1.h"', True),
    ("newfolder/Thing.cpp", '#include "upload/Protocol.h"', False),
]


def run(root, build, *args):
    return subprocess.run([sys.executable, str(CHECK), "--root", str(root), "--build", str(build), *args],
                          capture_output=True, text=True)


def tree(tmp, path, line):
    source = Path(tmp) / path
    source.parent.mkdir(parents=True)
    source.write_text(f"// a file\n{line}\n")
    # Build folders are no sources.
    (Path(tmp) / "build" / "x" / "upload").mkdir(parents=True)
    (Path(tmp) / "build" / "x" / "upload" / "Bad.cpp").write_text('#include "app/Unit1.h"\n')


def build_cases(build):
    failures = []
    for path, line, passes in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            tree(tmp, path, line)
            result = run(tmp, build)
            if result.returncode != (0 if passes else 1):
                failures.append(f"{path} with {line}: exit {result.returncode}, expected "
                                f"{'0' if passes else '1'}\n{result.stdout}{result.stderr}")
            elif not passes and f"{path}:2:" not in result.stderr and "no target of the build" not in result.stderr:
                failures.append(f"{path} with {line}: the refusal does not name the line:\n{result.stderr}")
    return failures, len(CASES)


def table(links, complete=True):
    """A table of two libraries: a/ and b/, b linking links."""
    return {"complete": complete, "left_out": "" if complete else "the window (KELVO_GUI=OFF)",
            "targets": [{"name": "lib_a", "folder": "a", "compiles": True, "offers": ["a"], "links": []},
                        {"name": "lib_b", "folder": "b", "compiles": True, "offers": ["b"], "links": links}]}


def own_table_cases():
    """The check follows the table it is given, and refuses one it cannot read."""
    # (what, layers.json's text, expected exit, what stderr says)
    cases = [
        ("b links a", json.dumps(table(["lib_a"])), 0, ""),
        ("b links a only as a link of its own", json.dumps(table(["$<LINK_ONLY:lib_a>"])), 0, ""),
        ("b links nothing", json.dumps(table([])), 1, 'b/B.cpp:2: includes "a/A.h" of a/: b/ links nothing'),
        ("the table of a build without the window", json.dumps(table(["lib_a"], complete=False)), 2,
         "this build leaves out the window (KELVO_GUI=OFF)"),
        ("no table", None, 2, "no such file: configure a build first"),
        ("a table cut short", json.dumps(table(["lib_a"]))[:40], 2, "cannot be read"),
        ("no table in the file", "[]", 2, "holds no layer table"),
    ]
    failures = []
    for what, text, code, says in cases:
        with tempfile.TemporaryDirectory() as tmp:
            tree(tmp, "b/B.cpp", '#include "a/A.h"')
            (Path(tmp) / "a" / "A.h").parent.mkdir()
            (Path(tmp) / "a" / "A.h").write_text("// a header\n")
            build = Path(tmp) / "build" / "t"
            build.mkdir(parents=True)
            if text is not None:
                (build / "layers.json").write_text(text)
            # A test of a build that has no test targets (the packages'):
            # not judged.
            (Path(tmp) / "tests" / "b").mkdir(parents=True)
            (Path(tmp) / "tests" / "b" / "BTest.cpp").write_text('#include "b/B.h"\n#include <sqlite3.h>\n')
            result = run(tmp, build)
            if result.returncode != code or says not in result.stderr:
                failures.append(f"{what}: exit {result.returncode}, expected {code} saying {says!r}:\n"
                                f"{result.stdout}{result.stderr}")
    return failures, len(cases)


def docs_cases():
    """--docs refuses a document whose table is not the table's, and --write mends it."""
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        build = Path(tmp) / "build"
        build.mkdir()
        (build / "layers.json").write_text(json.dumps(table(["lib_a"])))
        doc = Path(tmp) / "doc.md"
        loader = SourceFileLoader("layer_check", str(CHECK))
        check = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
        loader.exec_module(check)
        begin, end = check.DOCS_BEGIN, check.DOCS_END
        doc.write_text(f"Before.\n\n{begin}\n| `b/` | links | `c` |\n{end}\n\nAfter.\n")
        stale = run(tmp, build, "--docs", str(doc))
        if stale.returncode != 1 or "is not the build's" not in stale.stderr:
            failures.append(f"a stale table: exit {stale.returncode}\n{stale.stderr}")
        written = run(tmp, build, "--docs", str(doc), "--write")
        text = doc.read_text()
        if (written.returncode != 0 or "| `b/` | `a` |" not in text or "| `c` |" in text
                or not text.startswith("Before.\n\n") or not text.endswith(f"{end}\n\nAfter.\n")):
            failures.append(f"the table written: exit {written.returncode}\n{text}")
        again = run(tmp, build, "--docs", str(doc))
        if again.returncode != 0:
            failures.append(f"the written table checked again: exit {again.returncode}\n{again.stderr}")
        doc.write_text("No markers.\n")
        unmarked = run(tmp, build, "--docs", str(doc))
        if unmarked.returncode != 2 or "no marker lines" not in unmarked.stderr:
            failures.append(f"a document without markers: exit {unmarked.returncode}\n{unmarked.stderr}")
    return failures, 4


def main():
    build = Path(sys.argv[1]).resolve()
    failures, ran = [], 0
    for cases in (lambda: build_cases(build), own_table_cases, docs_cases):
        found, count = cases()
        failures += found
        ran += count
    for failure in failures:
        print("FAIL:", failure)
    print(f"{ran - len(failures)} of {ran} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
