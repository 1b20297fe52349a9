#!/usr/bin/env python3
"""Checks that the program syncs files only through the base library's
durable-sync helper (internal/base/durable.{h,cpp}): fsync(2) alone does not
put data on a Mac's disk, F_FULLFSYNC does, and the helper picks the right
call for each system. Tests, test helpers and benchmarks are not looked at.

    tools/check_syncs.py SOURCE_DIR

Prints each direct sync call and exits 1 when there is any."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
helper = os.path.join("internal", "base", "durable.cpp")
call_re = re.compile(r"\b(fsync|fdatasync|sync_file_range)\s*\(|\bF_FULLFSYNC\b|\bO_F?SYNC\b|\bO_DSYNC\b")
comment_re = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)

found = 0
for top in ("internal", "cmd"):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames[:] = [d for d in dirnames if d != "testing"]
        for name in sorted(filenames):
            if not name.endswith((".cpp", ".h")) or name.endswith("_test.cpp"):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if rel == helper:
                continue
            text = comment_re.sub(lambda m: "\n" * m.group(0).count("\n"), open(path, encoding="utf-8").read())
            for n, line in enumerate(text.splitlines(), 1):
                if call_re.search(line):
                    print(f"{rel}:{n}: sync outside base::SyncFile/SyncDir: {line.strip()}")
                    found += 1
sys.exit(1 if found else 0)
