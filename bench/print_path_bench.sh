#!/usr/bin/env bash
# Time from `lp` to the complete file at the receiving end, for a 1 MiB and a
# 50 MiB PDF: through this product (CUPS queue -> forwarder -> share host)
# and, side by side, through CUPS's own IPP backend to an IPP Everywhere
# printer simulator (ippeveprinter). Prints both times and the ratio (goal:
# this product is not slower than the IPP path).
# Both receivers run twice: on loopback, and in a second network namespace
# behind a 100 Mbit/s link (a veth pair with a token-bucket filter), which is
# what an office network gives.
#   bash bench/print_path_bench.sh [BUILD_DIR]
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
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n "${netns_added:-}" ]] && ip netns del "$office" 2>/dev/null
  umount -l /run/dbus 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# PDFs with one page holding an image of random (incompressible) data.
python3 - "$work" <<'PY'
import os, sys
d = sys.argv[1]
for name, size in (("1MiB", 1 << 20), ("50MiB", 50 << 20)):
    side = int((size / 3) ** 0.5)
    img = os.urandom(side * side * 3)
    content = b"q 500 0 0 500 50 150 cm /Im1 Do Q"
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im1 4 0 R >> >> /Contents 5 0 R >>",
            b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length %d >>\nstream\n" % (side, side, len(img)) + img + b"\nendstream",
            b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"]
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
    open(os.path.join(d, name + ".pdf"), "wb").write(out)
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
  "$@" ippeveprinter -r off -k -c "$work/received.sh" -d "$work/$label/ipp" -f application/pdf -p 8631 \
    "BenchIPP" >"$work/$label/ipp.log" 2>&1 &
  pids+=($!)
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

# The office: a namespace of its own behind a 100 Mbit/s link.
office=rvzbench$$
ip netns add "$office"
netns_added=1
ip link add rvzmac type veth peer name rvzoffice
ip link set rvzoffice netns "$office"
ip addr add 10.77.0.1/24 dev rvzmac
ip link set rvzmac up
ip netns exec "$office" ip addr add 10.77.0.2/24 dev rvzoffice
ip netns exec "$office" ip link set rvzoffice up
ip netns exec "$office" ip link set lo up
tc qdisc add dev rvzmac root tbf rate 100mbit burst 256kb latency 100ms
ip netns exec "$office" tc qdisc add dev rvzoffice root tbf rate 100mbit burst 256kb latency 100ms

start_receivers loopback
start_receivers lan ip netns exec "$office"

RVZ_DATA_DIR="$work/data" "$build/print-service" -daemon 2>"$work/service.log" &
pids+=($!)
wait_port 127.0.0.1 9641
add_printers loopback 127.0.0.1
add_printers lan 10.77.0.2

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

printf '%-10s %-8s %10s %10s %7s\n' link size product_s ipp_s ratio
for label in loopback lan; do
  for size in 1MiB 50MiB; do
    p=$(through_product "$label" "$work/$size.pdf")
    i=$(through_ipp "$label" "$work/$size.pdf")
    printf '%-10s %-8s %10.3f %10.3f %7.2f\n' "$label" "$size" "$p" "$i" "$(echo "$p / $i" | bc -l)"
  done
done
echo "ratio = product time / IPP time; goal: at most 1.00 (lan: 100 Mbit/s link)"
