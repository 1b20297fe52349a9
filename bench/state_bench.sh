#!/usr/bin/env bash
# The page's state request with many remote printers, and what that many
# costs the service's life: the real service with a private CUPS daemon and
# the test share host sharing REMOTES printers (default 260, the most the
# forwarders' local ports allow), inside scripts/sandbox.sh (root).
# Prints:
#   adds      REMOTES printers added through the page's API, one after
#             another, and the time until all their forwarders listen
#             (compare: about 15 s for 260 adds);
#   state     the state reply, RUNS requests (default 20): median and worst
#             (goal: under 50 ms at 260 remotes), beside what one lpstat
#             per remote costs, the way the state once checked its queues;
#   stop      SIGTERM until the service has ended;
#   restart   the service started again until all forwarders listen
#             (compare: 6.5 s at 260 remotes).
#   [REMOTES=260] [RUNS=20] bash bench/state_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
if [[ "${RVZ_IN_SANDBOX:-}" != 1 ]]; then
  exec bash scripts/sandbox.sh bash bench/state_bench.sh "$build"
fi

n=${REMOTES:-260}
runs=${RUNS:-20}
ui=http://127.0.0.1:9641
first_port=19640

work=$(mktemp -d /tmp/rvz-state-bench-XXXXXX)
host_pid=""
service_pid=""
finish() {
  for p in $service_pid $host_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

die() {
  echo "state_bench: $*" >&2
  [[ -f "$work/service.log" ]] && tail -n 20 "$work/service.log" >&2
  exit 1
}
now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc -l; }
post() { curl -s -m 60 -H 'X-VeziZadud-UI: 1' -H 'Content-Type: application/json' --data "$2" "$ui$1"; }
listening() { ss -Hltn "sport >= :$first_port and sport <= :$((first_port + n - 1))" | wc -l; }
# Waits until `want` forwarders listen; gives up after `limit` seconds.
wait_listening() {
  local want=$1 limit=$2 start
  start=$(now)
  while (($(listening) < want)); do
    (($(echo "$(since "$start") > $limit" | bc -l))) && die "only $(listening) of $want forwarders listen after ${limit} s"
    sleep 0.05
  done
}
start_service() {
  RVZ_DATA_DIR=$work/data "$build/print-service" -daemon 2>>"$work/service.log" &
  service_pid=$!
}
wait_page() {
  for _ in $(seq 1 600); do
    curl -s -m 2 -o /dev/null "$ui/api/state" && return 0
    sleep 0.05
  done
  die "the page did not answer"
}

mkdir -p "$work/data" "$work/recv"
printers=()
for i in $(seq 1 "$n"); do printers+=(-printer "P$i"); done
"$build/rvz-test-share-host" -dir "$work/recv" -port 9640 -name OFFICE "${printers[@]}" >"$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 1 200); do grep -q "listening on" "$work/host.log" && break; sleep 0.05; done
grep -q "listening on" "$work/host.log" || die "the test share host did not start"

start_service
wait_page

echo "state_bench: $n remote printers, $(nproc) cores"
started=$(now)
for i in $(seq 1 "$n"); do
  r=$(post /api/add "{\"addr\":\"127.0.0.1\",\"key\":\"\",\"printer\":\"P$i\",\"name\":\"P$i\"}")
  [[ "$r" == *'"ok":true'* ]] || die "adding P$i: $r"
done
adds=$(since "$started")
wait_listening "$n" 120
all_listening=$(since "$started")
printf 'adds     %6.2f s for %d adds, all forwarders listening after %.2f s  (compare: about 15 s for 260)\n' \
  "$adds" "$n" "$all_listening"

# The reply must be the whole state: every remote, every queue there.
curl -s "$ui/api/state" >"$work/state.json"
python3 - "$work/state.json" "$n" <<'PY' || die "the state reply is not what the page needs"
import json, sys
s = json.load(open(sys.argv[1]))
n = int(sys.argv[2])
rs = s["remotes"]
assert len(rs) == n, len(rs)
bad = [r["queue"] for r in rs if not r["queueOK"]]
assert not bad, bad[:5]
PY
times=()
for _ in $(seq 1 "$runs"); do
  times+=("$(curl -s -o /dev/null -w '%{time_total}' "$ui/api/state")")
done
read -r median worst < <(printf '%s\n' "${times[@]}" | sort -g |
  awk '{a[NR]=$1} END {printf "%.1f %.1f\n", a[int((NR+1)/2)]*1000, a[NR]*1000}')
queues=$(python3 -c 'import json,sys; print("\n".join(r["queue"] for r in json.load(open(sys.argv[1]))["remotes"]))' \
  "$work/state.json")
started=$(now)
while read -r q; do lpstat -p "$q" >/dev/null; done <<<"$queues"
per_remote=$(echo "$(since "$started") * 1000" | bc -l)
verdict=$(awk -v m="$median" 'BEGIN {print (m < 50) ? "met" : "NOT met"}')
printf 'state    median %.1f ms, worst %.1f ms over %d requests  (goal: under 50 ms: %s; one lpstat per remote: %.0f ms)\n' \
  "$median" "$worst" "$runs" "$verdict" "$per_remote"

started=$(now)
kill -TERM "$service_pid"
wait "$service_pid" || true
service_pid=""
printf 'stop     %6.2f s\n' "$(since "$started")"

started=$(now)
start_service
wait_listening "$n" 120
printf 'restart  %6.2f s until all %d forwarders listen  (compare: 6.5 s for 260)\n' "$(since "$started")" "$n"
