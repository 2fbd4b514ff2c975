#!/usr/bin/env python3
"""Lists the files of more than 1,000 lines and the functions of more than 150: the places to split
first. A report, not a check: it always exits 0.

Functions are found the simple way: outside any other body (namespaces aside), a line that names a
call and opens a brace begins one, and it ends where its brace closes; literals and comments are
skipped, and member functions defined inside a class body are not counted."""

import os
import re
import subprocess
import sys

FILE_LIMIT, FUNC_LIMIT = 1000, 150
EXT = (".cpp", ".cc", ".c", ".h", ".hpp")
START = re.compile(r"^(?:[A-Za-z_~][\w:<>,*&\s~\[\]]*?)\b([A-Za-z_~][\w:~]*)\s*\([^;]*$")
SKIP = re.compile(r"^(?:namespace|class|struct|union|enum|extern|if|for|while|switch|return|static_assert|#)\b")


def strip(line, in_comment):
    out, i = [], 0
    while i < len(line):
        if in_comment:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i, in_comment = end + 2, False
            continue
        c = line[i]
        if line.startswith("//", i):
            break
        if line.startswith("/*", i):
            in_comment, i = True, i + 2
            continue
        if c in "\"'":
            j = i + 1
            while j < len(line) and line[j] != c:
                j += 2 if line[j] == "\\" else 1
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out), in_comment


def functions(lines):
    """(name, first line, last line) of each function defined outside any other body."""
    found, stack, in_comment, start, pending = [], [], False, None, None
    for n, raw in enumerate(lines, 1):
        text, in_comment = strip(raw, in_comment)
        at_top = all(k == "ns" for k in stack)
        if at_top and start is None:
            m = START.match(text.strip())
            if m and not SKIP.match(text.strip()):
                pending = (n, m.group(1))
        namespace = re.match(r"^\s*(?:namespace\b|extern\s*$)", text) is not None
        for c in text:
            if c == "{":
                if all(k == "ns" for k in stack) and namespace:
                    stack.append("ns")
                elif all(k == "ns" for k in stack) and pending and start is None:
                    start = pending
                    pending = None
                    stack.append("fn")
                else:
                    stack.append("code")
            elif c == "}" and stack:
                kind = stack.pop()
                if kind == "fn" and start is not None:
                    found.append((start[1], start[0], n))
                    start = None
        if at_top and start is None and text.strip().endswith(";"):
            pending = None
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    files = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True).stdout.split()
    big, long_funcs = [], []
    for f in files:
        if not f.endswith(EXT):
            continue
        try:
            with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                lines = fh.read().split("\n")
        except OSError:
            continue
        if len(lines) > FILE_LIMIT:
            big.append((len(lines), f))
        for name, a, b in functions(lines):
            if b - a + 1 > FUNC_LIMIT:
                long_funcs.append((b - a + 1, f, a, name))
    print(f"Files over {FILE_LIMIT} lines: {len(big)}")
    for n, f in sorted(big, reverse=True):
        print(f"  {n:5d}  {f}")
    print(f"Functions over {FUNC_LIMIT} lines: {len(long_funcs)}")
    for n, f, a, name in sorted(long_funcs, reverse=True):
        print(f"  {n:5d}  {f}:{a}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
