#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The build holds the layers: a file compiled as a library's own source,
with that library's very compile command (compile_commands.json), finds the
headers of what the library links and no other header of ours.

  include_folders_test.py BUILD_DIR
"""
import json
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

# (a source of the library, an include, found)
CASES = [
    ("upload/Protocol.cpp", "platform/posix/SysUtils.h", True),
    ("upload/Protocol.cpp", "app/Unit1.h", False),
    ("upload/Protocol.cpp", "history/History.h", False),
    ("upload/Protocol.cpp", "MyComponents/ipADDEdit/UIPAddrUtils.h", False),
    ("history/History.cpp", "upload/Protocol.h", False),
    ("history/History.cpp", "upload/RunEnding.h", True),
    ("rollout/Rollout.cpp", "history/History.h", True),
    ("rollout/Rollout.cpp", "upload/Protocol.h", False),
    ("fakedevice/FakeDevice.cpp", "upload/Protocol.h", True),
    ("fakedevice/FakeDevice.cpp", "history/History.h", False),
    ("platform/posix/Sockets.cpp", "upload/Protocol.h", False),
    ("tools/kelvo-upload/DeviceList.cpp", "rollout/Rollout.h", True),
    ("tools/kelvo-upload/DeviceList.cpp", "tools/common/ToolText.h", True),
    ("tools/kelvo-upload/DeviceList.cpp", "MyComponents/ipADDEdit/UIPAddrUtils.h", False),
    ("tools/kelvo-upload/DeviceList.cpp", "tools/kelvo-pkg/PkgCommands.h", False),
    ("tools/kelvo-pkg/PkgCommands.cpp", "history/History.h", False),
    ("tools/kelvo-devsim/DevSimOptions.cpp", "history/History.h", False),
    ("app/Unit1.cpp", "MyComponents/ipADDEdit/UEditIPAddr.h", True),
    ("app/Unit1.cpp", "tools/kelvo-upload/DeviceList.h", False),
    ("app/Unit1.cpp", "history/History.h", False),
]


def main():
    build = Path(sys.argv[1]).resolve()
    commands = {Path(e["file"]).resolve(): e for e in json.loads((build / "compile_commands.json").read_text())}
    root = Path(__file__).resolve().parents[2]
    failures, ran = [], 0
    with tempfile.TemporaryDirectory() as tmp:
        probe, obj = Path(tmp) / "probe.cpp", Path(tmp) / "probe.o"
        for source, include, found in CASES:
            entry = commands.get((root / source).resolve())
            if entry is None:
                continue  # a library this build leaves out (the window without KELVO_GUI)
            args = [a for a in shlex.split(entry["command"]) if Path(a).name != "ccache"]
            args[args.index("-o") + 1] = str(obj)
            args[args.index("-c") + 1] = str(probe)
            probe.write_text(f'#include "{include}"\n')
            result = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
            ran += 1
            if (result.returncode == 0) != found:
                failures.append(f"{source} including {include}: {'not ' if found else ''}found\n{result.stderr}")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{ran - len(failures)} of {ran} includes found or refused as the layers say")
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
