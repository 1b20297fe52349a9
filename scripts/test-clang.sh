#!/usr/bin/env bash
# The build of Apple's compiler family: clang with libc++, warnings as
# errors, under AddressSanitizer and UndefinedBehaviorSanitizer. It builds
# the program and the unit tests (the tests without labels) and runs those
# tests with leak detection.
#
#   scripts/test-clang.sh build [DIR]   configure and compile (default DIR: build-clang)
#   scripts/test-clang.sh test [DIR]    run the unit tests of a built DIR
#   scripts/test-clang.sh [DIR]         both
set -euo pipefail
cd "$(dirname "$0")/.."

step=all
case ${1:-} in
  build | test) step=$1; shift ;;
esac
dir=${1:-build-clang}

# Debian 12's clang 16 is the oldest clang whose libc++ has std::expected.
export CC=${RVZ_CLANG:-clang-16} CXX=${RVZ_CLANGXX:-clang++-16}
args=(-DRVZ_LIBCXX=ON -DRVZ_SANITIZE=ON -DRVZ_BENCH=OFF -DRVZ_WERROR=ON)

if [[ $step != test ]]; then
  # A tree configured with another compiler is configured anew.
  if [[ -f $dir/CMakeCache.txt ]] && ! grep -qx "CMAKE_CXX_COMPILER:FILEPATH=$(command -v "$CXX")" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
  targets="print-service $(cd "$dir" && ctest -N -L unit | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ')"
  TARGETS=$targets bash scripts/build.sh "$dir" "${args[@]}"
fi

if [[ $step != build ]]; then
  cd "$dir"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$(nproc)" -L unit
fi
