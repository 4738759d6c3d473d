#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""scripts/readme-outputs on small READMEs: a stale output is found and
written anew, one that differs only in what varies is kept, the terminal's
redraws are read as a terminal shows them, a passphrase prompt is answered,
each block has a network of its own, and what the check cannot read is
refused."""
import os
import subprocess
import sys
import tempfile

SOURCE, BUILD = sys.argv[1], sys.argv[2]
SCRIPT = os.path.join(SOURCE, "scripts", "readme-outputs")

# Redrawn in place as kelvo-upload's live lines are; a time and a folder
# that differ each run; a prompt without echo; the block's own network and
# host name.
COMMANDS = r"""
    printf 'queued  0/3\nqueued  0/3\n'
    printf '\033[2A\r\033[2Kdone  3/3\n\r\033[2Kdone  3/3\n'
    date -u +%Y-%m-%dT%H:%M:%S.%3NZ
    mktemp -d
    read -rs -p 'Passphrase: ' typed; echo; echo "typed ${#typed} characters"
    ip -o link | cut -d: -f2 | tr -d ' '
    hostname
"""
PRINTED = """\
    done  3/3
    done  3/3
    2026-12-15T15:52:33.867Z
    /tmp/tmp.Xy12ab34Cd
    Passphrase:
    typed 11 characters
    lo
    demo
"""


def readme(commands, shown):
    return (f"# Example\n\n<!-- readme-run: demo -->\n\n{commands.strip(chr(10))}\n\nprints\n\n"
            f"<!-- readme-output: demo -->\n\n{shown}\nThe end.\n")


def run(path, *options):
    return subprocess.run([sys.executable, SCRIPT, "--build", BUILD, "--readme", path, *options],
                          capture_output=True, text=True, timeout=240)


failures = []


def expect(condition, what, result=None):
    if not condition:
        failures.append(what + (f"\n  stdout: {result.stdout}\n  stderr: {result.stderr}" if result else ""))


with tempfile.TemporaryDirectory() as scratch:
    path = os.path.join(scratch, "README.md")

    # What it prints, shown with other times and folders: the check passes,
    # and writing changes nothing.
    text = readme(COMMANDS, PRINTED)
    open(path, "w").write(text)
    result = run(path, "--check")
    expect(result.returncode == 0, "a README that shows what its block prints failed the check", result)
    result = run(path)
    expect(result.returncode == 0 and open(path).read() == text,
           "writing changed an output that differs only in its times and folders", result)

    # A stale output: the check fails naming the block and the line; writing
    # mends it, and the check then passes.
    stale = PRINTED.replace("typed 11", "typed 12").replace("    demo\n", "")
    open(path, "w").write(readme(COMMANDS, stale))
    result = run(path, "--check")
    expect(result.returncode == 1 and "'demo'" in result.stdout and "+typed 11 characters" in result.stdout
           and "+demo" in result.stdout, "a stale output passed the check, or was not shown", result)
    result = run(path)
    written = open(path).read()
    expect(result.returncode == 0 and "    typed 11 characters\n    lo\n    demo\n\nThe end.\n" in written,
           f"writing did not mend the stale output:\n{written}", result)
    expect(run(path, "--check").returncode == 0, "the output written fails its own check")

    # What the check cannot decide is refused, never passed.
    refused = [
        (readme("    printf 'a\\033[5Cb\\n'", "    a     b\n"), "terminal sequence"),
        (readme(COMMANDS, PRINTED).replace("<!-- readme-output: demo -->", "<!-- readme-output: other -->"),
         "without their output"),
        ("# No examples\n", "no block is marked"),
        (readme(COMMANDS, PRINTED).replace("demo -->\n\n    done", "demo -->\ndone"), "is not followed by"),
    ]
    for text, message in refused:
        open(path, "w").write(text)
        result = run(path, "--check")
        expect(result.returncode == 1 and message in result.stderr, f"not refused with '{message}'", result)

for failure in failures:
    print(failure)
print(f"{len(failures)} failures" if failures else "readme-outputs: every case as expected")
sys.exit(1 if failures else 0)
