#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""scripts/layer-check on small trees: each case one file with one include,
and whether the check lets it through. The real tree is checked by the test
layer_check itself."""
import subprocess
import sys
import tempfile
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "scripts" / "layer-check"

# (file, include line, passes)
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
    ("history/History.cpp", '#include "rollout/Rollout.h"', False),
    ("history/History.cpp", '#include "upload/RunEnding.h"', True),
    ("history/History.cpp", '#include "upload/UploadSequence.h"', False),
    ("fakedevice/FakeDevice.cpp", '#include "upload/Protocol.h"', True),
    ("tools/kelvo-upload/DeviceList.cpp", '#include "MyComponents/ipADDEdit/UIPAddrUtils.h"', False),
    ("tools/kelvo-upload/main.cpp", '#include "tools/ToolText.h"', True),
    ("tools/kelvo-upload/main.cpp", '#include "tools/kelvo-pkg/PkgCommands.h"', False),
    ("tools/kelvo-pkg/main.cpp", "#include <QFile>", False),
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


def run(root):
    return subprocess.run([sys.executable, str(CHECK), "--root", str(root)], capture_output=True, text=True)


def main():
    failures = []
    for path, line, passes in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            source = Path(tmp) / path
            source.parent.mkdir(parents=True)
            source.write_text(f"// a file\n{line}\n")
            # Build folders are no sources.
            (Path(tmp) / "build" / "x" / "upload").mkdir(parents=True)
            (Path(tmp) / "build" / "x" / "upload" / "Bad.cpp").write_text('#include "app/Unit1.h"\n')
            result = run(tmp)
            if (result.returncode == 0) != passes:
                failures.append(f"{path} with {line}: exit {result.returncode}, expected "
                                f"{'0' if passes else '1'}\n{result.stdout}{result.stderr}")
            elif not passes and f"{path}:2:" not in result.stderr and "no row" not in result.stderr:
                failures.append(f"{path} with {line}: the refusal does not name the line:\n{result.stderr}")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(CASES) - len(failures)} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
