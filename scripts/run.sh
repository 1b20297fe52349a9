#!/usr/bin/env bash
# Sets up, builds and runs the service in the foreground (as root).
# The page is then at http://127.0.0.1:9641/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A user's build: a warning that another compiler version adds must not
# stop it (the test build, scripts/test.sh, keeps warnings as errors).
bash scripts/build.sh build -DRVZ_WERROR=OFF
bash scripts/cupsd.sh start
echo "The page will be at http://127.0.0.1:9641/" >&2
exec ./build/print-service -daemon
