#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Every link to a heading in the README and the docs, "[text](#anchor)" or
"[text](docs/file.md#anchor)", leads to a heading that is there, named as
GitHub names its headings' anchors."""
import os
import re
import sys

LINK = re.compile(r"\]\(([^()\s]*?)#([^()\s]+)\)")


def anchors(path):
    """The anchors of a Markdown file's headings: lower case, punctuation
    but hyphens and underscores dropped, blanks made hyphens; a repeated
    one gets -1, -2, ..."""
    found, seen, fenced = set(), {}, False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            fenced = not fenced
        match = None if fenced else re.match(r"^#{1,6} (.*?)\s*$", line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(1).lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def main(root):
    pages = [os.path.join(root, "README.md")] + sorted(
        os.path.join(root, "docs", name) for name in os.listdir(os.path.join(root, "docs")) if name.endswith(".md"))
    broken = []
    for page in pages:
        for number, line in enumerate(open(page, encoding="utf-8"), 1):
            for target, anchor in LINK.findall(line):
                goal = os.path.normpath(os.path.join(os.path.dirname(page), target)) if target else page
                if not os.path.isfile(goal) or anchor not in anchors(goal):
                    broken.append(f"{os.path.relpath(page, root)}:{number}: no heading for '{target}#{anchor}'")
    print("\n".join(broken) or f"every link to a heading leads to one ({len(pages)} pages)")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
