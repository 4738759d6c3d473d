#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Keeps a command-line tool's reference in step with the tool itself.

Runs the built program as a user would and checks:
  * --version prints "<program> <version>" on stdout and exits 0;
  * its man page is clean roff with the usual sections, and its OPTIONS
    section names exactly the options that the --help texts list;
  * its bash completion, loaded into bash, offers exactly the long options
    that each --help text lists, after the words that lead to that help.
"""
import argparse
import re
import shlex
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"]
OPTION = re.compile(r"(?<![\w-])--?[A-Za-z][\w-]*")
HELP_FLAGS = {"--help", "-h"}

failures = []


def fail(message):
    failures.append(message)


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


def help_entries(text):
    """The options of a help text's option list: lines that start with
    blanks and a dash; the option column ends at the first run of blanks."""
    found = set()
    for line in text.splitlines():
        if re.match(r"^\s+-", line):
            column = re.split(r"\s{2,}", line.strip())[0]
            found.update(OPTION.findall(column))
    return found


def man_entries(text):
    """The options named by the tags (.TP lines) of the OPTIONS section."""
    found, in_options, tag_next = set(), False, False
    for line in text.splitlines():
        if line.startswith(".SH"):
            in_options = line.split(None, 1)[1].strip('"') == "OPTIONS"
            continue
        if not in_options:
            continue
        if line.startswith(".TP"):
            tag_next = True
        elif tag_next and not line.startswith(".\\\""):
            tag_next = False
            plain = re.sub(r"\\f[BIRP]", " ", line.replace("\\-", "-"))
            found.update(OPTION.findall(plain))
    return found


def check_version(program, name, version):
    result = run([program, "--version"])
    expected = f"{name} {version}\n"
    if (result.returncode, result.stdout, result.stderr) != (0, expected, ""):
        fail(f"--version: wanted {expected!r} and exit 0, got {result.stdout!r}, "
             f"stderr {result.stderr!r}, exit {result.returncode}")


def check_man(man_path, help_options):
    text = open(man_path, encoding="utf-8").read()
    groff = run(["groff", "-man", "-ww", "-z", "-Tutf8", man_path])
    if groff.returncode != 0 or groff.stderr:
        fail(f"{man_path}: groff warns: {groff.stderr.strip()}")
    sections = [line.split(None, 1)[1].strip('"') for line in text.splitlines()
                if line.startswith(".SH ")]
    missing = [s for s in SECTIONS if s not in sections]
    if missing:
        fail(f"{man_path}: lacks the sections {missing}")
    named = man_entries(text)
    if named != help_options:
        fail(f"{man_path}: OPTIONS differs from --help: only in --help {sorted(help_options - named)}, "
             f"only in the man page {sorted(named - help_options)}")


def completions(completion_path, name, words):
    """What bash offers for the last of words (the program's name first)."""
    script = r'''
        [ -r /usr/share/bash-completion/bash_completion ] && . /usr/share/bash-completion/bash_completion >/dev/null 2>&1
        . "$1" || exit 3
        spec=$(complete -p "$2") || exit 4
        func=$(printf '%s\n' "$spec" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
        shift 2
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        "$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf '%s\n' "${COMPREPLY[@]}"
    '''
    result = run(["bash", "--norc", "--noprofile", "-c", script, "bash", completion_path, name, *words])
    if result.returncode != 0:
        fail(f"{completion_path}: bash could not complete {words}: exit {result.returncode} {result.stderr.strip()}")
        return set()
    return {word for word in result.stdout.split() if word}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--completion", required=True)
    parser.add_argument("--help-run", action="append", default=[],
                        help="arguments that show one help text, e.g. 'create --help'")
    args = parser.parse_args()
    help_runs = args.help_run or ["--help"]

    check_version(args.program, args.name, args.version)

    all_options = set()
    for run_args in help_runs:
        argv = shlex.split(run_args)
        result = run([args.program, *argv])
        if result.returncode != 0 or not result.stdout:
            fail(f"'{args.name} {run_args}' exited {result.returncode} with {len(result.stdout)} bytes of help")
            continue
        options = help_entries(result.stdout)
        if not options & HELP_FLAGS:
            fail(f"'{args.name} {run_args}' lists no options (not even --help)")
        all_options |= options
        before = [word for word in argv if word not in HELP_FLAGS]
        offered = completions(args.completion, args.name, [args.name, *before, "--"])
        listed = {option for option in options if option.startswith("--")}
        if offered != listed:
            fail(f"completion of '{args.name} {' '.join(before + ['--'])}' differs from "
                 f"'{args.name} {run_args}': only in --help {sorted(listed - offered)}, "
                 f"only offered {sorted(offered - listed)}")

    check_man(args.man, all_options)

    for message in failures:
        print(f"{args.name}: {message}")
    if not failures:
        print(f"{args.name}: --version, man page and completion agree with --help "
              f"({len(all_options)} options in {len(help_runs)} help texts)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
