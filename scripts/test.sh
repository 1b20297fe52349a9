#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build runs the whole
# suite; a second build with AddressSanitizer and UndefinedBehaviorSanitizer
# (compiled while the first suite runs) runs the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Warnings are errors here (the release build does not make them so).
bash scripts/build.sh build -DRVZ_WERROR=ON
bash scripts/cupsd.sh start

status=0
# The sanitizer build needs only the unit tests. It compiles while the
# normal suite runs (most of that suite's time is spent waiting on
# services, timers and CUPS), at a lower priority; its output is shown
# when it is done.
cmake -S . -B build-asan -G Ninja -DRVZ_SANITIZE=ON -DRVZ_BENCH=OFF -DRVZ_WERROR=ON >/dev/null
asan_targets=$(cd build-asan && ctest -N -L unit | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ')
asan_log=$(mktemp /tmp/rvz-asan-build-XXXXXX)
TARGETS=$asan_targets nice -n 10 bash scripts/build.sh build-asan -DRVZ_SANITIZE=ON -DRVZ_BENCH=OFF -DRVZ_WERROR=ON \
  >"$asan_log" 2>&1 &
asan_pid=$!

(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 900) || status=1

asan_status=0
wait "$asan_pid" || asan_status=$?
cat "$asan_log"
rm -f "$asan_log"
if ((asan_status)); then
  echo "sanitizer build failed" >&2
  status=1
else
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$(nproc)" -L unit) || status=1
fi

if ((status)); then
  echo "test run failed: see the failures above" >&2
fi
exit $status
