#!/usr/bin/env python3
"""Checks that every module includes only the modules it links: the
libraries under internal/ against the DEPS of their rvz_module(...) (the
tests and test helpers against DEPS and TEST_DEPS), and the programs under
cmd/ against what their CMakeLists.txt links, with everything those modules
link in turn. A module's own headers are always allowed; no module includes
a program's files but the program itself.

    tools/check_includes.py SOURCE_DIR

Prints each include that crosses a boundary it may not cross and exits 1
when there is any."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
internal = os.path.join(root, "internal")
programs = os.path.join(root, "cmd")
include_re = re.compile(r'^\s*#\s*include\s+"(internal|cmd)/([a-z_-]+)/')
module_re = re.compile(r"rvz_module\((\w+)([^)]*)\)", re.S)
link_re = re.compile(r"target_link_libraries\(\s*[\w-]+([^)]*)\)", re.S)


def names(text):
    # Our modules among the dependencies: plain lower-case names, and the
    # modules whose test helpers (NAME_testing) are linked.
    out = set()
    for word in text.split():
        word = word.removesuffix("_testing")
        if re.fullmatch(r"[a-z]+", word):
            out.add(word)
    return out


modules = {}
for name in sorted(os.listdir(internal)):
    cm = os.path.join(internal, name, "CMakeLists.txt")
    if not os.path.isfile(cm):
        continue
    m = module_re.search(open(cm, encoding="utf-8").read())
    if not m or m.group(1) != name:
        print(f"{cm}: no rvz_module({name} ...)")
        sys.exit(1)
    args = m.group(2)
    deps_part, _, test_part = args.partition("TEST_DEPS")
    deps = names(deps_part.replace("DEPS", " "))
    modules[name] = (deps, deps | names(test_part))


def linked(direct):
    # The modules `direct` names, and every module they link, in turn.
    out, todo = set(), [n for n in direct if n in modules]
    while todo:
        n = todo.pop()
        if n in out:
            continue
        out.add(n)
        todo.extend(d for d in modules[n][0] if d in modules)
    return out


# Each folder: (the kind of files in it, the folder, what its product files
# and its tests may include).
folders = []
for name, (deps, test_deps) in modules.items():
    folders.append(("module", os.path.join(internal, name), ("internal", name), deps, test_deps))
for name in sorted(os.listdir(programs)) if os.path.isdir(programs) else []:
    cm = os.path.join(programs, name, "CMakeLists.txt")
    if not os.path.isfile(cm):
        continue
    direct = set()
    for m in link_re.finditer(open(cm, encoding="utf-8").read()):
        direct |= names(m.group(1).replace("PUBLIC", " ").replace("PRIVATE", " "))
    allowed = linked(direct)
    folders.append(("program", os.path.join(programs, name), ("cmd", name), allowed, allowed))

bad = []
for kind, folder, own, deps, test_deps in folders:
    for dirpath, _, files in os.walk(folder):
        for f in sorted(files):
            if not f.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.join(dirpath, f)
            is_test = f.endswith("_test.cpp") or os.sep + "testing" in dirpath
            allowed = {("internal", n) for n in (test_deps if is_test else deps)} | {own}
            for n, line in enumerate(open(path, encoding="utf-8"), 1):
                m = include_re.match(line)
                if m and (m.group(1), m.group(2)) not in allowed:
                    rel = os.path.relpath(path, root)
                    what = f"{m.group(1)}/{m.group(2)}/"
                    why = "which is a program" if m.group(1) == "cmd" else f"which {kind} {own[1]} does not link"
                    bad.append(f"{rel}:{n}: includes {what}, {why}")

for b in bad:
    print(b)
if bad:
    sys.exit(1)
n_programs = sum(1 for f in folders if f[0] == "program")
print(f"includes point one way in {len(modules)} modules and {n_programs} programs")
