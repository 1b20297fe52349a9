#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build runs the whole
# suite; a second build with AddressSanitizer and UndefinedBehaviorSanitizer
# runs the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh build
bash scripts/cupsd.sh start

status=0
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 900) || status=1

# The sanitizer build needs only the unit tests.
cmake -S . -B build-asan -G Ninja -DRVZ_SANITIZE=ON -DRVZ_BENCH=OFF >/dev/null
TARGETS=$(cd build-asan && ctest -N -L unit | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ') \
  bash scripts/build.sh build-asan -DRVZ_SANITIZE=ON -DRVZ_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)" -L unit) || status=1

if ((status)); then
  echo "test run failed: see the failures above" >&2
fi
exit $status
