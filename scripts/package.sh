#!/usr/bin/env bash
# Makes the Debian package rovovorirozivar-print-service_VERSION_ARCH.deb.
#   scripts/package.sh [--from-build BUILD_DIR] [--out DIR]
# By default it builds the program in release mode in build-release (only
# the program, not the tests) and packages that. --from-build packages the
# program of an existing build tree instead (building it there if it is
# out of date), so that a machine that has just built everything need not
# compile it again; the binary is stripped either way.
# The package goes to DIR (default: the build directory); its path is the
# last line of standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

usage() { sed -n '2,10s/^# \{0,1\}//p' "$0" >&2; exit 2; }

build=""
out=""
while (($#)); do
  case "$1" in
    --from-build) (($# >= 2)) || usage; build=$2; shift 2 ;;
    --out) (($# >= 2)) || usage; out=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "package.sh: unknown argument: $1" >&2; usage ;;
  esac
done

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

if [[ -z "$build" ]]; then
  build=build-release
  TARGETS=print-service bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DRVZ_BENCH=OFF >&2
else
  [[ -f "$build/CPackConfig.cmake" ]] || { echo "package.sh: $build is not a configured build tree" >&2; exit 1; }
  ninja -C "$build" print-service >&2
fi
build=$(cd "$build" && pwd)
out=${out:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# CPack's work folder is private to this run, so that two runs on one tree
# do not meet.
work=$(mktemp -d "${TMPDIR:-/tmp}/rvz-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work") >&2
deb=$(find "$work" -maxdepth 1 -name '*.deb' -print -quit)
[[ -n "$deb" ]] || { echo "package.sh: cpack made no package" >&2; exit 1; }
mv -f "$deb" "$out/"
echo "$out/$(basename "$deb")"
