#!/usr/bin/env bash
# One "computer" of a two-computer test, run inside scripts/sandbox.sh (its
# own network and mount namespace with a private cupsd):
#   computer.sh IFNAME ADDR/PREFIX DATA_DIR SERVICE [QUEUE PPD DEVICE]
# Waits until the test has moved IFNAME into this namespace, gives it the
# address, optionally makes a local queue, then runs the service in the
# foreground with its data in DATA_DIR.
set -euo pipefail
ifname=$1 addr=$2 data=$3 service=$4
# The test moves it in as soon as the namespace exists; on a busy machine
# that may take many seconds (the test waits as long, see kStartLimit).
for _ in $(seq 1 4800); do
  if ip link show "$ifname" >/dev/null 2>&1; then break; fi
  sleep 0.05
done
ip addr add "$addr" dev "$ifname"
ip link set "$ifname" up
if [[ $# -ge 7 ]]; then
  lpadmin -p "$5" -E -v "$7" -P "$6" 2>/dev/null
fi
mkdir -p "$data"
export RVZ_DATA_DIR="$data"
echo "computer ready" >&2
exec "$service" -daemon
