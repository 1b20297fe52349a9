#!/usr/bin/env bash
# Time from `lp` to the complete file at the receiving end, for a 1 MiB and a
# 50 MiB PDF: through this product (CUPS queue -> forwarder -> share host)
# and, side by side, through CUPS's own IPP backend to an IPP Everywhere
# printer simulator (ippeveprinter) on loopback. Prints both times and the
# ratio (goal: this product is not slower than the IPP path).
#   bash bench/print_path_bench.sh [BUILD_DIR]
# Runs itself inside scripts/sandbox.sh (root; loopback only, private cupsd).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
if [[ "${RVZ_IN_SANDBOX:-}" != 1 ]]; then
  exec bash scripts/sandbox.sh bash bench/print_path_bench.sh "$build"
fi

work=$(mktemp -d /tmp/rvz-bench-XXXXXX)
pids=()
finish() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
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

# This product: the test share host, the service, one remote printer.
"$build/rvz-test-share-host" -dir "$work/host" -printer "Bench" -port 9640 >"$work/host.log" 2>&1 &
pids+=($!)
RVZ_DATA_DIR="$work/data" "$build/print-service" -daemon 2>"$work/service.log" &
pids+=($!)
for _ in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:9641/api/state && break; sleep 0.1; done
curl -s -H 'X-VeziZadud-UI: 1' -d '{"addr":"127.0.0.1","key":"","printer":"Bench","name":"Bench"}' \
  http://127.0.0.1:9641/api/add >/dev/null
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/19640) 2>/dev/null && break; sleep 0.1; done

# The IPP path: an IPP Everywhere simulator that keeps what it receives.
mkdir -p "$work/ipp"
ippeveprinter -r off -k -d "$work/ipp" -f application/pdf -p 8631 "BenchIPP" >"$work/ipp.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/8631) 2>/dev/null && break; sleep 0.1; done
lpadmin -p BenchIPP -v ipp://127.0.0.1:8631/ipp/print -m everywhere -E 2>/dev/null

now() { date +%s.%N; }
# Fails the run, with what the service said, when a job does not arrive.
give_up() {
  echo "bench: $1 did not arrive within 300 s" >&2
  lpstat -o >&2 || true
  tail -5 "$work/ipp.log" >&2
  tail -20 "$work/service.log" >&2
  exit 1
}
count() { find "$1" -name "$2" 2>/dev/null | wc -l; }

# One job; prints the seconds from lp to the complete file.
through_product() {
  local before t0
  before=$(count "$work/host" 'job-*.json')
  t0=$(now)
  lp -d Viri_Bench "$1" >/dev/null
  while [[ $(count "$work/host" 'job-*.json') -le $before ]]; do
    sleep 0.02
    (( $(echo "$(now) - $t0 > 300" | bc) )) && give_up "$1 (product)"
  done
  echo "$(now) - $t0" | bc
}
through_ipp() {
  local id t0
  t0=$(now)
  id=$(lp -d BenchIPP "$1" | sed -n 's/request id is \(BenchIPP-[0-9]*\).*/\1/p')
  until lpstat -W completed -o BenchIPP | grep -q "^$id "; do
    sleep 0.02
    (( $(echo "$(now) - $t0 > 300" | bc) )) && give_up "$1 (IPP)"
  done
  echo "$(now) - $t0" | bc
}

printf '%-8s %14s %14s %8s\n' size product_s ipp_s ratio
for size in 1MiB 50MiB; do
  p=$(through_product "$work/$size.pdf")
  i=$(through_ipp "$work/$size.pdf")
  printf '%-8s %14.3f %14.3f %8.2f\n' "$size" "$p" "$i" "$(echo "$p / $i" | bc -l)"
done
echo "ratio = product time / IPP time; goal: at most 1.00"
