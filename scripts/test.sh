#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build runs the whole
# suite; a second build with clang and libc++ (Apple's compiler family)
# under AddressSanitizer and UndefinedBehaviorSanitizer, compiled while the
# first suite runs, builds the program and runs the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Warnings are errors here (the release build does not make them so).
bash scripts/build.sh build -DRVZ_WERROR=ON
bash scripts/cupsd.sh start

status=0
# The clang build needs only the program and the unit tests. It compiles
# while the normal suite runs (most of that suite's time is spent waiting
# on services, timers and CUPS), at a lower priority; its output is shown
# when it is done.
clang_log=$(mktemp /tmp/rvz-clang-build-XXXXXX)
nice -n 10 bash scripts/test-clang.sh build >"$clang_log" 2>&1 &
clang_pid=$!

(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 900) || status=1

clang_status=0
wait "$clang_pid" || clang_status=$?
cat "$clang_log"
rm -f "$clang_log"
if ((clang_status)); then
  echo "clang/libc++ sanitizer build failed" >&2
  status=1
else
  bash scripts/test-clang.sh test || status=1
fi

if ((status)); then
  echo "test run failed: see the failures above" >&2
fi
exit $status
