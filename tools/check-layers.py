#!/usr/bin/env python3
"""Checks the folder layering of the tree.

A component is every top-level folder and every folder with a CMakeLists.txt (folders named
tests or fuzz belong to the component above them). Each component has a README.md with a line

    Depends on: `platform/com`, `platform/win32`, Qt 6 Widgets

naming, in backticks, the component folders its code may include and link; other words on the
line (outside libraries) are not checked. What a dependency may use may be used too. Code under
tests/ or fuzz/ and test targets may also use what a "Tests also use:" line names, and tests/support.

Each README also has a line "Layer: N (name)" with the folder's rank in LAYERS, or "Layer: none"
for a folder that only groups others and has no code of its own. Code may use its own layer and
the layers below, never a higher one; so may its tests (a check that needs a higher layer lives
with the tests of that layer).

Fails when
- a component has no README.md or no "Depends on:" line, or names a folder that is no component;
- a README has no valid "Layer:" line, or its "Depends on:" or "Tests also use:" names a folder of
  a higher layer;
- an #include or a CMake edge (a link, a source, an include folder) goes up a layer, tests' and fuzz
  targets' too;
- an #include resolves to a file of a component that is not allowed;
- a CMake target links, compiles sources of, or adds include folders of a component that is not
  allowed;
- code that is not a test (below the tools and benchmarks) includes or links code under tests/,
  fuzz/ or testing/;
- code includes a file of another component by a relative path;
- code declares by hand (extern) a function that another component defines, instead of including
  the header that component publishes;
- a README's "Depends on:" names a folder its code never includes, links, compiles or runs, or its
  "Tests also use:" one its tests never use;
- test code sleeps inside a loop: a wait polls through suite_test::eventually (or waits on a signal),
  and only tests/support's wait.h, which holds eventually, may sleep in a loop;
- a header under a component's include/ folder does not compile on its own (needs
  --compile-commands: the build's compile_commands.json gives each component's flags);
- code that is not a test releases an interface by hand (`->Release()` or `.Release()`) outside
  the folders that implement reference counting (RELEASE_FOLDERS) and the bodies of Release,
  NonDelegatingRelease and ReleaseBuffer themselves: owned interfaces live in ComPtr, and a
  reference held in a record (a media type's pUnk, PIN_INFO) is adopted with ComPtr::Attach.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

# The layers, lowest first; docs/ARCHITECTURE.md describes them.
LAYERS = {
    0: "build support",
    1: "platform",
    2: "shared libraries",
    3: "engines",
    4: "settings modules",
    5: "filters",
    6: "programs",
    7: "tools and benchmarks",
}
CODE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc", ".ipp", ".mm")
TEST_DIRS = ("tests", "fuzz", "testing")
SKIP_TOP = ("build",)


def list_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
                             check=True, capture_output=True).stdout.decode()
        files = [f for f in out.split("\0") if f]
        return sorted(f for f in files if os.path.exists(os.path.join(root, f)))
    except (OSError, subprocess.CalledProcessError):
        files = []
        for d, subdirs, names in os.walk(root):
            rel = os.path.relpath(d, root)
            subdirs[:] = [s for s in subdirs if not s.startswith(".") and not (rel == "." and s.startswith("build"))]
            for n in names:
                files.append(os.path.normpath(os.path.join(rel, n)))
        return sorted(files)


def in_test_dir(path):
    return any(part in TEST_DIRS for part in path.split("/")[:-1])


class Tree:
    def __init__(self, root):
        self.root = root
        self.files = [f for f in list_files(root) if not f.startswith(".") and f.split("/")[0] not in SKIP_TOP]
        self.file_set = set(self.files)
        comps = set()
        for f in self.files:
            parts = f.split("/")
            if len(parts) > 1:
                comps.add(parts[0])
            if parts[-1] == "CMakeLists.txt" and len(parts) > 1:
                d = "/".join(parts[:-1])
                if not in_test_dir("/".join(parts[1:])) and parts[-2] not in TEST_DIRS:
                    comps.add(d)
        self.components = sorted(comps)
        self.by_basename = {}
        for f in self.files:
            self.by_basename.setdefault(os.path.basename(f), []).append(f)

    def component_of(self, path):
        best = None
        for c in self.components:
            if path == c or path.startswith(c + "/"):
                if best is None or len(c) > len(best):
                    best = c
        return best


def read(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        return f.read()


def parse_readmes(tree, errors):
    deps, test_deps = {}, {}
    tree.ranks, tree.purposes = {}, {}
    for c in tree.components:
        readme = c + "/README.md"
        if readme not in tree.file_set:
            errors.append(f"{c}/: no README.md. Every top-level folder and every folder with a CMakeLists.txt "
                          f"needs one: a few lines on its purpose and a line 'Depends on: `folder`, ...' naming "
                          f"the folders its code may include and link (see tools/check-layers.py).")
            deps[c], test_deps[c] = set(), set()
            continue
        text = read(tree.root, readme)
        tree.purposes[c] = purpose(c, text)
        layer = re.findall(r"^\s*[-*]?\s*Layer:\s*(\S+?)\.?(?:\s|$)", text, re.M)
        if not layer:
            errors.append(f"{readme}: no 'Layer:' line (its rank among the layers, lowest first: "
                          + ", ".join(f"{n} {name}" for n, name in LAYERS.items()) + ")")
        elif layer[0] == "none":
            tree.ranks[c] = None
        elif layer[0].isdigit() and int(layer[0]) in LAYERS:
            tree.ranks[c] = int(layer[0])
        else:
            errors.append(f"{readme}: 'Layer: {layer[0]}' is no layer (0 to {max(LAYERS)}, or none)")
        d = re.findall(r"^\s*[-*]?\s*Depends on:(.*(?:\n(?![ \t]*\n)(?![ \t]*[-*#])[ \t]+.*)*)", text, re.M)
        t = re.findall(r"^\s*[-*]?\s*Tests also use:(.*(?:\n(?![ \t]*\n)(?![ \t]*[-*#])[ \t]+.*)*)", text, re.M)
        if not d:
            errors.append(f"{readme}: no 'Depends on:' line (name the folders this one may include and link "
                          f"in backticks, or say 'Depends on: nothing in the tree').")
        for name, found, into in (("Depends on", d, deps), ("Tests also use", t, test_deps)):
            names = set()
            for line in found:
                for tok in re.findall(r"`([^`]+)`", line):
                    tok = tok.strip().rstrip("/")
                    if tok in tree.components:
                        names.add(tok)
                    elif os.path.isdir(os.path.join(tree.root, tok)):
                        errors.append(f"{readme}: '{name}:' names `{tok}`, which is no component folder")
            into[c] = names
    check_readme_layers(tree, deps, test_deps, errors)
    return deps, test_deps


def purpose(comp, text):
    """What a folder holds: its README's title after the folder's name, else its first sentence."""
    lines = text.split("\n")
    title = next((line.lstrip("#").strip() for line in lines if line.startswith("#")), "")
    for sep in (" — ", ": ", " - "):
        head, found, rest = title.partition(sep)
        if found and rest.strip():
            return rest.strip()
    para, started = [], False
    for line in lines:
        if line.startswith("#") or (not started and not line.strip()):
            continue
        if not line.strip() or line.lstrip().startswith(("|", "-", "*", "```")):
            if started:
                break
            continue
        started = True
        para.append(line.strip())
    sentence = re.split(r"(?<=[a-z)`\]])[.:;] ", " ".join(para) + " ")[0].strip().rstrip(".:;")
    return sentence if len(sentence) <= 110 else sentence[:107].rsplit(" ", 1)[0] + " ..."


def owns_code(tree, comp):
    return any(f.endswith(CODE_EXT) and tree.component_of(f) == comp for f in tree.files)


def check_readme_layers(tree, deps, test_deps, errors):
    for c in tree.components:
        if c not in tree.ranks:
            continue
        mine = tree.ranks[c]
        if mine is None:
            if owns_code(tree, c):
                errors.append(f"{c}/README.md: 'Layer: none' but the folder has code of its own; give its rank")
            continue
        for name, listed in (("Depends on", deps), ("Tests also use", test_deps)):
            for d in sorted(listed.get(c, ())):
                theirs = tree.ranks.get(d)
                if theirs is not None and theirs > mine:
                    errors.append(f"{c}/README.md: '{name}:' names `{d}` of layer {theirs} ({LAYERS[theirs]}), "
                                  f"above its own layer {mine} ({LAYERS[mine]})")


def up_a_layer(tree, comp, others):
    """The message when code of comp uses others (one of them suffices) only above its own layer."""
    mine = tree.ranks.get(comp)
    ranked = [(tree.ranks[o], o) for o in others if tree.ranks.get(o) is not None]
    if mine is None or not ranked or min(ranked)[0] <= mine:
        return None
    theirs, other = min(ranked)
    return (f"`{other}` is layer {theirs} ({LAYERS[theirs]}), above `{comp}`, layer {mine} ({LAYERS[mine]}): "
            f"code uses its own layer and those below")


def harness_layer(tree, comp):
    """Tools and benchmarks drive code the way tests do and may use test-only code; nothing below them may."""
    return tree.ranks.get(comp) == max(LAYERS)


def closure(start, deps):
    seen, todo = set(), list(start)
    while todo:
        c = todo.pop()
        if c in seen:
            continue
        seen.add(c)
        todo.extend(deps.get(c, ()))
    return seen


class Rules:
    def __init__(self, tree, deps, test_deps):
        self.tree, self.deps, self.test_deps = tree, deps, test_deps
        self.cache = {}

    def allowed(self, comp, test):
        key = (comp, test)
        if key not in self.cache:
            own = {c for c in self.tree.components if c == comp or c.startswith(comp + "/")}
            start = set(own)
            for c in own:
                start |= self.deps.get(c, set())
                if test:
                    start |= self.test_deps.get(c, set())
            if test:
                start.add("tests/support")
            self.cache[key] = closure(start, self.deps)
        return self.cache[key]

    def describe(self, comp, test):
        names = sorted(self.deps.get(comp, set()) | (self.test_deps.get(comp, set()) if test else set()))
        return ", ".join(names) if names else "nothing in the tree"


USED = {}
USES = {}
RUNTIME = []
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def check_includes(tree, rules, errors):
    for f in tree.files:
        if not f.endswith(CODE_EXT) and "/include/" not in f:
            continue
        comp = tree.component_of(f)
        if comp is None:
            continue
        try:
            text = read(tree.root, f)
        except OSError:
            continue
        test = in_test_dir(f[len(comp) + 1:]) or f.split("/")[0] == "tests"
        for m in INCLUDE_RE.finditer(text):
            inc = m.group(2).strip()
            if m.group(1) == '"':
                local = os.path.normpath(os.path.join(os.path.dirname(f), inc))
                if local in tree.file_set:
                    cands = [local]
                    if ".." in inc.split("/") and tree.component_of(local) != comp:
                        line = text.count("\n", 0, m.start()) + 1
                        errors.append(f"{f}:{line}: includes \"{inc}\" of `{tree.component_of(local)}` by a relative "
                                      f"path; use the include folder that component exports")
                else:
                    cands = None
            else:
                cands = None
            if cands is None:
                if m.group(1) == "<" and "/" not in inc:
                    continue  # a system header such as <strings.h>
                base = os.path.basename(inc)
                cands = [c for c in tree.by_basename.get(base, []) if c == inc or c.endswith("/" + inc)]
            if not cands:
                continue  # outside the tree: the system's or a package's header
            owners = {tree.component_of(c) for c in cands}
            for o in owners:
                USES.setdefault((comp, test), set()).add(o)
            if not test and not harness_layer(tree, comp) and any(in_test_dir(c) for c in cands):
                line = text.count("\n", 0, m.start()) + 1
                errors.append(f"{f}:{line}: includes \"{inc}\", test-only code, from code that is not a test")
            ok = rules.allowed(comp, test)
            up = up_a_layer(tree, comp, (owners & ({comp} | ok)) or owners)
            if up:
                line = text.count("\n", 0, m.start()) + 1
                errors.append(f"{f}:{line}: includes \"{inc}\" going up a layer: {up}")
            if not owners & ({comp} | ok):
                USED.setdefault((comp, test), set()).add(sorted(owners)[0])
            if owners & ok:
                continue
            line = text.count("\n", 0, m.start()) + 1
            owner = sorted(owners)[0]
            errors.append(f"{f}:{line}: includes \"{inc}\" of `{owner}`, which `{comp}` may not use "
                          f"(its README: Depends on {rules.describe(comp, test)})")


EXTERN_DECL_RE = re.compile(r'^[ \t]*extern[ \t]+(?:"C"[ \t]+)?(?:__attribute__\(\([^;{]*?\)\)[ \t]+)?'
                            r'[A-Za-z_][\w:<>* \t]*?\b([A-Za-z_]\w*)[ \t]*\([^;{]*\)[ \t]*;', re.M)


def check_extern_decls(tree, errors):
    """A function of another folder declared by hand instead of through that folder's header."""
    decls, texts = [], {}
    for f in tree.files:
        if not f.endswith(CODE_EXT):
            continue
        try:
            texts[f] = read(tree.root, f)
        except OSError:
            continue
        for m in EXTERN_DECL_RE.finditer(texts[f]):
            decls.append((f, m.group(1), texts[f].count("\n", 0, m.start()) + 1))
    if not decls:
        return
    names = {n for _, n, _ in decls}
    defined = {}
    def_re = re.compile(r"\b(" + "|".join(sorted(names)) + r")[ \t]*\([^;{]*\)[ \t]*(?:const[ \t]*)?\{")
    for f, text in texts.items():
        for m in def_re.finditer(text):
            defined.setdefault(m.group(1), set()).add(tree.component_of(f))
    for f, name, line in decls:
        comp = tree.component_of(f)
        owners = defined.get(name, set())
        others = sorted(c for c in owners if c is not None and c != comp)
        if others and comp not in owners:
            errors.append(f"{f}:{line}: declares `{name}` of `{others[0]}` by hand; include the header "
                          f"`{others[0]}` publishes")


SLEEP_RE = re.compile(r"\b(sleep_for|sleep_until|usleep|nanosleep|msleep|qWait|qSleep|Sleep|sleep)[ \t]*\(")
LOOP_RE = re.compile(r"\b(?:(for|while)[ \t\n]*\(|do[ \t\n]*\{)")
WAIT_HOME = "tests/support/include/suite_test/wait.h"


def blank_comments_and_strings(text):
    """The text with comments and string and character literals blanked, offsets kept."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren] if open_paren >= 0 else ""
            end = text.find(")" + delim + '"', open_paren) if open_paren >= 0 else -1
            j = n if end < 0 else end + len(delim) + 2
            blank(i + 1, j)
            i = j
        elif text[i] in "\"'" and not (text[i] == "'" and i > 0 and text[i - 1].isalnum()):
            q, j = text[i], i + 1
            while j < n and text[j] != q and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, min(j, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


def closing(s, i, open_c, close_c):
    depth = 0
    for k in range(i, len(s)):
        if s[k] == open_c:
            depth += 1
        elif s[k] == close_c:
            depth -= 1
            if depth == 0:
                return k
    return len(s)


def loop_spans(s):
    """(start, end) of every loop: its head and its body."""
    spans = []
    for m in LOOP_RE.finditer(s):
        if m.group(1):
            head_end = closing(s, m.end() - 1, "(", ")")
            j = head_end + 1
            while j < len(s) and s[j] in " \t\n":
                j += 1
            if j < len(s) and s[j] == "{":
                spans.append((m.start(), closing(s, j, "{", "}")))
            else:
                end = s.find(";", j)
                spans.append((m.start(), len(s) if end < 0 else end))
        else:
            spans.append((m.start(), closing(s, m.end() - 1, "{", "}")))
    return spans


def sleeps_in_loops(text):
    s = blank_comments_and_strings(text)
    spans = loop_spans(s)
    return [(s.count("\n", 0, m.start()) + 1, m.group(1)) for m in SLEEP_RE.finditer(s)
            if any(a <= m.start() <= b for a, b in spans)]


def check_sleep_loops(tree, errors):
    """Test code that waits by sleeping in a loop instead of through eventually."""
    for f in tree.files:
        if not f.endswith(CODE_EXT) or f == WAIT_HOME:
            continue
        comp = tree.component_of(f)
        if comp is None or not (in_test_dir(f[len(comp) + 1:]) or f.split("/")[0] == "tests"):
            continue
        try:
            text = read(tree.root, f)
        except OSError:
            continue
        for line, call in sleeps_in_loops(text):
            errors.append(f"{f}:{line}: {call}() in a loop: a test waits through suite_test::eventually "
                          f"(or on a signal); a pause that moves a race is suite_test::vary_timing")


# Folders whose code implements the reference counting that ComPtr uses: the object model and
# the filter base classes. Files elsewhere that keep counted references of their own, with why.
RELEASE_FOLDERS = ("platform/com/", "platform/dshow/baseclasses/")
RELEASE_FILES = {
    "filters/mxf_demux/src/allocators.cpp": "the read window counts the references it holds on each buffer",
}
RELEASE_CALL_RE = re.compile(r"(?:->|\.)\s*Release\s*\(\s*\)")
RELEASE_DEF_RE = re.compile(r"\b(?:NonDelegatingRelease|Release|ReleaseBuffer)\s*\([^;{}()]*\)[^;{}()]*\{")


def release_bodies(code):
    """(start, end) offsets of the bodies of the Release functions a file defines."""
    spans = []
    for m in RELEASE_DEF_RE.finditer(code):
        depth, i = 0, m.end() - 1
        while i < len(code):
            if code[i] == "{":
                depth += 1
            elif code[i] == "}":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        spans.append((m.end(), i))
    return spans


def check_release(tree, errors, folders=RELEASE_FOLDERS, files=RELEASE_FILES):
    """An interface released by hand where ComPtr should own it."""
    for f in tree.files:
        if not f.endswith(CODE_EXT) or in_test_dir(f) or f.startswith(folders):
            continue
        try:
            code = blank_comments_and_strings(read(tree.root, f))
        except OSError:
            continue
        hits = []
        spans = release_bodies(code)
        for m in RELEASE_CALL_RE.finditer(code):
            if not any(a <= m.start() < b for a, b in spans):
                hits.append(code.count("\n", 0, m.start()) + 1)
        if f in files:
            if not hits:
                errors.append(f"{f}: is allowed to release by hand ({files[f]}) but no longer does; "
                              f"take it off RELEASE_FILES")
            continue
        for line in hits:
            errors.append(f"{f}:{line}: releases an interface by hand; hold it in ComPtr (com/comptr.h)")


def check_unused_deps(tree, deps, test_deps, errors):
    """A folder a README names that its code never includes, links or compiles."""
    def uses(comp, test):
        got = set()
        for (c, t), used in USES.items():
            if c == comp and (t == test or (test and not t)):
                got |= used
        return got

    for c in tree.components:
        if not owns_code(tree, c):
            continue
        for name, listed, test in (("Depends on", deps.get(c, set()), False),
                                   ("Tests also use", test_deps.get(c, set()), True)):
            used = uses(c, test)
            for d in sorted(listed):
                if not any(u == d or u.startswith(d + "/") for u in used):
                    errors.append(f"{c}/README.md: '{name}:' names `{d}`, which its "
                                  f"{'tests never use' if test else 'code never uses'}; drop it")


def cmake_commands(text):
    text = re.sub(r"#\[\[.*?\]\]", "", text, flags=re.S)
    text = "\n".join(re.sub(r'(^|[^"$])#.*$', r"\1", line) for line in text.split("\n"))
    pos = 0
    name_re = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(")
    while True:
        m = name_re.search(text, pos)
        if not m:
            return
        depth, i = 1, m.end()
        while i < len(text) and depth:
            if text[i] == "(":
                depth += 1
            elif text[i] == ")":
                depth -= 1
            i += 1
        body = text[m.end():i - 1]
        line = text.count("\n", 0, m.start()) + 1
        args = re.findall(r'"[^"]*"|[^\s"]+', body)
        yield m.group(1).lower(), [a.strip('"') for a in args], line
        pos = i


TARGET_CMDS = {"add_library", "add_executable", "suite_module", "suite_tool", "suite_test", "suite_fuzz_target"}
TEST_CMDS = ("suite_test", "suite_fuzz_target", "add_test")
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "OBJECT", "MODULE", "SYSTEM", "BEFORE", "AFTER",
            "IMPORTED", "GLOBAL", "ALIAS", "EXCLUDE_FROM_ALL", "SOURCES", "LIBS", "LABELS", "DEPENDS", "TARGET",
            "DRIVER", "LINK", "TEST"}


def parse_cmake(tree):
    """Returns targets {name: (component, test, file, line)} and edges [(target, kind, value, file, line)]."""
    targets, edges = {}, []
    for f in tree.files:
        if os.path.basename(f) != "CMakeLists.txt":
            continue
        d = os.path.dirname(f)
        comp = tree.component_of(f)
        file_test = in_test_dir(f[len(comp) + 1:]) if comp and f.startswith(comp + "/") else False
        variables = {}

        def expand(args):
            out = []
            for a in args:
                m = re.fullmatch(r"\$\{([A-Za-z0-9_]+)\}", a)
                if m and m.group(1) in variables:
                    out.extend(variables[m.group(1)])
                else:
                    out.append(a)
            return out

        def names(a):
            """A name with one ${var} of a list (a foreach variable): one name per value."""
            m = re.search(r"\$\{([A-Za-z0-9_]+)\}", a)
            if not m or m.group(1) not in variables:
                return [a]
            return [a[:m.start()] + v + a[m.end():] for v in variables[m.group(1)]]

        def src_path(a):
            for var, base in (("${CMAKE_CURRENT_SOURCE_DIR}", d), ("${CMAKE_SOURCE_DIR}", ""),
                              ("${PROJECT_SOURCE_DIR}", "")):
                if a.startswith(var):
                    a = os.path.join(base, a[len(var):].lstrip("/")) if base else a[len(var):].lstrip("/")
                    break
            else:
                a = os.path.join(d, a)
            if "$" in a or "<" in a:
                return None
            p = os.path.normpath(a)
            return p if not p.startswith("..") and p != "." else None

        for cmd, args, line in cmake_commands(read(tree.root, f)):
            if cmd == "set" and args:
                variables[args[0]] = [a for a in args[1:] if a not in ("CACHE", "PARENT_SCOPE")]
                continue
            if cmd == "list" and len(args) > 2 and args[0] == "APPEND":
                variables.setdefault(args[1], []).extend(args[2:])
                continue
            if cmd == "foreach" and len(args) > 1:
                items = args[1:]
                if items[:1] == ["IN"] and len(items) > 2 and items[1] == "LISTS":
                    items = [x for v in items[2:] for x in variables.get(v, [])]
                elif items[:1] == ["IN"]:
                    items = items[2:]
                variables[args[0]] = [x for x in items if x not in KEYWORDS]
                continue
            args = expand(args)
            # Programs and modules a target runs or loads: uses, though not links.
            for a in args:
                for t in re.findall(r"\$<TARGET_FILE(?:_DIR)?:([^>]+)>", a):
                    for n in names(t):
                        RUNTIME.append((comp, file_test or cmd in TEST_CMDS, n))
            if cmd == "add_dependencies" and args:
                for a in args[1:]:
                    edges.append((args[0], "runtime", a, f, line))
                continue
            if cmd in TARGET_CMDS and args:
                all_names = names(args[0])
                name = all_names[0]
                if "$" in name:
                    continue
                rest = args[1:]
                sources = []
                mode = "SOURCES"
                refs = []
                # suite_fuzz_target(name TARGET sources DRIVER sources LINK libs TEST command LABELS l)
                modes = {"TARGET": "SOURCES", "DRIVER": "SOURCES", "LINK": "LIBS", "TEST": "LABELS"}
                for a in rest:
                    if a in ("SOURCES", "LIBS", "LABELS", "DEPENDS") or (cmd == "suite_fuzz_target" and a in modes):
                        mode = modes.get(a, a) if cmd == "suite_fuzz_target" else a
                        continue
                    for t in re.findall(r"\$<TARGET_OBJECTS:([^>]+)>", a):
                        refs.append(("link", t))
                    if a in KEYWORDS or a.startswith("$"):
                        continue
                    if mode == "SOURCES":
                        sources.append(a)
                    elif mode == "LIBS":
                        refs.append(("link", a))
                    elif mode == "DEPENDS":
                        refs.append(("runtime", a))
                paths = [p for p in (src_path(s) for s in sources) if p]
                test = (cmd in TEST_CMDS or file_test or any(in_test_dir(p[len(comp) + 1:]) for p in paths
                                                                 if comp and p.startswith(comp + "/")))
                for n in all_names:
                    targets.setdefault(n, (comp, test, f, line))
                # The edges once: every name of a foreach shares them.
                for p in paths:
                    edges.append((name, "source", p, f, line))
                for kind, t in refs:
                    edges.append((name, kind, t, f, line))
            elif cmd == "target_link_libraries" and args:
                for a in args[1:]:
                    if a in KEYWORDS:
                        continue
                    for t in re.findall(r"\$<TARGET_OBJECTS:([^>]+)>", a) or [a]:
                        edges.append((args[0], "link", t, f, line))
            elif cmd == "target_sources" and args:
                for a in args[1:]:
                    if a in KEYWORDS:
                        continue
                    for t in re.findall(r"\$<TARGET_OBJECTS:([^>]+)>", a):
                        edges.append((args[0], "link", t, f, line))
                    p = src_path(a)
                    if p:
                        edges.append((args[0], "source", p, f, line))
            elif cmd == "target_include_directories" and args:
                for a in args[1:]:
                    if a in KEYWORDS:
                        continue
                    p = src_path(a)
                    if p:
                        edges.append((args[0], "include folder", p, f, line))
    return targets, edges


def check_cmake(tree, rules, errors):
    RUNTIME.clear()
    targets, edges = parse_cmake(tree)
    for comp, test, value in RUNTIME:
        if comp is not None and value in targets and targets[value][0] is not None:
            USES.setdefault((comp, test), set()).add(targets[value][0])
    for name, kind, value, f, line in edges:
        if name not in targets:
            continue
        comp, test, _, _ = targets[name]
        if comp is None:
            continue
        if kind == "runtime":
            if value in targets and targets[value][0] is not None:
                USES.setdefault((comp, test), set()).add(targets[value][0])
            continue
        if kind == "link":
            if value not in targets:
                continue  # an outside library
            other = targets[value][0]
        else:
            other = tree.component_of(value)
        if other is not None:
            USES.setdefault((comp, test), set()).add(other)
        if (kind == "link" and not test and not harness_layer(tree, comp) and value in targets and targets[value][1]
                and targets[value][0] is not None):
            errors.append(f"{f}:{line}: target {name} links `{value}`, test-only code, and is not a test")
        up = None if other is None else up_a_layer(tree, comp, [other])
        if up:
            what = {"link": f"links `{value}`", "source": f"compiles {value}",
                    "include folder": f"adds the include folder {value}"}[kind]
            errors.append(f"{f}:{line}: target {name} {what} going up a layer: {up}")
        if other is None or other in rules.allowed(comp, test):
            continue
        USED.setdefault((comp, test), set()).add(other)
        what = {"link": f"links `{value}`", "source": f"compiles {value}",
                "include folder": f"adds the include folder {value}"}[kind]
        errors.append(f"{f}:{line}: target {name} {what} of `{other}`, which `{comp}` may not use "
                      f"(its README: Depends on {rules.describe(comp, test)})")


def header_flags(compile_commands, tree):
    """One compile command per component, from a source of the component itself (tests last)."""
    with open(compile_commands, encoding="utf-8") as fh:
        entries = json.load(fh)
    root = os.path.realpath(tree.root)
    best = {}
    includes = {}
    for e in entries:
        path = os.path.realpath(os.path.join(e.get("directory", ""), e["file"]))
        if not path.startswith(root + "/"):
            continue
        rel = os.path.relpath(path, root)
        comp = tree.component_of(rel)
        if comp is None:
            continue
        args = e.get("arguments") or shlex.split(e["command"])
        rank = 1 if in_test_dir(rel[len(comp) + 1:]) else 0
        if comp not in best or rank < best[comp][0]:
            best[comp] = (rank, args, e.get("directory", "."), path)
            includes[comp] = []
        if rank == best[comp][0]:
            # A component's targets may each see other folders: its headers get the union of them.
            for i, a in enumerate(args):
                if a in ("-I", "-isystem") and i + 1 < len(args):
                    includes[comp] += [a, os.path.join(e.get("directory", "."), args[i + 1])]
                elif a.startswith("-I") and len(a) > 2:
                    includes[comp].append("-I" + os.path.join(e.get("directory", "."), a[2:]))
                elif a.startswith("-isystem") and len(a) > 8:
                    includes[comp].append("-isystem" + os.path.join(e.get("directory", "."), a[8:]))
    for comp, (rank, args, directory, path) in best.items():
        best[comp] = (rank, args + includes[comp], directory, path)
    return best


def compile_alone(header, inc_dir, cmd):
    rank, args, directory, src = cmd
    out, skip = [], False
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or os.path.realpath(os.path.join(directory, a)) == src:
            continue
        # Code generation does not matter to a syntax check; sanitizers and optimisation only slow it.
        if a.startswith(("-fsanitize", "-fno-sanitize", "-O", "-g")) or a == "-fno-omit-frame-pointer":
            continue
        out.append(a)
    rel = os.path.relpath(header, inc_dir)
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as tmp:
        tmp.write(f'#include "{rel}"\n#include "{rel}"\n')
        name = tmp.name
    try:
        cmd_line = out + ["-I" + inc_dir, "-fsyntax-only", "-x", "c++", name]
        r = subprocess.run(cmd_line, cwd=directory, capture_output=True, text=True)
        return r.returncode, r.stderr
    finally:
        os.unlink(name)


def check_headers(tree, compile_commands, errors, jobs):
    flags = header_flags(compile_commands, tree)
    work = []
    for f in tree.files:
        parts = f.split("/")
        if "include" not in parts[:-1]:
            continue
        comp = tree.component_of(f)
        if comp is None or in_test_dir(f[len(comp) + 1:]):
            continue
        inc_dir = "/".join(parts[:parts.index("include") + 1])
        if not f.endswith((".h", ".hpp")) and "." in parts[-1]:
            continue
        if comp not in flags:
            errors.append(f"{f}: public header of `{comp}`, which compiles no source to take flags from")
            continue
        work.append((f, inc_dir, comp))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(compile_alone, os.path.join(os.path.realpath(tree.root), f),
                               os.path.join(os.path.realpath(tree.root), inc), flags[comp]): f
                   for f, inc, comp in work}
        for fut in concurrent.futures.as_completed(futures):
            rc, err = fut.result()
            if rc != 0:
                first = "\n".join(err.strip().split("\n")[:6])
                errors.append(f"{futures[fut]}: does not compile on its own:\n{first}")
    return len(work)


ARCH = "docs/ARCHITECTURE.md"
ARCH_BEGIN, ARCH_END = "<!-- folder-dependencies:begin -->", "<!-- folder-dependencies:end -->"
WHERE_BEGIN, WHERE_END = "<!-- where-things-live:begin -->", "<!-- where-things-live:end -->"


def architecture_table(tree, deps, test_deps):
    lines = []
    for c in tree.components:
        d = ", ".join(f"`{x}`" for x in sorted(deps.get(c, ())) if x != c) or "nothing in the tree"
        t = ", ".join(f"`{x}`" for x in sorted(test_deps.get(c, ())))
        lines.append(f"- `{c}` -> {d}" + (f"; tests also {t}" if t else ""))
    return "\n".join(lines)


def where_table(tree):
    lines = ["| folder | layer | what it holds |", "|---|---|---|"]
    for c in tree.components:
        r = tree.ranks.get(c)
        layer = f"{r} {LAYERS[r]}" if r is not None else "-"
        what = tree.purposes.get(c, "").replace("|", "\\|")
        lines.append(f"| `{c}` | {layer} | {what} |")
    return "\n".join(lines)


def replace_block(text, begin, end, body):
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    return head + begin + "\n" + body + "\n" + end + tail


def check_architecture(tree, deps, test_deps, errors, write):
    if ARCH not in tree.file_set:
        errors.append(f"{ARCH}: missing")
        return
    text = read(tree.root, ARCH)
    blocks = ((ARCH_BEGIN, ARCH_END, architecture_table(tree, deps, test_deps), "folder dependency list"),
              (WHERE_BEGIN, WHERE_END, where_table(tree), "table of where things live"))
    for begin, end, table, what in blocks:
        if begin not in text or end not in text:
            errors.append(f"{ARCH}: no {what} between {begin} and {end}")
            return
        body = text.split(begin, 1)[1].split(end, 1)[0]
        if write:
            text = replace_block(text, begin, end, table)
        elif body.strip() != table:
            errors.append(f"{ARCH}: the {what} differs from the folders' READMEs "
                          f"(run tools/check-layers.py --write-architecture)")
    if write:
        with open(os.path.join(tree.root, ARCH), "w", encoding="utf-8") as fh:
            fh.write(text)
    head, rest = text.split(ARCH_BEGIN, 1)
    tail = rest.split(ARCH_END, 1)[1]
    # Every folder path the document names must exist, and every component must be named.
    for m in re.finditer(r"`([A-Za-z][A-Za-z0-9_.-]*(?:/[A-Za-z0-9_.-]+)*/?)`", head + tail):
        tok = m.group(1)
        top_level = tok.endswith("/") and tok.count("/") == 1
        if "/" not in tok or not (top_level or tok.split("/")[0] in {c.split("/")[0] for c in tree.components}):
            continue
        if not os.path.exists(os.path.join(tree.root, tok)):
            line = text.count("\n", 0, m.start()) + 1
            errors.append(f"{ARCH}:{line}: names `{tok}`, which is not in the tree")


def run_checks(root):
    tree = Tree(root)
    errors = []
    deps, test_deps = parse_readmes(tree, errors)
    rules = Rules(tree, deps, test_deps)
    USES.clear()
    check_includes(tree, rules, errors)
    check_cmake(tree, rules, errors)
    check_extern_decls(tree, errors)
    check_unused_deps(tree, deps, test_deps, errors)
    check_sleep_loops(tree, errors)
    check_release(tree, errors)
    return tree, errors


def report(what, expected, errors):
    missing = [e for e in expected if not any(e in x for x in errors)]
    extra = [x for x in errors if not any(e in x for e in expected)]
    for x in missing:
        print(f"check-layers self-test ({what}): not found: {x}", file=sys.stderr)
    for x in extra:
        print(f"check-layers self-test ({what}): unexpected: {x}", file=sys.stderr)
    print(f"check-layers self-test ({what}): {len(expected) - len(missing)} of {len(expected)} faults found, "
          f"{len(extra)} false")
    return not missing and not extra


def write_files(root, files):
    for rel, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w") as fh:
            fh.write(text)


def self_test_small():
    """A small tree with one fault of each kind."""
    with tempfile.TemporaryDirectory() as root:
        write_files(root, {
            "low/README.md": "# low\n\nLayer: 1.\n\nDepends on: nothing in the tree.\n",
            "low/CMakeLists.txt": "add_library(low STATIC src/low.cpp)\n",
            "low/include/low/low.h": "#pragma once\nint low();\n",
            "low/src/low.cpp": '#include "low/low.h"\n#include "high/high.h"\nint low() { return 1; }\n'
                               '#include "../testing/probe.h"\nvoid drop(IUnknown* p) { p->Release(); }\n',
            "low/testing/probe.h": "#pragma once\n",
            "high/README.md": "# high\n\nLayer: 3.\n\nDepends on: `low`.\n",
            "high/CMakeLists.txt": "add_library(high STATIC src/high.cpp)\ntarget_link_libraries(high PUBLIC low)\n"
                                   "suite_test(high_test tests/t.cpp LIBS high loose)\n",
            "high/include/high/high.h": '#pragma once\n#include "low/low.h"\nint high();\n',
            "high/src/high.cpp": '#include "high/high.h"\n#include <strings.h>\nint high() { return low(); }\n'
                                 'extern "C" int low_export(int n);\n'
                                 # Not releases by hand: a Release that forwards, a comment, a text.
                                 'struct Tear { ULONG Release() { return outer->Release(); } };\n'
                                 '// p->Release() is what ComPtr saves\nconst char* t = "x.Release()";\n',
            "low/src/export.cpp": 'extern "C" int low_export(int n) { return n; }\n',
            "quiet/README.md": "# quiet\n\nLayer: 2.\n\nDepends on: `low`.\n",
            "quiet/CMakeLists.txt": "add_library(quiet STATIC q.cpp)\n",
            "quiet/q.cpp": "int q;\n",
            "high/tests/t.cpp": '#include "high/high.h"\n#include "mid/mid.h"\n#include "../../low/testing/probe.h"\n'
                                'void poll() {\n  while (!ready()) usleep(1000);\n}\n'
                                'const char* text = "for (;;) sleep(1);";  // for (;;) sleep(1);\n'
                                'void wait() { suite_test::eventually([] { return ready(); }, "ready"); }\n'
                                'void race() { for (int i = 0; i < 9; ++i) suite_test::vary_timing(us(i)); }\n'
                                '// a test may count references by hand\nvoid t(IUnknown* p) { p->Release(); }\n',
            "high/src/poll.cpp": "void poll() { while (!ready()) usleep(1000); }\n",
            "tests/README.md": "# tests\n\nLayer: none.\n\nDepends on: nothing in the tree.\n",
            "tests/support/README.md": "# support\n\nLayer: 0.\n\nDepends on: nothing in the tree.\n",
            "tests/support/CMakeLists.txt": "add_library(support STATIC w.cpp)\n",
            "tests/support/w.cpp": "int w;\n",
            "tests/support/include/suite_test/wait.h": "template <class D> bool eventually(D d) {\n"
                                                       "  while (!d()) sleep_for(pause);\n  return true;\n}\n",
            # mid allows high, one layer up: the allow-list passes, the layers do not.
            "mid/README.md": "# mid\n\nLayer: 2.\n\nDepends on: `high`.\nTests also use: `high`.\n",
            "mid/CMakeLists.txt": "add_library(mid STATIC src/mid.cpp)\ntarget_link_libraries(mid PRIVATE high)\n"
                                  "suite_fuzz_target(mid_fuzz TARGET fuzz/f.cpp LINK high TEST mid_fuzz 10)\n",
            "mid/fuzz/f.cpp": "int f;\n",
            "mid/include/mid/mid.h": "#pragma once\n",
            "mid/src/mid.cpp": '#include "high/high.h"\n',
            "mid/tests/t.cpp": '#include "high/high.h"\n',
            "norank/README.md": "# norank\n\nDepends on: `low`.\n",
            "norank/CMakeLists.txt": "add_library(norank STATIC n.cpp)\n",
            "norank/n.cpp": "int n;\n",
            "loose/CMakeLists.txt": "add_library(loose STATIC l.cpp)\ntarget_link_libraries(loose PRIVATE high)\n",
            "loose/l.cpp": "int l;\n",
        })
        tree, errors = run_checks(root)
        # A file allowed to release by hand that no longer does, and one that still does.
        check_release(tree, errors, files={"quiet/q.cpp": "counts", "low/src/low.cpp": "counts"})
        expected = ["loose/: no README.md", 'low/src/low.cpp:2: includes "high/high.h" of `high`',
                    "target high_test links `loose` of `loose`", "target loose links `high` of `high`",
                    'high/tests/t.cpp:2: includes "mid/mid.h" of `mid`',
                    "mid/README.md: 'Depends on:' names `high` of layer 3",
                    'mid/src/mid.cpp:1: includes "high/high.h" going up a layer',
                    "target mid links `high` going up a layer",
                    'low/src/low.cpp:2: includes "high/high.h" going up a layer',
                    "norank/README.md: no 'Layer:' line",
                    "high/src/high.cpp:4: declares `low_export` of `low` by hand",
                    'low/src/low.cpp:4: includes "../testing/probe.h", test-only code',
                    'high/tests/t.cpp:3: includes "../../low/testing/probe.h" of `low` by a relative path',
                    "quiet/README.md: 'Depends on:' names `low`, which its code never uses",
                    "norank/README.md: 'Depends on:' names `low`, which its code never uses",
                    "high/tests/t.cpp:5: usleep() in a loop",
                    # Tests are held to the layers too.
                    "mid/README.md: 'Tests also use:' names `high` of layer 3",
                    'mid/tests/t.cpp:1: includes "high/high.h" going up a layer',
                    "target mid_fuzz links `high` going up a layer",
                    "low/src/low.cpp:5: releases an interface by hand",
                    "quiet/q.cpp: is allowed to release by hand (counts) but no longer does"]
        return report("small tree", expected, errors)


def self_test_copy(source):
    """A copy of the tree with an upward include, link and 'Depends on:' planted in a low folder."""
    with tempfile.TemporaryDirectory() as root:
        for f in list_files(source):
            if f.startswith(".") or f.split("/")[0] in SKIP_TOP:
                continue
            if f.endswith(CODE_EXT) or os.path.basename(f) in ("README.md", "CMakeLists.txt") or "/include/" in f:
                os.makedirs(os.path.join(root, os.path.dirname(f)), exist_ok=True)
                with open(os.path.join(source, f), "rb") as a, open(os.path.join(root, f), "wb") as b:
                    b.write(a.read())
        tree, before = run_checks(root)
        targets, _ = parse_cmake(tree)
        ranked = {c: r for c, r in tree.ranks.items() if r is not None}
        # The lowest folder with a library of its own and the highest one with a public header.
        lows = sorted((r, c) for c, r in ranked.items()
                      if any(t[0] == c and not t[1] for t in targets.values()) and r > 0)
        highs = sorted(((r, c) for c, r in ranked.items()
                        if any(tree.component_of(f) == c and "/include/" in f and f.endswith(".h")
                               for f in tree.files)), reverse=True)
        if not lows or not highs or lows[0][0] >= highs[0][0]:
            print("check-layers self-test (tree copy): no two layers to plant an edge between", file=sys.stderr)
            return False
        low, high = lows[0][1], highs[0][1]
        header = next(f for f in tree.files if tree.component_of(f) == high and "/include/" in f and f.endswith(".h"))
        inc = header.split("/include/", 1)[1]
        low_target = next(n for n, t in sorted(targets.items()) if t[0] == low and not t[1])
        high_target = next((n for n, t in sorted(targets.items()) if t[0] == high and not t[1]), None)
        readme = os.path.join(root, low, "README.md")
        with open(readme, encoding="utf-8") as fh:
            text = fh.read()
        # A folder low may use but does not, and a function another folder exports, declared by hand.
        used = set().union(*(u for (c, _), u in USES.items() if c == low)) if USES else set()
        spare = next((c for c in sorted(ranked) if ranked[c] <= ranked[low] and c != low and owns_code(tree, c)
                      and not c.startswith(low + "/") and not low.startswith(c + "/")
                      and not any(u == c or u.startswith(c + "/") for u in used)), None)
        export_re = re.compile(r"^MODULE_EXPORT[ \t]+[\w* \t]+?\b([A-Za-z_]\w*)[ \t]*\(", re.M)
        exports = {}
        for f in tree.files:
            if f.endswith(".cpp") and not in_test_dir(f):
                for m in export_re.finditer(read(root, f)):
                    exports.setdefault(m.group(1), set()).add(tree.component_of(f))
        export = next((n for n, cs in sorted(exports.items()) if len(cs) == 1 and low not in cs), None)
        planted = f'#include "{inc}"\n' + (f'extern "C" int {export}(int n);\n' if export else "")
        # A test that reaches up a layer and waits by sleeping in a loop.
        planted_wait = (f'#include "{inc}"\n'
                        "void wait_ready() {\n  for (int i = 0; i < 100 && !ready(); ++i) usleep(10000);\n}\n")
        text = re.sub(r"^(\s*[-*]?\s*Depends on:)", rf"\1 `{high}`," + (f" `{spare}`," if spare else ""), text,
                      count=1, flags=re.M)
        cmake = f"\ntarget_link_libraries({low_target} PRIVATE {high_target})\n" if high_target else "\n"
        write_files(root, {f"{low}/README.md": text, f"{low}/planted_upward.cpp": planted,
                           f"{low}/tests/planted_wait.cpp": planted_wait,
                           # The low folder may implement reference counting; the high one may not.
                           f"{high}/planted_release.cpp": "void planted_drop(IUnknown* p) {\n  p->Release();\n}\n"})
        with open(os.path.join(root, low, "CMakeLists.txt"), "a") as fh:
            fh.write(cmake)
        _, after = run_checks(root)
        new = [e for e in after if e not in before]
        expected = [f"{low}/README.md: 'Depends on:' names `{high}` of layer",
                    f'{low}/planted_upward.cpp:1: includes "{inc}" going up a layer']
        if high_target:
            expected.append(f"target {low_target} links `{high_target}` going up a layer")
        if export:
            expected.append(f"{low}/planted_upward.cpp:2: declares `{export}` of `{next(iter(exports[export]))}` "
                            f"by hand")
        if spare:
            expected.append(f"{low}/README.md: 'Depends on:' names `{spare}`, which its code never uses")
        expected.append(f'{low}/tests/planted_wait.cpp:1: includes "{inc}" going up a layer')
        expected.append(f"{low}/tests/planted_wait.cpp:3: usleep() in a loop")
        expected.append(f"{high}/planted_release.cpp:2: releases an interface by hand")
        print(f"check-layers self-test (tree copy): planted in `{low}` (layer {ranked[low]}) edges to `{high}` "
              f"(layer {ranked[high]}), an unused `{spare}`, a declaration of `{export}` by hand, a test going up "
              f"a layer and sleeping in a loop, and an interface released by hand in `{high}`")
        return report("tree copy", expected, new)


def self_test(source):
    small = self_test_small()
    copy = self_test_copy(source)
    return 0 if small and copy else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--compile-commands", help="compile_commands.json of a build: also compile every public "
                    "header alone")
    ap.add_argument("--print-edges", action="store_true", help="print the folders each folder uses beyond "
                    "what its README allows, and stop")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--write-architecture", action="store_true", help=f"rewrite the folder dependency list "
                    f"of {ARCH} from the READMEs")
    ap.add_argument("--self-test", action="store_true", help="check the checker on a small faulty tree")
    ns = ap.parse_args()
    if ns.self_test:
        return self_test(os.path.normpath(ns.root))
    tree = Tree(os.path.normpath(ns.root))
    errors = []
    deps, test_deps = parse_readmes(tree, errors)
    rules = Rules(tree, deps, test_deps)
    check_includes(tree, rules, errors)
    check_cmake(tree, rules, errors)
    check_extern_decls(tree, errors)
    check_unused_deps(tree, deps, test_deps, errors)
    check_sleep_loops(tree, errors)
    check_release(tree, errors)
    check_architecture(tree, deps, test_deps, errors, ns.write_architecture)
    headers = 0
    if ns.compile_commands:
        headers = check_headers(tree, ns.compile_commands, errors, ns.jobs)
    if ns.print_edges:
        for (comp, test), used in sorted(USED.items()):
            print(f"{comp}{' (tests)' if test else ''}: " + ", ".join(f"`{u}`" for u in sorted(used)))
        return 0
    for e in errors:
        print("check-layers: " + e, file=sys.stderr)
    print(f"check-layers: {len(tree.components)} folders, {headers} public headers compiled alone, "
          f"{len(errors)} problems")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
