#!/usr/bin/env bash
# Makes sure the machine's CUPS daemon runs (there is no init system here):
#   scripts/cupsd.sh start | stop | status
set -euo pipefail

running() { lpstat -r 2>/dev/null | grep -q "scheduler is running"; }

case "${1:-start}" in
  start)
    if running; then exit 0; fi
    mkdir -p /run/cups
    # cupsd outlives whoever started it: it gets no descriptor of theirs
    # (a test run under flock would otherwise leave the lock taken).
    (
      for fd in /proc/self/fd/*; do
        n=${fd##*/}
        if [ "$n" -gt 2 ]; then eval "exec $n>&-" 2>/dev/null || true; fi
      done
      exec /usr/sbin/cupsd -f
    ) >/dev/null 2>&1 &
    pid=$!
    # Until it answers, or it has ended; a busy machine may take many seconds.
    for _ in $(seq 1 2400); do
      running && exit 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    echo "cupsd did not start" >&2
    exit 1
    ;;
  stop)
    # Only this machine's own: a sandboxed run (its own network and mounts)
    # keeps its daemon.
    for pid in $(pgrep -x cupsd || true); do
      if [ "$(readlink "/proc/$pid/ns/net")" = "$(readlink /proc/self/ns/net)" ] &&
        [ "$(readlink "/proc/$pid/ns/mnt")" = "$(readlink /proc/self/ns/mnt)" ]; then
        kill "$pid" 2>/dev/null || true
      fi
    done
    ;;
  status)
    running
    ;;
esac
