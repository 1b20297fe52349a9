#!/usr/bin/env bash
# Sets up, builds and runs every test. Three compiles: the normal build, on
# which the whole suite runs; the README's release build, which
# package_readme_test compiles from a clean clone; and a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, which runs the unit
# tests. Where the compiler cache is cold (a fresh machine) the compiles
# take most of the time, so they come first and the tests that start
# services and wait on them never run beside a compile of normal priority:
#   1. the normal build and package_readme_test side by side (both compile);
#      the sanitizer build starts too, at a lower priority;
#   2. the rest of the suite, once both are done; the sanitizer build goes
#      on at its lower priority in the time the suite spends waiting on
#      services, timers and CUPS;
#   3. the sanitizer build's unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

status=0
logs=$(mktemp -d /tmp/rvz-test-XXXXXX)
trap 'rm -rf "$logs"' EXIT

# The sanitizer build: the product and the unit tests, compiled and run.
sanitizer_build() {
  cmake -S . -B build-asan -G Ninja -DRVZ_SANITIZE=ON -DRVZ_BENCH=OFF -DRVZ_WERROR=ON >/dev/null
  local targets
  targets=$(cd build-asan && ctest -N -L unit | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ')
  TARGETS=$targets bash scripts/build.sh build-asan -DRVZ_SANITIZE=ON -DRVZ_BENCH=OFF -DRVZ_WERROR=ON
}
sanitizer_tests() {
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$(nproc)" -L unit)
}

# 1. Warnings are errors here (the release build does not make them so).
# The README's install test needs only the configured tree: it compiles its
# own clone while this tree builds.
CONFIGURE_ONLY=1 bash scripts/build.sh build -DRVZ_WERROR=ON
(cd build && ctest --output-on-failure -R '^package_readme_test$' >"$logs/readme" 2>&1) &
readme_pid=$!
(renice -n 10 -p "$BASHPID" >/dev/null && sanitizer_build) >"$logs/sanitizer" 2>&1 &
sanitizer_pid=$!
build_status=0
bash scripts/build.sh build -DRVZ_WERROR=ON || build_status=$?
readme_status=0
wait "$readme_pid" || readme_status=$?
cat "$logs/readme"
if ((readme_status)); then status=1; fi
if ((build_status)); then
  echo "the build failed" >&2
  wait "$sanitizer_pid" || true
  exit 1
fi

# 2. The rest of the suite; the tests that take longest start first (see
# COST in cmake/modules.cmake).
bash scripts/cupsd.sh start
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 900 -E '^package_readme_test$') || status=1

# 3. The sanitizer build's unit tests.
sanitizer_status=0
wait "$sanitizer_pid" || sanitizer_status=$?
cat "$logs/sanitizer"
if ((sanitizer_status)); then
  echo "sanitizer build failed" >&2
  status=1
else
  sanitizer_tests || status=1
fi

if ((status)); then
  echo "test run failed: see the failures above" >&2
fi
exit $status
