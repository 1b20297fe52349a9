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
fi
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
[[ "${CONFIGURE_ONLY:-}" == 1 ]] && exit 0
# shellcheck disable=SC2086
ninja -C "$dir" -j "${JOBS:-$(nproc)}" ${TARGETS:-}
