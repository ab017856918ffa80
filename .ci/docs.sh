#!/usr/bin/env bash
# The documents hold together: every link of a Markdown file of the
# repository to a file of it leads to a file that is there, and every link
# to a heading (#anchor, as the Markdown renderer makes it of the heading's
# text) to a heading that is there. Links to other sites are not followed.
# Then the advice of docs/formatters.md: clang-format with its settings
# leaves the trace calls of the example as they are, and without them would
# re-wrap them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/packages.sh python3 git clang-format
git ls-files -z '*.md' | python3 -c '
import os, re, sys

def anchors(path):
    """The anchors of the headings of a Markdown file, outside code."""
    found, seen, fence = set(), {}, False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            fence = not fence
            continue
        m = None if fence else re.match(r"#{1,6} +(.*?) *#*$", line.rstrip("\n"))
        if m:
            text = re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", m.group(1))
            slug = re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            found.add(slug if n == 0 else "%s-%d" % (slug, n))
    return found

def links(path):
    """The links of a Markdown file, outside code, with their line numbers."""
    fence = False
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        if line.startswith("```"):
            fence = not fence
            continue
        if fence or line.startswith("    "):
            continue
        line = re.sub(r"`[^`]*`", "", line)
        for m in re.finditer(r"\]\(([^)\s]+)\)", line):
            yield number, m.group(1)

files = [f for f in sys.stdin.read().split("\0") if f]
bad = 0
for path in files:
    for number, target in links(path):
        if re.match(r"[a-z]+:", target):
            continue
        name, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        if not os.path.exists(dest):
            print("%s:%d: %s: no such file" % (path, number, target))
            bad += 1
        elif anchor and (not dest.endswith(".md") or anchor not in anchors(dest)):
            print("%s:%d: %s: no such heading" % (path, number, target))
            bad += 1
print("docs: %d Markdown files, %s" % (len(files), "%d broken links" % bad if bad else "every link leads somewhere"))
sys.exit(1 if bad else 0)
'

formatters=docs/formatters
clang-format --style="file:$formatters/.clang-format" "$formatters/example.c" | diff -u "$formatters/example.c" - ||
  { echo "docs: clang-format with $formatters/.clang-format changes the trace calls of the example" >&2; exit 1; }
! clang-format --style="{BasedOnStyle: LLVM, IndentWidth: 4, ColumnLimit: 80}" "$formatters/example.c" |
  cmp -s - "$formatters/example.c" ||
  { echo "docs: the example of $formatters has no trace call that clang-format would re-wrap" >&2; exit 1; }
echo "docs: clang-format leaves the trace calls of $formatters/example.c alone"
