#!/usr/bin/env bash
# Time from `lp` to the complete file at the receiving end, for PDFs of 1 MiB
# and 50 MiB, each as an image of random (incompressible) data and as pages
# of text: through this product (CUPS queue -> forwarder -> share host) and,
# side by side, through CUPS's own IPP backend to an IPP Everywhere printer
# simulator (ippeveprinter). Prints both times and the ratio (goal: this
# product is not slower than the IPP path).
# The receivers run three times: on loopback, and in two more network
# namespaces, behind a 1 Gbit/s and a 100 Mbit/s link (a veth pair with a
# token-bucket filter each), which is what an office network gives.
# Every row is run RUNS times (default 3); it shows the median and the
# range of both paths and the ratio of the medians. LINKS and SIZES choose
# rows (default: every link and every file).
#   [RUNS=3] [LINKS="loopback gig lan"] [SIZES="1MiB 1MiB-text 50MiB 50MiB-text"] \
#     bash bench/print_path_bench.sh [BUILD_DIR]
# Runs itself inside scripts/sandbox.sh (root; loopback only, private cupsd).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
if [[ "${RVZ_IN_SANDBOX:-}" != 1 ]]; then
  bash scripts/setup.sh
  # ippeveprinter will not start without a DNS-SD daemon to register with.
  # Only this benchmark needs one; it runs inside the sandbox, never on the
  # machine's networks.
  if ! command -v avahi-daemon >/dev/null; then
    # Installed without being started on this machine's networks.
    guard=""
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
      guard=/usr/sbin/policy-rc.d
      printf '#!/bin/sh\nexit 101\n' >"$guard" && chmod +x "$guard"
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends avahi-daemon
    if [[ -n "$guard" ]]; then rm -f "$guard"; fi
  fi
  exec bash scripts/sandbox.sh bash bench/print_path_bench.sh "$build"
fi

work=$(mktemp -d /tmp/rvz-bench-XXXXXX)
pids=()
netns_added=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "${netns_added[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  umount -l /run/dbus 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# PDFs with one page holding an image of random (incompressible) data, and
# PDFs of text pages (uncompressed content streams, as many drivers write).
python3 - "$work" <<'PY'
import os, random, sys
d = sys.argv[1]

def pdf(objs):
    out = bytearray(b"%PDF-1.4\n")
    offs = []
    for i, o in enumerate(objs):
        offs.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
    x = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for o in offs:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
    return out

def stream(dict_, data):
    return b"<< %s /Length %d >>\nstream\n" % (dict_, len(data)) + data + b"\nendstream"

for name, size in (("1MiB", 1 << 20), ("50MiB", 50 << 20)):
    side = int((size / 3) ** 0.5)
    img = os.urandom(side * side * 3)
    content = b"q 500 0 0 500 50 150 cm /Im1 Do Q"
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im1 4 0 R >> >> /Contents 5 0 R >>",
            stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8" % (side, side), img),
            stream(b"", content)]
    open(os.path.join(d, name + ".pdf"), "wb").write(pdf(objs))

    # Text: pages of 64 KiB of text operators each.
    rnd = random.Random(size)
    words = b"the of quarterly report revenue office printer network share page total figure annual budget".split()
    pages = max(1, size // 65536)
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for p in range(pages):
        lines = []
        n = 0
        y = 800
        while n < 65000:
            text = b" ".join(rnd.choice(words) for _ in range(8))
            line = b"BT /F1 10 Tf 40 %d Td (%d. %s) Tj ET\n" % (y, rnd.randrange(100000), text)
            y = 800 if y < 40 else y - 12
            lines.append(line)
            n += len(line)
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (len(objs) + 2))
        kids.append(len(objs))
        objs.append(stream(b"", b"".join(lines)))
    objs[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), pages)
    open(os.path.join(d, name + "-text.pdf"), "wb").write(pdf(objs))
PY

ipcount=0
# The receivers of one place: the test share host and the IPP simulator.
# $1: label, $2: command prefix that runs a program there.
start_receivers() {
  local label=$1; shift
  mkdir -p "$work/$label/host" "$work/$label/ipp"
  "$@" "$build/rvz-test-share-host" -dir "$work/$label/host" -name "HOST-$label" -printer "Bench" -port 9640 \
    >"$work/$label/host.log" 2>&1 &
  pids+=($!)
  echo $! >"$work/$label/host.pid"
  "$@" ippeveprinter -r off -k -c "$work/received.sh" -d "$work/$label/ipp" -f application/pdf -p 8631 \
    "BenchIPP" >"$work/$label/ipp.log" 2>&1 &
  pids+=($!)
  echo $! >"$work/$label/ipp.pid"
}
# Waits until a TCP port answers; $1 address, $2 port.
wait_port() {
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0; sleep 0.1; done
  echo "bench: nothing answers on $1:$2" >&2
  exit 1
}
# Adds the product's printer and the IPP queue for receivers at address $2.
add_printers() {
  local label=$1 addr=$2
  wait_port "$addr" 9640
  wait_port "$addr" 8631
  local reply port queue
  reply=$(curl -s -H 'X-VeziZadud-UI: 1' \
    -d "{\"addr\":\"$addr\",\"key\":\"\",\"printer\":\"Bench\",\"name\":\"Bench$label\"}" \
    http://127.0.0.1:9641/api/add)
  [[ "$reply" == *'"ok":true'* ]] || { echo "bench: adding Bench$label failed: $reply" >&2; exit 1; }
  read -r port queue < <(python3 -c 'import json,sys
for r in json.load(open(sys.argv[1]))["remotes"]:
    if r["localName"] == sys.argv[2]: print(r["localPort"], r["queue"])' "$work/data/config.json" "Bench$label")
  echo "$queue" >"$work/$label/queue"
  wait_port 127.0.0.1 "$port"
  lpadmin -p "BenchIPP$label" -v "ipp://$addr:8631/ipp/print" -m everywhere -E 2>/dev/null
}

# Both paths are timed to the last write of the received file (its
# modification time), so that how often this script looks does not count.
# The simulator runs this command once a document has been received in
# full; it notes that time, and the simulator's made-up printing time is
# not counted either.
cat >"$work/received.sh" <<'SH'
#!/bin/sh
stat -c %.9Y "$1" >"$1.received"
SH
chmod +x "$work/received.sh"

# The simulator needs a system bus and avahi-daemon of its own, inside this
# namespace.
mkdir -p "$work/dbus" /run/dbus
mount --bind "$work/dbus" /run/dbus
dbus-daemon --system --fork --print-pid >"$work/dbus.pid"
pids+=($(cat "$work/dbus.pid"))
avahi-daemon --no-chroot --no-drop-root --no-rlimits >"$work/avahi.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do avahi-daemon -c 2>/dev/null && break; sleep 0.1; done

# The offices: a namespace of their own each, behind a link of $4.
# $1 namespace, $2 our end's interface, $3 subnet (first three bytes).
add_office() {
  local ns=$1 ifc=$2 net=$3 rate=$4
  ip netns add "$ns"
  netns_added+=("$ns")
  ip link add "$ifc" type veth peer name "${ifc}o"
  ip link set "${ifc}o" netns "$ns"
  ip addr add "$net.1/24" dev "$ifc"
  ip link set "$ifc" up
  ip netns exec "$ns" ip addr add "$net.2/24" dev "${ifc}o"
  ip netns exec "$ns" ip link set "${ifc}o" up
  ip netns exec "$ns" ip link set lo up
  # The bucket holds a few milliseconds at the rate.
  local burst=256kb
  [[ $rate == 1gbit ]] && burst=2mb
  tc qdisc add dev "$ifc" root tbf rate "$rate" burst "$burst" latency 100ms
  ip netns exec "$ns" tc qdisc add dev "${ifc}o" root tbf rate "$rate" burst "$burst" latency 100ms
}
office=rvzbench$$
gig=rvzgig$$
add_office "$office" rvzmac 10.77.0 100mbit
add_office "$gig" rvzgig 10.78.0 1gbit

start_receivers loopback
start_receivers lan ip netns exec "$office"
start_receivers gig ip netns exec "$gig"

RVZ_DATA_DIR="$work/data" "$build/print-service" -daemon 2>"$work/service.log" &
pids+=($!)
service_pid=$!
# This sandbox's cupsd (the one in this network namespace): its filters
# and backends count in its children's CPU time once they have ended.
cupsd_pid=""
for p in $(pgrep -x cupsd); do
  if [[ "$(readlink "/proc/$p/ns/net")" == "$(readlink /proc/self/ns/net)" ]]; then cupsd_pid=$p; fi
done
wait_port 127.0.0.1 9641
add_printers loopback 127.0.0.1
add_printers lan 10.77.0.2
add_printers gig 10.78.0.2

now() { date +%s.%N; }
# Fails the run, with what the service said, when a job does not arrive.
give_up() {
  echo "bench: $1 did not arrive within 300 s" >&2
  lpstat -o >&2 || true
  tail -n 5 "$work"/*/ipp.log >&2
  tail -20 "$work/service.log" >&2
  exit 1
}
count() { find "$1" -name "$2" 2>/dev/null | wc -l; }

# One job; prints the seconds from lp to the complete file. $1 label, $2 file.
through_product() {
  local before t0
  before=$(count "$work/$1/host" 'job-*.json')
  t0=$(now)
  lp -d "$(cat "$work/$1/queue")" "$2" >/dev/null || exit 1
  while [[ $(count "$work/$1/host" 'job-*.json') -le $before ]]; do
    sleep 0.02
    (( $(echo "$(now) - $t0 > 300" | bc) )) && give_up "$2 (product, $1)"
  done
  echo "$(stat -c %.9Y "$(ls -t "$work/$1"/host/job-*.pdf | head -1)") - $t0" | bc
}
through_ipp() {
  local before t0
  before=$(count "$work/$1/ipp" '*.received')
  t0=$(now)
  lp -d "BenchIPP$1" "$2" >/dev/null || exit 1
  while [[ $(count "$work/$1/ipp" '*.received') -le $before ]]; do
    sleep 0.02
    (( $(echo "$(now) - $t0 > 300" | bc) )) && give_up "$2 (IPP, $1)"
  done
  echo "$(ls -t "$work/$1"/ipp/*.received | head -1 | xargs cat) - $t0" | bc
}

# CPU seconds a process used, with its ended children.
cpu() { awk -v t="$(getconf CLK_TCK)" '{printf "%.3f\n", ($14 + $15 + $16 + $17) / t}' "/proc/$1/stat"; }
# Runs one job through a path ($1 product or ipp, $2 label, $3 file) and
# notes its time and the CPU seconds of every process on its way: the print
# system (cupsd, its filters and backend), then the forwarder (this
# service) and the share host, or the IPP simulator.
one_job() {
  local path=$1 label=$2 file=$3 c0 s0 r0 t
  local recv
  if [[ $path == product ]]; then recv=$(cat "$work/$label/host.pid"); else recv=$(cat "$work/$label/ipp.pid"); fi
  c0=$(cpu "$cupsd_pid") s0=$(cpu "$service_pid") r0=$(cpu "$recv")
  if [[ $path == product ]]; then t=$(through_product "$label" "$file"); else t=$(through_ipp "$label" "$file"); fi
  # Until the print system has reaped the job's filters and backend.
  while lpstat -o 2>/dev/null | grep -q .; do sleep 0.05; done
  sleep 0.2
  local cups svc rcv
  cups=$(echo "$(cpu "$cupsd_pid") - $c0" | bc)
  svc=$(echo "$(cpu "$service_pid") - $s0" | bc)
  rcv=$(echo "$(cpu "$recv") - $r0" | bc)
  if [[ $path == product ]]; then
    ps+=("$t") pcups+=("$cups") pfwd+=("$svc") phost+=("$rcv")
  else
    is+=("$t") icups+=("$cups") iipp+=("$rcv")
  fi
}

runs=${RUNS:-3}
# Median, minimum and maximum of the numbers given.
stats() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%.3f %.3f %.3f\n", v[int((NR+1)/2)], v[1], v[NR]}'; }
# The forwarder's own part of the product's time, from its job history:
# from the print system's connection to the share host's answer (reading,
# compressing, sending; the share host decompressing and storing).
forwarder_ms() {
  python3 -c 'import json, sys
recs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
ms = sorted(r["ms"] for r in recs if r.get("dir") == "out")
print(ms[(len(ms) - 1) // 2] / 1000 if ms else 0)' <(tail -n "$runs" "$work/data/jobs.log")
}
median() { stats "$@" | cut -d' ' -f1; }
printf '%-9s %-12s %-21s %-21s %6s %8s   %-28s %s\n' link file "product s (range)" "IPP s (range)" ratio "fwd s" \
  "CPU s product: cups+fwd+host" "CPU s IPP: cups+ipp"
for label in ${LINKS:-loopback gig lan}; do
  for size in ${SIZES:-1MiB 1MiB-text 50MiB 50MiB-text}; do
    ps=() is=() pcups=() pfwd=() phost=() icups=() iipp=()
    for ((r = 0; r < runs; r++)); do
      # Alternate which path goes first.
      if ((r % 2 == 0)); then
        one_job product "$label" "$work/$size.pdf"
        one_job ipp "$label" "$work/$size.pdf"
      else
        one_job ipp "$label" "$work/$size.pdf"
        one_job product "$label" "$work/$size.pdf"
      fi
    done
    read -r pm plo phi < <(stats "${ps[@]}")
    read -r im ilo ihi < <(stats "${is[@]}")
    pc=$(median "${pcups[@]}") pf=$(median "${pfwd[@]}") ph=$(median "${phost[@]}")
    ic=$(median "${icups[@]}") ii=$(median "${iipp[@]}")
    printf '%-9s %-12s %6.3f (%6.3f-%6.3f) %6.3f (%6.3f-%6.3f) %6.2f %8.3f   %5.2f = %5.2f+%5.2f+%5.2f   %5.2f = %5.2f+%5.2f\n' \
      "$label" "$size" "$pm" "$plo" "$phi" "$im" "$ilo" "$ihi" "$(echo "$pm / $im" | bc -l)" "$(forwarder_ms)" \
      "$(echo "$pc + $pf + $ph" | bc)" "$pc" "$pf" "$ph" "$(echo "$ic + $ii" | bc)" "$ic" "$ii"
  done
done
echo "ratio = median product time / median IPP time over $runs runs; goal: at most 1.00"
echo "fwd s = median time of the forwarder itself (print system's connection to the share host's answer)"
echo "links: loopback; gig = 1 Gbit/s; lan = 100 Mbit/s (token-bucket filters)"
echo "CPU s = median CPU seconds of one job in each process on its way (cups = cupsd with its filters and backend)"
