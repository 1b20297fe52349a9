#!/usr/bin/env bash
# Makes the macOS installer package print-service-VERSION.pkg (pkgbuild).
#   scripts/package-macos.sh [--from-build BUILD_DIR] [--out DIR] [--sign IDENTITY]
#   scripts/package-macos.sh --stage DIR --program FILE
# The package installs the program as /usr/local/sbin/print-service, the
# launch daemon in /Library/LaunchDaemons and the uninstall script as
# /usr/local/share/rovovorirozivar/uninstall.sh; its postinstall script
# makes the data directory and starts the daemon.
# By default it builds the program in release mode in build-release (only
# the program); --from-build packages the program of an existing build tree.
# --sign signs the package with that installer identity from the keychain
# ("Developer ID Installer: ..."); without it the package is unsigned.
# --stage only lays out the package's files and scripts in DIR (any
# system; nothing is built or packaged).
# The package goes to DIR (default: the build directory); its path is the
# last line of standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

usage() { sed -n '2,16s/^# \{0,1\}//p' "$0" >&2; exit 2; }

label=com.rovovorirozivar.print-service
pkgid=$label
build=""
out=""
identity=""
stage=""
program=""
while (($#)); do
  case "$1" in
    --from-build) (($# >= 2)) || usage; build=$2; shift 2 ;;
    --out) (($# >= 2)) || usage; out=$2; shift 2 ;;
    --sign) (($# >= 2)) || usage; identity=$2; shift 2 ;;
    --stage) (($# >= 2)) || usage; stage=$2; shift 2 ;;
    --program) (($# >= 2)) || usage; program=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "package-macos.sh: unknown argument: $1" >&2; usage ;;
  esac
done

version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' cmd/print-service/cli.h)
[[ -n "$version" ]] || { echo "package-macos.sh: no version in cmd/print-service/cli.h" >&2; exit 1; }

# The package's files under ROOT and its installer scripts under SCRIPTS.
# Modes are set here; pkgbuild gives every file to root:wheel.
lay_out() {
  local root=$1 scripts=$2 prog=$3
  install -d -m 0755 "$root/usr/local/sbin" "$root/Library/LaunchDaemons" \
    "$root/usr/local/share/rovovorirozivar" "$scripts"
  install -m 0755 "$prog" "$root/usr/local/sbin/print-service"
  install -m 0644 packaging/macos/$label.plist "$root/Library/LaunchDaemons/$label.plist"
  install -m 0755 packaging/macos/uninstall.sh "$root/usr/local/share/rovovorirozivar/uninstall.sh"
  install -m 0755 packaging/macos/postinstall "$scripts/postinstall"
}

if [[ -n "$stage" ]]; then
  [[ -n "$program" && -f "$program" ]] || { echo "package-macos.sh: --stage needs --program FILE" >&2; exit 2; }
  mkdir -p "$stage"
  lay_out "$stage/root" "$stage/scripts" "$program"
  echo "$stage"
  exit 0
fi

if [[ "$(uname -s)" != Darwin ]]; then
  echo "package-macos.sh: pkgbuild is a macOS tool; here only --stage works" >&2
  exit 1
fi
for tool in cmake ninja pkgbuild otool; do
  command -v "$tool" >/dev/null || { echo "package-macos.sh: $tool is missing" >&2; exit 1; }
done

if [[ -z "$build" ]]; then
  build=build-release
  # The program must run on a Mac without Homebrew: fmt is compiled in
  # (header-only), OpenSSL is linked statically, libarchive is the one
  # macOS ships (linked through the SDK's stub, with Homebrew's headers),
  # zlib and libc++ are the system's.
  brew=$(brew --prefix)
  sdk=$(xcrun --show-sdk-path)
  archive_lib=$sdk/usr/lib/libarchive.tbd
  [[ -f "$archive_lib" ]] || { echo "package-macos.sh: no $archive_lib in the SDK" >&2; exit 1; }
  TARGETS=print-service bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DRVZ_BENCH=OFF \
    -DOPENSSL_ROOT_DIR="$brew/opt/openssl@3" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DLibArchive_INCLUDE_DIR="$brew/opt/libarchive/include" -DLibArchive_LIBRARY="$archive_lib" >&2
else
  [[ -f "$build/CMakeCache.txt" ]] || { echo "package-macos.sh: $build is not a configured build tree" >&2; exit 1; }
  ninja -C "$build" print-service >&2
fi
build=$(cd "$build" && pwd)
out=${out:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/rvz-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$build/print-service" "$work/print-service"
strip -x "$work/print-service"
# Apple silicon runs only signed code: strip drops the linker's ad-hoc
# signature, so the program is signed (ad hoc) again.
codesign --force --sign - "$work/print-service" >&2
lay_out "$work/root" "$work/scripts" "$work/print-service"

# Every library the program loads must be part of macOS.
if otool -L "$work/root/usr/local/sbin/print-service" | tail -n +2 | awk '{print $1}' |
  grep -Ev '^(/usr/lib/|/System/Library/)'; then
  echo "package-macos.sh: the program needs the libraries above, which a Mac does not have" >&2
  [[ "$build" == */build-release ]] && exit 1
  echo "package-macos.sh: (a package of a development tree: fine for a test, not to hand out)" >&2
fi

pkg=$out/print-service-$version.pkg
# (macOS's own bash 3.2 calls an empty array unbound.)
sign=(--identifier "$pkgid")
[[ -n "$identity" ]] && sign+=(--sign "$identity")
pkgbuild --root "$work/root" --scripts "$work/scripts" "${sign[@]}" --version "$version" \
  --install-location / --ownership recommended "$pkg" >&2
echo "$pkg"
