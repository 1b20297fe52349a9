#!/usr/bin/env bash
# The Debian package from end to end, on this machine:
#   bash scripts/sandbox.sh bash packaging/tests/deb_test.sh BUILD_DIR
# It packages the program of BUILD_DIR (stripped), checks the package's
# files, modes, owners, dependencies and lintian, checks the systemd unit,
# then installs the package with dpkg -i, runs the installed service
# (directly where there is no init system, confined as its unit would
# confine it) against a test share host, prints a job and the test page,
# upgrades the package and purges it. The sandbox gives it a
# private CUPS daemon and network; dpkg itself writes to the machine's /usr,
# so every path ends in a purge, also on failure. Needs root.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
pkg=rovovorirozivar-print-service
unit=rovovorirozivar.service
datadir=/var/lib/rovovorirozivar
program=/usr/sbin/print-service
queue=Viri_Office_Laser
# Worst acceptable "systemd-analyze security" exposure of the unit (0 is
# best, 10 worst); the README records the figure.
max_exposure=1.6
# What the package may leave behind on the machine once purged.
leftovers=(
  "$datadir" "$program" "/lib/systemd/system/$unit"
  "/etc/systemd/system/multi-user.target.wants/$unit"
  "/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also"
  "/var/lib/systemd/deb-systemd-helper-masked/$unit"
)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo; echo "== $*"; }

(($# == 1)) || fail "usage: deb_test.sh BUILD_DIR"
build=$(cd "$1" && pwd)
[[ $(id -u) == 0 ]] || skip "installing a package needs root"
[[ "${RVZ_IN_SANDBOX:-}" == 1 ]] || fail "run it through scripts/sandbox.sh (private CUPS and network)"
for tool in dpkg-deb dpkg-shlibdeps lintian systemd-analyze curl python3 lpstat lp unshare setpriv; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup.sh"
done

# The machine must not have the package or its data already: purging would
# take someone's printers and settings with it.
state=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
[[ -z "$state" || "$state" == not-installed ]] ||
  fail "refusing to run: $pkg is already on this machine (state: $state); this test installs and purges it"
for f in "${leftovers[@]}"; do
  [[ ! -e "$f" ]] || fail "refusing to run: $f exists already (a service run from a checkout, or an earlier install)"
done

unset RVZ_DATA_DIR
work=$(mktemp -d /tmp/rvz-deb-test-XXXXXX)
installed=0
pids=()
# Where systemd runs, the package would start its unit on the machine's own
# network and CUPS; the test keeps it masked for as long as it runs and
# starts the program itself inside the sandbox.
systemd_pid1=0
[[ "$(ps -o comm= -p 1)" == systemd ]] && systemd_pid1=1
if ((systemd_pid1)); then
  systemctl --runtime mask "$unit" >/dev/null
fi
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  if ((installed)); then
    dpkg --purge "$pkg" >"$work/cleanup.log" 2>&1 || { echo "cleanup: dpkg --purge failed:"; cat "$work/cleanup.log"; }
    rm -rf "$datadir"
  fi
  if ((systemd_pid1)); then
    systemctl --runtime unmask "$unit" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
eventually() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

# Starts the installed service in the background; its log goes to $1.
# With "confined" as $2 it runs as the unit confines it, as far as that can
# be had without systemd: the file system read-only except the data
# directory, a private /tmp, no capabilities and no new privileges.
daemon_pid=""
start_service() {
  if [[ "${2:-}" == confined ]]; then
    unshare --mount --propagation private bash -c '
      set -e
      mount --bind "$1" "$1"
      mount -t tmpfs -o mode=1777 tmpfs /tmp
      for m in $(awk "{ print \$2 }" /proc/self/mounts | sort -u); do
        case "$m" in /proc*|/sys*|/dev*|"$1"|/tmp) continue ;; esac
        mount -o remount,bind,ro "$m"
      done
      if touch /etc/.rvz-write-test 2>/dev/null; then echo "/etc is writable" >&2; exit 1; fi
      exec setpriv --bounding-set=-all --inh-caps=-all --ambient-caps=-all --no-new-privs "$2" -daemon
    ' confine "$datadir" "$program" >"$1" 2>&1 &
  else
    "$program" -daemon >"$1" 2>&1 &
  fi
  daemon_pid=$!
  pids+=("$daemon_pid")
  eventually 30 curl -fs -o /dev/null http://127.0.0.1:9641/ ||
    { cat "$1"; fail "the installed service's page did not answer on 127.0.0.1:9641"; }
}
# A child that has ended and been waited for is no longer ours to signal.
forget() {
  local keep=() p
  for p in "${pids[@]}"; do
    [[ "$p" == "$1" ]] || keep+=("$p")
  done
  pids=("${keep[@]}")
}
# Waits for the service started last to end; sets service_status.
wait_service() {
  service_status=0
  wait "$daemon_pid" || service_status=$?
  forget "$daemon_pid"
}

ui_post() {
  curl -fsS -X POST -H 'X-VeziZadud-UI: 1' -H 'Content-Type: application/json' \
    --data "$2" "http://127.0.0.1:9641$1"
}

# ---------------------------------------------------------------------------
step "building the package from $build"
version=$("$build/print-service" -version)
arch=$(dpkg --print-architecture)
deb=$(bash "$src/scripts/package.sh" --from-build "$build" --out "$work" | tail -n 1)
[[ "$(basename "$deb")" == "${pkg}_${version}_${arch}.deb" ]] ||
  fail "package file is $(basename "$deb"), expected ${pkg}_${version}_${arch}.deb"
echo "$deb"

step "control fields and dependencies"
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == "$pkg" ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version), the program says $version"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# Every library the program loads must come from a package it depends on,
# or a fresh machine's apt would not pull it in.
# "cups" brings the socket backend and the PDF filter that every queue uses.
needed=(cups cups-daemon cups-client)
while read -r lib; do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && !found { print $NF; found = 1 }')
  [[ -n "$path" ]] || fail "cannot find $lib on this machine"
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null ||
          dpkg -S "${path#/usr}" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null || true)
  [[ -n "$owner" ]] || fail "no package owns $path"
  needed+=("${owner%%:*}")
done < <(objdump -p "$build/print-service" | awk '$1 == "NEEDED" { print $2 }')
depends_names=$(tr ',' '\n' <<<"$depends" | sed -e 's/^ *//' -e 's/ .*//')
for p in $(printf '%s\n' "${needed[@]}" | sort -u); do
  grep -Fxq "$p" <<<"$depends_names" || fail "Depends lacks $p: $depends"
done
echo "Depends covers: $(printf '%s ' $(printf '%s\n' "${needed[@]}" | sort -u))"

# What the service needs of CUPS at run time must come with the package's
# dependencies, directly or through theirs: the daemon, the tools it runs,
# the socket backend of its queues (Debian keeps it in backend-available
# and links it in from the postinst of "cups") and the PDF filter that
# their description files name. This machine has them all installed, so
# only the dependency closure tells what a fresh machine would get.
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
            --no-breaks --no-replaces --no-enhances $depends_names | grep -v '^ ' | sort -u)
for f in /usr/sbin/cupsd /usr/sbin/lpadmin /usr/bin/lp /usr/bin/lpstat /usr/bin/lpoptions \
         /usr/lib/cups/backend-available/socket /usr/lib/cups/filter/pdftopdf; do
  owner=$(dpkg -S "$f" 2>/dev/null | head -1) || true
  [[ -n "$owner" ]] || fail "no package owns $f on this machine"
  owner=${owner%%:*}
  grep -Fxq "$owner" <<<"$closure" || fail "$f comes with $owner, which the package's dependencies do not pull in: $depends"
done
echo "the dependencies bring CUPS's daemon, tools, socket backend and PDF filter"

mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
  [[ "$(stat -c %a "$work/control/$s")" == 755 ]] || fail "maintainer script $s is not 0755"
done

step "files, modes and owners"
dpkg-deb -c "$deb" | tee "$work/contents"
# mode, owner, path of every file; directories are checked below.
expected="-rwxr-xr-x root/root ./usr/sbin/print-service
-rw-r--r-- root/root ./lib/systemd/system/$unit
-rw-r--r-- root/root ./usr/share/applications/rovovorirozivar.desktop
-rw-r--r-- root/root ./usr/share/icons/hicolor/72x72/apps/rovovorirozivar.png
-rw-r--r-- root/root ./usr/share/man/man8/print-service.8.gz
-rw-r--r-- root/root ./usr/share/doc/$pkg/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/$pkg/copyright"
actual=$(awk '$1 !~ /^d/ { print $1, $2, $6 }' "$work/contents" | sort)
if [[ "$actual" != "$(sort <<<"$expected")" ]]; then
  diff <(sort <<<"$expected") <(echo "$actual") || true
  fail "the package's files differ from the list above (- expected, + packaged)"
fi
bad_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' "$work/contents")
[[ -z "$bad_dirs" ]] || fail "directories with another mode or owner than 0755 root/root: $bad_dirs"
grep -Eq '^drwxr-xr-x root/root .* \./var/lib/rovovorirozivar/$' "$work/contents" ||
  fail "the package does not make $datadir"

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
grep -q ', stripped' <<<"$(file "$work/root$program")" || fail "the packaged program is not stripped: $(file "$work/root$program")"
grep -q 'PNG image data, 72 x 72, 8-bit/color RGBA' <<<"$(file "$work/root/usr/share/icons/hicolor/72x72/apps/rovovorirozivar.png")" ||
  fail "the icon is not a 72x72 RGBA PNG"
# The manual documents every flag that the program knows.
flags=$("$build/print-service" -help 2>&1 | awk '/^  -/ { print substr($1, 2) }')
[[ -n "$flags" ]] || fail "print-service -help listed no flags"
for f in $flags; do
  grep -Fq "\\-${f//-/\\-}" <<<"$(zcat "$work/root/usr/share/man/man8/print-service.8.gz")" ||
    fail "the manual page does not describe -$f"
done

step "lintian"
# Warnings are listed; an error fails the test.
lstatus=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || lstatus=$?
cat "$work/lintian"
if ((lstatus)) || grep -q '^E: ' "$work/lintian"; then fail "lintian reports errors (status $lstatus)"; fi

step "systemd unit: security exposure"
systemd-analyze security --offline=true --no-pager "$work/root/lib/systemd/system/$unit" >"$work/security" 2>&1 ||
  { cat "$work/security"; fail "systemd-analyze security failed"; }
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security")
[[ -n "$exposure" ]] || { cat "$work/security"; fail "no exposure level in systemd-analyze security's report"; }
echo "exposure: $exposure (at most $max_exposure)"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
  { cat "$work/security"; fail "the unit's exposure $exposure is worse than $max_exposure"; }

# ---------------------------------------------------------------------------
step "dpkg -i"
installed=1
dpkg -i "$deb" 2>&1 | tee "$work/install.log"
[[ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg")" == installed ]] || fail "the package is not installed"
if ((!systemd_pid1)); then
  grep -Fq "start it as root with: $program -daemon" "$work/install.log" ||
    fail "postinst did not say how to start the service where systemd does not run"
fi
[[ "$(stat -c '%a %U %G' "$datadir")" == "755 root root" ]] || fail "$datadir: $(stat -c '%a %U %G' "$datadir")"
[[ "$("$program" -version)" == "$version" ]] || fail "the installed program is not version $version"

step "systemd-analyze verify"
systemd-analyze verify "/lib/systemd/system/$unit" >"$work/verify" 2>&1 || { cat "$work/verify"; fail "systemd-analyze verify failed"; }
cat "$work/verify"
if grep -q "$unit" "$work/verify"; then fail "systemd-analyze verify complains about the unit"; fi

step "the hardened unit under systemd-run"
if ((!systemd_pid1)); then
  echo "SKIPPED: systemd is not PID 1 here (PID 1 is $(ps -o comm= -p 1)), so systemd-run cannot start a unit"
else
  # The unit's own hardening, in this test's network namespace and with the
  # sandbox's CUPS daemon; the data directory is the installed one.
  props=()
  while IFS= read -r line; do
    props+=(-p "$line")
  done < <(sed -n '/^\[Service\]/,/^\[/{/^[A-Z][A-Za-z]*=/p}' "/lib/systemd/system/$unit" |
           grep -Ev '^(Type|ExecStart|Restart|RestartSec)=')
  props+=(-p "NetworkNamespacePath=/proc/$$/ns/net" -p "BindPaths=$RVZ_SANDBOX_DIR/run:/run/cups")
  systemd-run --pipe --wait --collect --unit=rvz-deb-test-hardened "${props[@]}" "$program" -daemon \
    >"$work/hardened.log" 2>&1 &
  hardened=$!
  pids+=("$hardened")
  eventually 30 curl -fs -o /dev/null http://127.0.0.1:9641/ ||
    { cat "$work/hardened.log"; fail "the page did not answer with the unit's hardening"; }
  systemctl stop rvz-deb-test-hardened.service || true
  hstatus=0
  wait "$hardened" || hstatus=$?
  forget "$hardened"
  cat "$work/hardened.log"
  ((hstatus == 0)) || fail "the hardened service did not stop cleanly (status $hstatus)"
fi

# ---------------------------------------------------------------------------
step "the installed service prints a job"
mkdir "$work/received"
"$build/rvz-test-share-host" -dir "$work/received" -printer "Office Laser" -port 9640 \
  >"$work/host.log" 2>&1 &
pids+=($!)
eventually 20 grep -q "listening on 9640" "$work/host.log" || { cat "$work/host.log"; fail "the test share host did not start"; }

start_service "$work/service1.log" confined
caps=$(awk '$1 == "CapEff:" || $1 == "NoNewPrivs:" { print $1, $2 }' "/proc/$daemon_pid/status")
[[ "$caps" == $'CapEff: 0000000000000000\nNoNewPrivs: 1' ]] || fail "the service is not confined: $caps"
grep -q '<title>Dazozazu</title>' <<<"$(curl -fsS http://127.0.0.1:9641/)" || fail "the page is not the service's page"
add=$(ui_post /api/add '{"addr":"127.0.0.1","key":"","printer":"Office Laser","name":"Office Laser"}')
[[ "$add" == '{"ok":true,"name":"Office Laser"}' ]] || { cat "$work/service1.log"; fail "adding the printer answered $add"; }
grep -q 'socket://127.0.0.1:19640' <<<"$(lpstat -v "$queue")" || fail "no queue $queue to the forwarder"
printf 'a job through the installed service\n' >"$work/job.txt"
lp -d "$queue" -t "from the package" "$work/job.txt"
eventually 60 compgen -G "$work/received/job-*.pdf" >/dev/null ||
  { cat "$work/service1.log"; lpstat -o; fail "the share host received no job"; }
[[ "$(head -c 5 "$work"/received/job-0001.pdf)" == '%PDF-' ]] || fail "the received job is not a PDF"
eventually 10 grep -q '"doc":"from the package"' "$datadir/jobs.log" || fail "the job is not in $datadir/jobs.log"
# The test page: written to the private /tmp and printed with lp.
id=$(curl -fsS http://127.0.0.1:9641/api/state | python3 -c 'import json, sys; print(json.load(sys.stdin)["remotes"][0]["id"])')
testpage=$(ui_post /api/test "{\"id\":\"$id\"}")
[[ "$testpage" == '{"ok":true}' ]] || { cat "$work/service1.log"; fail "the test page answered $testpage"; }
eventually 60 test -e "$work/received/job-0002.pdf" || { cat "$work/service1.log"; fail "the test page did not arrive"; }

step "SIGTERM stops it"
kill -TERM "$daemon_pid"
wait_service
((service_status == 0)) || { cat "$work/service1.log"; fail "the service did not exit with status 0 on SIGTERM"; }

# ---------------------------------------------------------------------------
step "upgrades keep the settings, the job history and the waiting jobs"
mkdir -p "$datadir/held"
printf '%%PDF-1.4 a job waiting for its office computer\n' >"$datadir/held/waiting.pdf"
keep=(config.json jobs.log held/waiting.pdf)
( cd "$datadir" && sha256sum "${keep[@]}" ) >"$work/kept.sha256"
# The same version again, then a newer one made from the same package.
mkdir "$work/bumped"
dpkg-deb -R "$deb" "$work/bumped"
sed -i "s/^Version: .*/Version: ${version}+1/" "$work/bumped/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/bumped" "$work/bumped.deb" >/dev/null
for d in "$deb" "$work/bumped.deb"; do
  dpkg -i "$d" 2>&1 | tee "$work/upgrade.log"
  ( cd "$datadir" && sha256sum --quiet -c "$work/kept.sha256" ) || fail "installing over the package changed the files above"
  [[ "$(stat -c %a "$datadir/config.json")" == 600 ]] || fail "config.json lost its mode 0600"
  lpstat -v "$queue" >/dev/null 2>&1 || fail "the upgrade removed the print queue"
done
[[ "$(dpkg-query -W -f='${Version}' "$pkg")" == "${version}+1" ]] || fail "the newer version was not installed"

# ---------------------------------------------------------------------------
step "dpkg --purge stops the service, says what still waits, removes the queues and the data"
start_service "$work/service2.log"
# A job that has not printed when the package goes (held by its user, so
# the service leaves it alone): the removal says so before the queue goes.
lp -d "$queue" -H indefinite -t "still waiting" "$work/job.txt" >/dev/null
dpkg --purge "$pkg" 2>&1 | tee "$work/purge.log"
installed=0
wait_service
((service_status == 0)) || { cat "$work/service2.log"; fail "removing the package did not stop the service in order"; }
grep -q '收到退出信号' "$work/service2.log" || fail "the service was not stopped with SIGTERM"
grep -Fq "已删除打印队列 $queue（Office Laser）" "$work/purge.log" || fail "purge did not show the queues it removed"
grep -Fxq "还有 1 个作业没有打印：" "$work/purge.log" || fail "purge did not say that a job still waited"
grep -Fxq "  打印队列 $queue（Office Laser）里有 1 个，删除打印队列时一起删除" "$work/purge.log" ||
  fail "purge did not say where the waiting job was"
if grep -q Viri_ <<<"$(lpstat -v 2>/dev/null)"; then fail "queues are left after purge: $(lpstat -v)"; fi
for f in "${leftovers[@]}"; do
  [[ ! -e "$f" ]] || fail "$f is left after purge"
done
state=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
[[ -z "$state" || "$state" == not-installed ]] || fail "dpkg still knows the package: $state"

echo
echo "PASS"
