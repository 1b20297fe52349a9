#!/usr/bin/env python3
"""Checks that every module includes only the modules its CMakeLists.txt
links: the product files against DEPS, the tests and test helpers against
DEPS and TEST_DEPS. A module's own headers are always allowed.

    tools/check_includes.py SOURCE_DIR

Prints each include that crosses a boundary it may not cross and exits 1
when there is any."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
internal = os.path.join(root, "internal")
include_re = re.compile(r'^\s*#\s*include\s+"internal/([a-z_]+)/')
module_re = re.compile(r"rvz_module\((\w+)([^)]*)\)", re.S)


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

bad = []
for name, (deps, test_deps) in modules.items():
    for dirpath, _, files in os.walk(os.path.join(internal, name)):
        for f in sorted(files):
            if not f.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.join(dirpath, f)
            is_test = f.endswith("_test.cpp") or os.sep + "testing" in dirpath
            allowed = (test_deps if is_test else deps) | {name}
            for n, line in enumerate(open(path, encoding="utf-8"), 1):
                m = include_re.match(line)
                if m and m.group(1) not in allowed:
                    rel = os.path.relpath(path, root)
                    bad.append(f"{rel}:{n}: includes internal/{m.group(1)}/, which module {name} does not link")

for b in bad:
    print(b)
if bad:
    sys.exit(1)
print(f"includes point one way in {len(modules)} modules")
