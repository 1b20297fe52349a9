#!/bin/bash
# Removes the print service from this Mac: stops its launch daemon, deletes
# the print queues it made, then removes its program, its launch daemon
# description, its data directory (settings, job history, log), this
# script's installed folder and the installer's receipt.
#   sudo uninstall.sh [--dry-run]
# --dry-run prints each step and changes nothing (it runs anywhere, as any
# user).
set -euo pipefail

label=com.rovovorirozivar.print-service
plist=/Library/LaunchDaemons/$label.plist
program=/usr/local/sbin/print-service
datadir="/Library/Application Support/RovoVoriroZivar"
# Where the installer package puts this script, and the package's identifier.
sharedir=/usr/local/share/rovovorirozivar
pkgid=com.rovovorirozivar.print-service

dry=0
case "${1:-}" in
  "") ;;
  -n|--dry-run) dry=1 ;;
  -h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "uninstall.sh: unknown argument: $1" >&2; exit 2 ;;
esac

if ((!dry)); then
  if [[ "$(uname -s)" != Darwin ]]; then
    echo "uninstall.sh: this removes the macOS service; on this system use --dry-run to see its steps" >&2
    exit 1
  fi
  if [[ "$(id -u)" != 0 ]]; then
    echo "uninstall.sh: run it as root (sudo)" >&2
    exit 1
  fi
fi

# Runs a step, or only shows it with --dry-run. A step that fails is
# reported and the next one follows, so that a half-installed service can
# still be removed.
step() {
  if ((dry)); then
    printf 'would run:'
    printf ' %q' "$@"
    printf '\n'
    return 0
  fi
  "$@" || echo "uninstall.sh: failed (going on): $*" >&2
}

# Stop the service first, so that it does not re-create what is removed.
if ((dry)); then
  step launchctl bootout "system/$label"
elif launchctl print "system/$label" >/dev/null 2>&1; then
  # bootout is the current form; unload serves systems that lack it.
  launchctl bootout "system/$label" 2>/dev/null || step launchctl unload "$plist"
fi
# The queues are removed while the program and its settings still exist;
# the program first says how many jobs have not printed yet and where they
# are, then prints each queue it removes.
if ((dry)) || [[ -x "$program" ]]; then
  step "$program" -remove-queues
fi
step rm -f "$plist"
step rm -f "$program"
step rm -rf "$datadir"
step rm -rf "$sharedir"
# A service installed by hand has no receipt.
if ((dry)) || pkgutil --pkg-info "$pkgid" >/dev/null 2>&1; then
  step pkgutil --forget "$pkgid"
fi
if ((dry)); then
  echo "dry run: nothing was changed"
else
  echo "The print service is removed."
fi
