#!/usr/bin/env bash
# Sets up, builds and runs every test. Three compiles: the normal build, on
# which the whole suite runs; the README's release build, which
# package_readme_test compiles from a clean clone; and a build with clang
# and libc++ (Apple's compiler family) under AddressSanitizer and
# UndefinedBehaviorSanitizer, which builds the program and runs the unit
# tests (scripts/test-clang.sh). The normal build compiles the program with
# the release build's flags, so the release build finds every object in the
# compiler cache and only links. Where the cache is cold (a fresh machine)
# the compiles take most of the time, so they come first and the tests that
# start services and wait on them never run beside a compile of normal
# priority:
#   1. the packages that compiling needs, then the normal build; beside it
#      the rest of the packages are installed (the print system, the
#      browser, clang), and then the sanitizer build starts, at a lower
#      priority;
#   2. the whole suite, package_readme_test among it; the sanitizer build
#      goes on at its lower priority in the time the suite spends waiting
#      on services, timers and CUPS;
#   3. the sanitizer build's unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build

status=0
logs=$(mktemp -d /tmp/rvz-test-XXXXXX)
trap 'rm -rf "$logs"' EXIT

# The sanitizer build (clang, libc++): the product and the unit tests,
# compiled and run.
sanitizer_build() { bash scripts/test-clang.sh build; }
sanitizer_tests() { bash scripts/test-clang.sh test; }

# 1. Warnings are errors here (the release build does not make them so).
# The compiler cache replays the warnings of an object it has (one compiled
# without -Werror, by scripts/run.sh or scripts/package.sh, say) without
# failing; so any warning in the output fails the run, and the objects that
# printed one are removed, so that the next run compiles them and shows
# it again.
# The rest of the packages install while the normal build compiles; the
# sanitizer build needs clang, so it waits for them.
(bash scripts/setup.sh && touch "$logs/setup.done") >"$logs/setup" 2>&1 &
setup_pid=$!
(renice -n 10 -p "$BASHPID" >/dev/null
 while kill -0 "$setup_pid" 2>/dev/null; do sleep 2; done
 [[ -f "$logs/setup.done" ]] && sanitizer_build) >"$logs/sanitizer" 2>&1 &
sanitizer_pid=$!
build_status=0
bash scripts/build.sh build -DRVZ_WERROR=ON 2>&1 | tee "$logs/build" || build_status=$?
warned=$(awk '/^\[[0-9]+\/[0-9]+\] / { obj = ($2 == "Building") ? $NF : "" }
              /warning:/ && obj != "" { print obj }' "$logs/build" | sort -u)
if [[ -n "$warned" ]]; then
  (cd build && rm -f $warned)
fi
setup_status=0
wait "$setup_pid" || setup_status=$?
if ((setup_status)); then
  cat "$logs/setup"
  echo "installing the packages failed" >&2
fi
if ((build_status)) || grep -q 'warning:' "$logs/build"; then
  echo "the build failed or warned" >&2
  build_status=1
fi
if ((setup_status || build_status)); then
  wait "$sanitizer_pid" || true
  exit 1
fi

# 2. The whole suite; the tests that take longest start first (see COST in
# cmake/modules.cmake). package_readme_test's release build finds the
# program's objects in the compiler cache. The tests labelled "long" run
# minutes of outages, restarts and back-offs, each in namespaces and with
# a print system of its own, and spend them waiting: they run beside the
# rest, each in a slot of its own, instead of taking the rest's slots.
bash scripts/cupsd.sh start
(cd build && ctest --output-on-failure -L long -j 4 --timeout 900) >"$logs/long" 2>&1 &
long_pid=$!
(cd build && ctest --output-on-failure -LE long -j "$(nproc)" --timeout 900) || status=1
wait "$long_pid" || status=1
cat "$logs/long"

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
