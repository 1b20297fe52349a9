#!/usr/bin/env bash
# Installs every Debian package that the build, the service and the tests
# need. Idempotent and non-interactive; run as root.
#   scripts/setup.sh         everything
#   scripts/setup.sh build   only what compiling the program and the tests
#                            needs (scripts/test.sh installs the rest
#                            while the first compile runs)
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
case $what in
  build | all) ;;
  *) echo "usage: scripts/setup.sh [build]" >&2; exit 2 ;;
esac

# Each line says what needs its packages.
build_packages=(
  build-essential cmake ninja-build ccache git  # the build; git for the clean-clone install test
  libboost1.81-dev nlohmann-json3-dev zlib1g-dev libarchive-dev libfmt-dev
  libssl-dev  # TLS between two computers running this product
  libgtest-dev libgmock-dev
  python3  # the build's layout checks; test helpers
)
other_packages=(
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev googletest  # the clang/libc++ build (scripts/test-clang.sh)
  cups cups-daemon cups-client cups-filters  # the print system, in tests too
  cups-ipp-utils  # ipptool (CUPS tests), ippeveprinter (print path benchmark)
  qpdf poppler-utils  # PDF checks in tests
  iproute2 procps curl  # network namespaces, process checks, package test
  strace  # the write-order test records the system calls of a hold and a delivery
  bc pigz  # benchmarks: print path figures, the compression comparison
  dpkg-dev lintian systemd file  # the package and its test
  chromium fonts-noto-cjk  # page tests; the font shows the page's Chinese in screenshots
)
packages=("${build_packages[@]}")
[[ $what == all ]] && packages+=("${other_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm may come from another channel on a developer's machine;
# Debian's packages are installed only when the commands are missing.
if [[ $what == all ]]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's chromium through playwright-core (no browser
# download).
if [[ $what == all && -f package.json ]]; then
  if [[ ! -d node_modules/playwright-core ]]; then
    npm install --no-audit --no-fund --loglevel=error
  fi
fi
