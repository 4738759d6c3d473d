#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Keeps a command-line tool's reference in step with the tool itself.

Runs the built program as a user would and checks:
  * --version prints "<program> <version>", then the copyright, the licence
    and the no-warranty lines, on stdout and exits 0;
  * an unknown option is told the same way by every tool, with exit status 2;
  * its first --help text ends with where to report bugs and fits a screen;
  * its man page is clean roff with the usual sections, and its OPTIONS
    section names exactly the options that the --help texts list; its title
    line carries the date and "Kelvo Loader <version>" as every page's does,
    and SEE ALSO names every other page of its folder (without --program,
    only the man page is checked: the loader's);
  * its bash completion, loaded into bash, offers exactly the long options
    that each --help text lists, after the words that lead to that help,
    and exactly the values that a help entry such as "--format=table|json"
    names, after that option.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "REPORTING BUGS", "AUTHOR",
            "COPYRIGHT", "SEE ALSO"]
VERSION_TAIL = [
    "Copyright (C) {year} The Kelvo Loader developers",
    "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.",
    "This is free software: you are free to change and redistribute it.",
    "There is NO WARRANTY, to the extent permitted by law.",
]
BUG_LINE = re.compile(r"^Report bugs to <[^@\s>]+@[^@\s>]+>\.$", re.M)
HELP_LINES = 50  # a help text that fits one terminal screen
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


def help_choices(text):
    """The options of a help text's option list that name their values,
    "--format=table|json": {"--format": {"table", "json"}}."""
    found = {}
    for line in text.splitlines():
        if re.match(r"^\s+-", line):
            column = re.split(r"\s{2,}", line.strip())[0]
            for option, values in re.findall(r"(--[A-Za-z][\w-]*)=([\w-]+(?:\|[\w-]+)+)", column):
                found[option] = set(values.split("|"))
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


def check_version(program, name, version, year):
    result = run([program, "--version"])
    expected = "\n".join([f"{name} {version}"] + VERSION_TAIL).format(year=year) + "\n"
    if (result.returncode, result.stdout, result.stderr) != (0, expected, ""):
        fail(f"--version: wanted {expected!r} and exit 0, got {result.stdout!r}, "
             f"stderr {result.stderr!r}, exit {result.returncode}")


def check_unknown_option(program, name):
    result = run([program, "--bogus"])
    expected = f"{name}: unknown option '--bogus'\nTry '{name} --help'.\n"
    if (result.returncode, result.stdout, result.stderr) != (2, "", expected):
        fail(f"--bogus: wanted {expected!r} on stderr and exit 2, got {result.stderr!r}, "
             f"stdout {result.stdout!r}, exit {result.returncode}")


def check_help_text(run_args, text):
    if not BUG_LINE.search(text):
        fail(f"'{run_args}' does not say where to report bugs ('Report bugs to <ADDRESS>.')")
    if len(text.splitlines()) > HELP_LINES:
        fail(f"'{run_args}' is {len(text.splitlines())} lines long, more than a screen ({HELP_LINES}); "
             "details belong in the man page")


def check_man_page(man_path, name, version, date):
    """What every page has alike, the loader's too: clean roff, the
    sections, the release's title line, SEE ALSO naming the other pages."""
    text = open(man_path, encoding="utf-8").read()
    groff = run(["groff", "-man", "-ww", "-z", "-Tutf8", man_path])
    if groff.returncode != 0 or groff.stderr:
        fail(f"{man_path}: groff warns: {groff.stderr.strip()}")
    sections = [line.split(None, 1)[1].strip('"') for line in text.splitlines() if line.startswith(".SH ")]
    missing = [s for s in SECTIONS if s not in sections]
    if missing:
        fail(f"{man_path}: lacks the sections {missing}")
    title = next((line for line in text.splitlines() if line.startswith(".TH ")), "")
    wanted = f'.TH {name.upper()} 1 "{date}" "Kelvo Loader {version}" "User Commands"'
    if title != wanted:
        fail(f"{man_path}: title line {title!r}, wanted {wanted!r}")
    see_also = text.split(".SH SEE ALSO", 1)[1] if ".SH SEE ALSO" in text else ""
    folder = os.path.dirname(os.path.abspath(man_path))
    others = sorted(page[:-2] for page in os.listdir(folder) if page.endswith(".1") and page[:-2] != name)
    unnamed = [page for page in others if f".BR {page.replace('-', chr(92) + '-')} (1)" not in see_also]
    if unnamed:
        fail(f"{man_path}: SEE ALSO does not name {unnamed}")


def section(text, start, end):
    """The part of text after the line start, up to the next line that
    begins with end."""
    lines, inside, out = text.splitlines(), False, []
    for line in lines:
        if inside and line.startswith(end):
            break
        if inside:
            out.append(line)
        inside = inside or line.strip() == start
    return "\n".join(out)


def check_shows(man_path, readme_path, shows):
    """Every box the program can show is explained where a user looks first."""
    if not shows:
        return
    man = section(open(man_path, encoding="utf-8").read(), '.SH "WHAT YOU WILL SEE"', ".SH ")
    man = re.sub(r"\s+", " ", man.replace("\\-", "-").replace("\\(aq", "'"))
    places = [(man_path, man)]
    if readme_path:
        readme = section(open(readme_path, encoding="utf-8").read(), "### What you will see", "#")
        places.append((readme_path, re.sub(r"\s+", " ", readme)))
    for path, text in places:
        missing = [shown for shown in shows if shown not in text]
        if missing:
            fail(f"{path}: 'What you will see' does not quote {missing}")


def check_man(man_path, help_options):
    text = open(man_path, encoding="utf-8").read()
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
    parser.add_argument("--program", help="left out for a program without options: only its man page")
    parser.add_argument("--name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--date", required=True, help="the release date, YYYY-MM-DD")
    parser.add_argument("--man", required=True)
    parser.add_argument("--completion")
    parser.add_argument("--shows", action="append", default=[],
                        help="a text the program shows, which the page's WHAT YOU WILL SEE quotes")
    parser.add_argument("--readme", help="a README whose 'What you will see' quotes the --shows texts too")
    parser.add_argument("--help-run", action="append", default=[],
                        help="arguments that show one help text, e.g. 'create --help'")
    args = parser.parse_args()
    help_runs = args.help_run or ["--help"]

    check_man_page(args.man, args.name, args.version, args.date)
    check_shows(args.man, args.readme, args.shows)
    if not args.program:
        for message in failures:
            print(f"{args.name}: {message}")
        if not failures:
            print(f"{args.name}: the man page has every section, the release's title line and SEE ALSO")
        return 1 if failures else 0

    check_version(args.program, args.name, args.version, args.date[:4])
    check_unknown_option(args.program, args.name)

    all_options = set()
    for run_args in help_runs:
        argv = shlex.split(run_args)
        result = run([args.program, *argv])
        if result.returncode != 0 or not result.stdout:
            fail(f"'{args.name} {run_args}' exited {result.returncode} with {len(result.stdout)} bytes of help")
            continue
        if run_args == help_runs[0]:
            check_help_text(run_args, result.stdout)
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
        for option, values in help_choices(result.stdout).items():
            offered = completions(args.completion, args.name, [args.name, *before, option, ""])
            if offered != values:
                fail(f"completion after '{args.name} {' '.join(before + [option])}' offers {sorted(offered)}, "
                     f"'{args.name} {run_args}' names {sorted(values)}")

    check_man(args.man, all_options)

    for message in failures:
        print(f"{args.name}: {message}")
    if not failures:
        print(f"{args.name}: --version, man page and completion agree with --help "
              f"({len(all_options)} options in {len(help_runs)} help texts)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
