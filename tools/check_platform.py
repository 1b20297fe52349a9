#!/usr/bin/env python3
"""Checks that the program's code outside the platform files uses nothing
that differs between macOS and Linux: no Linux-only call, flag, header or
file (/proc, accept4, SOCK_CLOEXEC, st_mtim, ...), none of macOS's
counterparts, no call whose results differ in form (statvfs), and no test
of __APPLE__ or __linux__. Such things belong in internal/base/platform.*
(see the list at its top).

    tools/check_platform.py SOURCE_DIR

Reads internal/, cmd/ and tools/ except the tests (*_test.cpp, testing/)
and the platform files; comments do not count. Prints each finding and
exits 1 when there is any."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")

# Where platform differences are allowed (relative to the source folder).
PLATFORM_FILES = {
    "internal/base/platform.h",
    "internal/base/platform.cpp",
    # The durable-sync helper: F_FULLFSYNC on macOS.
    "internal/base/durable.h",
    "internal/base/durable.cpp",
}

IDENTIFIERS = {
    # Linux-only calls
    "accept4", "pipe2", "dup3", "closefrom", "epoll_create", "epoll_create1", "epoll_ctl",
    "epoll_wait", "inotify_init", "inotify_init1", "inotify_add_watch", "eventfd", "signalfd",
    "timerfd_create", "memfd_create", "sendfile", "splice", "posix_fallocate", "fallocate",
    "statfs", "fstatfs", "statvfs", "fstatvfs", "prctl", "getrandom", "gettid", "unshare",
    "setns", "sched_setaffinity", "sync_file_range", "fdatasync", "mremap", "getauxval",
    "secure_getenv", "program_invocation_name", "pthread_setname_np", "pthread_getname_np",
    # Linux-only flags, fields and limits
    "SOCK_CLOEXEC", "SOCK_NONBLOCK", "MSG_NOSIGNAL", "O_DIRECT", "O_TMPFILE", "O_PATH",
    "O_NOATIME", "HOST_NAME_MAX", "st_mtim", "st_atim", "st_ctim", "SO_PEERCRED",
    "AF_NETLINK", "AF_PACKET", "NETLINK_ROUTE", "SIOCGIFCONF", "SIOCGIFADDR",
    # macOS's counterparts
    "SO_NOSIGPIPE", "F_FULLFSYNC", "MAXHOSTNAMELEN", "st_mtimespec", "st_atimespec",
    "st_ctimespec", "_NSGetEnviron", "kqueue", "kevent",
    # the tests of the system
    "__linux__", "__linux", "__APPLE__", "__MACH__", "TARGET_OS_MAC", "TARGET_OS_OSX",
}
HEADERS = re.compile(
    r"#\s*include\s*<(linux/[^>]*|sys/(epoll|inotify|eventfd|signalfd|timerfd|prctl|sendfile|vfs|"
    r"statfs|statvfs|random|sysinfo|mount|event)\.h|mach/[^>]*|CoreFoundation/[^>]*|"
    r"SystemConfiguration/[^>]*)>")
PATHS = re.compile(r'"(/proc/|/sys/|/dev/shm|/run/)')
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def code_only(text, keep_strings):
    """The text with comments blanked (and string and character literals
    too, unless keep_strings); lines stay where they were."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            lit = text[i:j]
            out.append(lit if keep_strings else c + " " * (len(lit) - 2) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def product_files():
    for top in ("internal", "cmd", "tools"):
        for dirpath, dirnames, files in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d != "testing")
            for f in sorted(files):
                if not f.endswith((".h", ".cpp", ".inc")) or f.endswith("_test.cpp"):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if rel not in PLATFORM_FILES:
                    yield path, rel


bad = []
for path, rel in product_files():
    text = open(path, encoding="utf-8").read()
    with_strings = code_only(text, keep_strings=True)
    bare = code_only(text, keep_strings=False)
    for n, (line, plain) in enumerate(zip(with_strings.splitlines(), bare.splitlines()), 1):
        found = [w for w in WORD.findall(plain) if w in IDENTIFIERS]
        if m := HEADERS.search(line):
            found.append("<" + m.group(1) + ">")
        if m := PATHS.search(line):
            found.append(m.group(1))
        for what in found:
            bad.append(f"{rel}:{n}: {what} differs between macOS and Linux: "
                       "it belongs in internal/base/platform.* (see the list at its top)")

for b in bad:
    print(b)
sys.exit(1 if bad else 0)
