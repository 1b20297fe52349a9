#!/usr/bin/env bash
# The README's install command, as written, on a clean clone:
#   bash scripts/sandbox.sh bash packaging/tests/readme_install_test.sh
# It clones this checkout (with its uncommitted changes to tracked files)
# into a temporary folder, runs step 1 of "Install as a service" there
# exactly as the README writes it (a release build of the program, then the
# package), and checks that the package is where step 2 installs it from,
# holds the program and that the program runs. The sandbox keeps it off
# the network: the machine must already have what scripts/setup.sh
# installs. The compiler cache is shared with every other build tree, so
# only a changed file is compiled again. Needs root (scripts/setup.sh).
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo; echo "== $*"; }

[[ $(id -u) == 0 ]] || skip "scripts/setup.sh needs root"
[[ "${RVZ_IN_SANDBOX:-}" == 1 ]] || fail "run it through scripts/sandbox.sh (no network)"
command -v git >/dev/null || skip "git is missing"
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || skip "$src is not a git checkout"

# The commands, read from the README so that the test and the text cannot
# drift apart: the line after "Build the package", and the apt line.
readme=$src/README.md
build_cmd=$(awk '/^1\. Build the package/ {f=1} f && /^   `bash scripts\/setup\.sh/ {print; exit}' "$readme" |
  sed -e 's/^ *`//' -e 's/`$//')
[[ "$build_cmd" == "bash scripts/setup.sh && bash scripts/package.sh" ]] ||
  fail "README's build command is now '$build_cmd'; update this test with it"
apt_cmd=$(grep -o '`apt install ./build-release/[^`]*`' "$readme" | tr -d '`' | head -n1)
deb_rel=${apt_cmd#apt install ./}
[[ -n "$deb_rel" && "$deb_rel" == build-release/*.deb ]] || fail "no apt install line in the README"

work=$(mktemp -d /tmp/rvz-readme-XXXXXX)
trap 'rm -rf "$work"' EXIT
clone=$work/clone

step "clone $src"
git clone --quiet --no-hardlinks "$src" "$clone"
# Tracked files as they are in the checkout, committed or not.
git -C "$src" diff --binary HEAD | git -C "$clone" apply --allow-empty
# The browser tests' node modules come with the checkout's; a clone would
# fetch them from the npm registry, and this test stays off the network.
if [[ -d "$src/node_modules" ]]; then
  ln -s "$src/node_modules" "$clone/node_modules"
fi

step "$build_cmd"
started=$SECONDS
out=$(cd "$clone" && bash -c "$build_cmd") || fail "the README's build command failed"
echo "took $((SECONDS - started)) s"
deb=$(tail -n1 <<<"$out")
echo "package.sh printed: $deb"

step "the package is where the README installs it from"
[[ "$deb" == "$clone/$deb_rel" ]] || fail "package.sh printed $deb; the README installs ./$deb_rel"
[[ -f "$deb" ]] || fail "no file $deb"
[[ $(dpkg-deb -f "$deb" Package) == rovovorirozivar-print-service ]] || fail "wrong package name"
want=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$clone/cmd/print-service/cli.h")
[[ $(dpkg-deb -f "$deb" Version) == "$want" ]] || fail "the package's version is not the program's ($want)"

step "the packaged program is a release build and runs"
dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/sbin/print-service
[[ -x "$program" ]] || fail "no /usr/sbin/print-service in the package"
grep -q -- '-O3' "$clone/build-release/build.ninja" || fail "build-release was not compiled in release mode"
version=$("$program" -version) || fail "the packaged program does not run"
echo "$version"
grep -qF "$want" <<<"$version" || fail "unexpected version text: $version"
file "$program" | grep -q "stripped" || fail "the program is not stripped"
file "$program" | grep -q "not stripped" && fail "the program is not stripped"

echo
echo "PASS"
