#!/usr/bin/env bash
# Runs a command inside a network and mount namespace of its own, with only
# the loopback interface and a private CUPS daemon, so that a test may scan
# its networks, bind the product's fixed ports and change print queues
# without touching the machine's own networks, ports or printers.
#   scripts/sandbox.sh COMMAND [ARGS...]
# Needs root (unshare). Exits with the command's status.
set -euo pipefail

if [[ "${RVZ_IN_SANDBOX:-}" != 1 ]]; then
  exec unshare --net --mount --propagation private --fork \
    env RVZ_IN_SANDBOX=1 bash "$0" "$@"
fi

ip link set lo up

work=$(mktemp -d /tmp/rvz-sandbox-XXXXXX)
cleanup() {
  if [[ -n "${cupsd_pid:-}" ]]; then
    kill "$cupsd_pid" 2>/dev/null || true
    wait "$cupsd_pid" 2>/dev/null || true
  fi
  # The mounts vanish with the namespace; only the backing folder is ours.
  umount -l /etc/cups /run/cups /var/spool/cups /var/cache/cups /var/log/cups 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Private CUPS state: configuration copied from the machine's, everything else empty.
cp -a /etc/cups "$work/etc"
mkdir -p "$work/run" "$work/spool/tmp" "$work/cache" "$work/log"
chown root:lp "$work/spool" "$work/spool/tmp" "$work/cache" 2>/dev/null || true
chmod 0710 "$work/spool"; chmod 1770 "$work/spool/tmp"; chmod 0770 "$work/cache"
rm -f "$work/etc/printers.conf" "$work/etc/printers.conf.O" "$work/etc/ppd/"* 2>/dev/null || true
# No printer discovery in here.
sed -i -e 's/^Browsing .*/Browsing No/' "$work/etc/cupsd.conf"
# A test that reads what a queue printed may ask for file: devices.
if [[ "${RVZ_SANDBOX_FILE_DEVICE:-}" == 1 ]]; then
  sed -i -e '/^FileDevice /d' "$work/etc/cups-files.conf"
  echo "FileDevice Yes" >> "$work/etc/cups-files.conf"
fi
mkdir -p /run/cups /var/spool/cups /var/cache/cups /var/log/cups
mount --bind "$work/etc" /etc/cups
mount --bind "$work/run" /run/cups
mount --bind "$work/spool" /var/spool/cups
mount --bind "$work/cache" /var/cache/cups
mount --bind "$work/log" /var/log/cups

/usr/sbin/cupsd -f &
cupsd_pid=$!
# Well under a second on a quiet machine; a machine that compiles beside
# the tests may take many. The wait ends when it answers, or at once when
# it has ended.
for _ in $(seq 1 2400); do
  if lpstat -r 2>/dev/null | grep -q "scheduler is running"; then break; fi
  kill -0 "$cupsd_pid" 2>/dev/null || break
  sleep 0.1
done
lpstat -r | grep -q "scheduler is running" || { echo "sandbox: cupsd did not start" >&2; exit 1; }

export RVZ_SANDBOX_DIR="$work"
set +e
"$@"
status=$?
set -e
exit $status
