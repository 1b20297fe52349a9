#!/usr/bin/env bash
# Builds the project: scripts/build.sh [BUILD_DIR [extra cmake arguments...]]
# With TARGETS set (blank-separated), builds only those targets; with
# CONFIGURE_ONLY=1, only configures.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Clones in other folders share the cache.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  # A build with warnings as errors and one without share their objects
  # (see RVZ_WERROR in CMakeLists.txt).
  export CCACHE_IGNOREOPTIONS=-Werror
  # A file not in the cache is compiled at once: its includes are read from
  # the compiler's dependency file, not from a separate preprocessor run
  # (that run costs a few seconds for a file that includes Asio and Beast).
  export CCACHE_DEPEND=1
  # The tests' precompiled header (cmake/modules.cmake): the cache checks
  # the header's contents, not the macros and time stamps inside it.
  export CCACHE_SLOPPINESS=pch_defines,time_macros
fi
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
[[ "${CONFIGURE_ONLY:-}" == 1 ]] && exit 0
# (macOS has no nproc.)
# shellcheck disable=SC2086
ninja -C "$dir" -j "${JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu)}" ${TARGETS:-}
