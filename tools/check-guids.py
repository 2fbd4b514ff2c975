#!/usr/bin/env python3
"""Fails when one GUID value is defined in two places of the tree's code.

A class, interface, media type or parameter identifier is written out once, in the ids header of
the module that owns it; every other place includes that header. Two definitions of one value
drift apart (one edited, the other not) or give one object two names.

What counts as a definition, in code files (comments skipped):
- DEFINE_GUID(name, l, w1, w2, b1, ..., b8);
- a brace initialiser of a GUID's shape, {l, w1, w2, {b1, ..., b8}}, named or not;
- FourCCGuid(code) or FourCCGuid('a', 'b', 'c', 'd') with constant arguments (the media subtypes
  of FOURCC and WAVE_FORMAT codes, defined once in the media framework's uuids.h);
- a string literal that is nothing but a GUID's text, braced or bare ("{XXXXXXXX-...}"), in code
  that is not a test. Tests compare against such texts to pin the values stored files hold; a GUID
  inside a longer text (an XML profile, a window class name) is data, not a definition.

Files that are not code (registry files written by tools, stored settings, documents) are data and
are not read. A definition on or just under a line saying `guid-check: same id` is skipped: a test
that states one value in two forms on purpose (a round trip of the text form) says so there.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

CODE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc", ".ipp", ".mm")
TEST_DIRS = ("tests", "fuzz", "testing")
SKIP_TOP = ("build",)
MARK = "guid-check: same id"

NUM = r"(0[xX][0-9A-Fa-f]+|\d+)[uUlL]*"
CHR = r"'(\\?.)'"
DEFINE_RE = re.compile(r"\bDEFINE_GUID\s*\(\s*([A-Za-z_]\w*)\s*" + r"\s*,\s*".join([""] + [NUM] * 11) + r"\s*\)")
BRACE_RE = re.compile(r"\{\s*" + NUM + r"\s*,\s*" + NUM + r"\s*,\s*" + NUM + r"\s*,\s*\{\s*"
                      + r"\s*,\s*".join([NUM] * 8) + r"\s*,?\s*\}\s*\}")
FOURCC_NUM_RE = re.compile(r"\bFourCCGuid\s*\(\s*" + NUM + r"\s*\)")
FOURCC_CHR_RE = re.compile(r"\bFourCCGuid\s*\(\s*(?:MAKEFOURCC\s*\(\s*)?" + r"\s*,\s*".join([CHR] * 4) + r"\s*\)")
HEX = "[0-9A-Fa-f]"
TEXT = rf"({HEX}{{8}})-({HEX}{{4}})-({HEX}{{4}})-({HEX}{{4}})-({HEX}{{12}})"
STRING_RE = re.compile(r'(?:\b(?:u8|u|U|L))?"(\{' + TEXT + r'\}|' + TEXT + r')"')
NAME_RE = re.compile(r"([A-Za-z_]\w*)\s*(?:\[\s*\])?\s*(?:=|\{)\s*(?:[A-Za-z_][\w:]*\s*\(\s*)?$")
FOURCC_BASE = (0x0000, 0x0010, (0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71))


def list_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
                             check=True, capture_output=True).stdout.decode()
        files = [f for f in out.split("\0") if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for d, subdirs, names in os.walk(root):
            rel = os.path.relpath(d, root)
            subdirs[:] = [s for s in subdirs if not s.startswith(".") and not (rel == "." and s.startswith("build"))]
            files += [os.path.normpath(os.path.join(rel, n)) for n in names]
    return sorted(f for f in files if f.endswith(CODE_EXT) and not f.startswith(".")
                  and f.split("/")[0] not in SKIP_TOP and os.path.exists(os.path.join(root, f)))


def is_test(path):
    return any(part in TEST_DIRS for part in path.split("/")[:-1])


def strip_comments(text):
    """The text with comments blanked (line breaks kept) and string literals left as they are."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' and not re.search(r"\bR$", text[max(0, i - 3):i]):
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif c == '"':
            # A raw string R"d(...)d": copied whole, its contents are data.
            m = re.match(r'"([^(\s]*)\(', text[i:])
            end = text.find(")" + (m.group(1) if m else "") + '"', i)
            j = n if end < 0 else end + len(m.group(1) if m else "") + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "'":
            m = re.match(r"'(\\.[^']*|[^'\\\n])'", text[i:])
            j = i + (m.end() if m else 1)
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def number(s):
    return int(s, 16) if s.lower().startswith("0x") else int(s)


def char(s):
    return ord(s[-1]) if not s.startswith("\\") else {"0": 0, "n": 10, "t": 9}.get(s[1], ord(s[1]))


def text_of(v):
    l, w1, w2, b = v
    return "{%08X-%04X-%04X-%02X%02X-%s}" % (l, w1, w2, b[0], b[1], "".join("%02X" % x for x in b[2:]))


def valid(v):
    l, w1, w2, b = v
    return l <= 0xFFFFFFFF and w1 <= 0xFFFF and w2 <= 0xFFFF and all(x <= 0xFF for x in b)


def name_before(text, pos):
    line_start = text.rfind("\n", 0, pos) + 1
    m = NAME_RE.search(text[line_start:pos])
    if not m:
        prev = text.rfind("\n", 0, max(0, line_start - 1)) + 1
        m = NAME_RE.search(text[prev:pos].replace("\n", " "))
    return m.group(1) if m and m.group(1) not in ("return", "GUID", "CLSID", "IID") else None


def definitions(rel, text):
    """[(value, line, name)] of the GUIDs the file defines."""
    code = strip_comments(text)
    lines = text.split("\n")
    found = []

    def add(v, pos, name):
        line = code.count("\n", 0, pos) + 1
        if valid(v) and MARK not in lines[line - 1] and (line < 2 or MARK not in lines[line - 2]):
            found.append((v, line, name))

    for m in DEFINE_RE.finditer(code):
        g = [number(x) for x in m.groups()[1:]]
        add((g[0], g[1], g[2], tuple(g[3:])), m.start(), m.group(1))
    for m in BRACE_RE.finditer(code):
        g = [number(x) for x in m.groups()]
        add((g[0], g[1], g[2], tuple(g[3:])), m.start(), name_before(code, m.start()))
    for m in FOURCC_NUM_RE.finditer(code):
        add((number(m.group(1)),) + FOURCC_BASE, m.start(), name_before(code, m.start()))
    for m in FOURCC_CHR_RE.finditer(code):
        a, b, c, d = (char(x) for x in m.groups())
        add((a | b << 8 | c << 16 | d << 24,) + FOURCC_BASE, m.start(), name_before(code, m.start()))
    if not is_test(rel):
        for m in STRING_RE.finditer(code):
            parts = [p for p in m.groups()[1:] if p]
            tail = parts[3] + parts[4]
            v = (int(parts[0], 16), int(parts[1], 16), int(parts[2], 16),
                 tuple(int(tail[i:i + 2], 16) for i in range(0, 16, 2)))
            add(v, m.start(), name_before(code, m.start()))
    return found


def scan(root):
    places = {}
    for rel in list_files(root):
        try:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
                text = fh.read()
        except OSError:
            continue
        for v, line, name in definitions(rel, text):
            places.setdefault(v, []).append((rel, line, name))
    return places


def duplicates(places):
    errors = []
    for v, where in sorted(places.items(), key=lambda kv: kv[1][0]):
        if len(where) < 2:
            continue
        said = ", ".join(f"{f}:{line}" + (f" ({name})" if name else "") for f, line, name in where)
        errors.append(f"{text_of(v)} is defined {len(where)} times: {said}; define it once in the owning "
                      f"module's ids header and include that")
    return errors


def self_test(source):
    """Plants duplicates of every form in a small tree and in a copy of this one."""
    ok = True
    with tempfile.TemporaryDirectory() as root:
        files = {
            "a/include/a/ids.h": "#pragma once\n"
                                 "DEFINE_GUID(CLSID_A, 0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88,\n"
                                 "            0x99, 0xAA, 0xBB);\n"
                                 "inline constexpr GUID kSub = FourCCGuid('H', '2', '6', '4');\n"
                                 "inline constexpr GUID kOwn = {0xABCDEF01, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};\n",
            "b/src/b.cpp": "// {11111111-2222-3333-4455-66778899AABB} only in a comment\n"
                           "/* DEFINE_GUID(CLSID_Old, 0xABCDEF01, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8); */\n"
                           "const CLSID kAgain = {0x11111111, 0x2222, 0x3333,\n"
                           "                      {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};\n"
                           "bool h(const GUID& g) { return g == FourCCGuid(MAKEFOURCC('H', '2', '6', '4')); }\n"
                           "const char* kXml = \"<t id=\\\"{ABCDEF01-0001-0002-0102-030405060708}\\\"/>\";\n",
            "c/src/c.cpp": "const GUID kText = G(\"abcdef01-0001-0002-0102-030405060708\");\n"
                           "const GUID kSubtype = FourCCGuid(0x34363248u);\n",
            "c/tests/c_test.cpp": "EXPECT_EQ(\"{11111111-2222-3333-4455-66778899AABB}\", text);\n"
                                  "const GUID kFresh = {0x5, 6, 7, {8, 9, 10, 11, 12, 13, 14, 15}};\n"
                                  "const GUID kRound = {0x5, 6, 7, {8, 9, 10, 11, 12, 13, 14, 15}};  // " + MARK + "\n"
                                  "// " + MARK + "\n"
                                  "const GUID kNext = {0x5, 6, 7, {8, 9, 10, 11, 12, 13, 14, 15}};\n",
        }
        for rel, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as fh:
                fh.write(text)
        errors = duplicates(scan(root))
        expected = ["{11111111-2222-3333-4455-66778899AABB} is defined 2 times: a/include/a/ids.h:2 (CLSID_A), "
                    "b/src/b.cpp:3 (kAgain)",
                    "{34363248-0000-0010-8000-00AA00389B71} is defined 3 times: a/include/a/ids.h:4 (kSub), "
                    "b/src/b.cpp:5, c/src/c.cpp:2 (kSubtype)",
                    "{ABCDEF01-0001-0002-0102-030405060708} is defined 2 times: a/include/a/ids.h:5 (kOwn), "
                    "c/src/c.cpp:1 (kText)"]
        ok &= report("small tree", expected, errors)
    # The tree itself with one of its own values defined again in a new file.
    places = scan(source)
    before = duplicates(places)
    single = next(((v, w[0]) for v, w in sorted(places.items(), key=lambda kv: kv[1][0])
                   if len(w) == 1 and not is_test(w[0][0])), None)
    if single is None:
        print("check-guids self-test (tree copy): the tree defines no GUID", file=sys.stderr)
        return 1
    v, (f, line, name) = single
    l, w1, w2, b = v
    planted = ("DEFINE_GUID(CLSID_Planted, 0x%08X, 0x%04X, 0x%04X, %s);\n"
               % (l, w1, w2, ", ".join("0x%02X" % x for x in b)))
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "planted/src"))
        with open(os.path.join(root, "planted/src/planted.cpp"), "w") as fh:
            fh.write(planted)
        places.setdefault(v, []).extend((rel, ln, nm) for rel, ln, nm in
                                        (("planted/src/planted.cpp", *d[1:]) for d in definitions(
                                            "planted/src/planted.cpp", planted)))
    after = duplicates(places)
    new = [e for e in after if e not in before]
    print(f"check-guids self-test (tree copy): planted {text_of(v)} of {f}:{line} again")
    ok &= report("tree copy", [f"{text_of(v)} is defined 2 times: {f}:{line}"
                               + (f" ({name})" if name else "") + ", planted/src/planted.cpp:1 (CLSID_Planted)"],
                 new)
    return 0 if ok else 1


def report(what, expected, errors):
    missing = [e for e in expected if not any(e in x for x in errors)]
    extra = [x for x in errors if not any(e in x for e in expected)]
    for x in missing:
        print(f"check-guids self-test ({what}): not found: {x}", file=sys.stderr)
    for x in extra:
        print(f"check-guids self-test ({what}): unexpected: {x}", file=sys.stderr)
    print(f"check-guids self-test ({what}): {len(expected) - len(missing)} of {len(expected)} duplicates found, "
          f"{len(extra)} false")
    return not missing and not extra


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--self-test", action="store_true", help="plant duplicates and check that they are found")
    ns = ap.parse_args()
    root = os.path.normpath(ns.root)
    if ns.self_test:
        return self_test(root)
    places = scan(root)
    errors = duplicates(places)
    for e in errors:
        print("check-guids: " + e, file=sys.stderr)
    print(f"check-guids: {len(places)} GUID values, {len(errors)} defined more than once")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
