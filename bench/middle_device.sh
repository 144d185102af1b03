#!/bin/bash
# Packets per second through the middle device with ten rules installed, against
# a bare TUN read/write loop, measured in the same run: each in a fresh network
# namespace, alternating, several rounds; the median of each counts. Run as
# root. The last line is "ratio: N.NN" (middle device over the bare loop).
#
#   bench/middle_device.sh [seconds per run, default 3] [UDP payload bytes, default 64] [rounds, default 3]
set -euo pipefail

SECONDS_PER_RUN=${1:-3}
PAYLOAD=${2:-64}
ROUNDS=${3:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_BENCH_BUILD:-$ROOT/build-bench}
[ "$(id -u)" = 0 ] || { echo "bench/middle_device.sh must run as root" >&2; exit 1; }
for program in unshare python3; do
  command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target korvel_bench_middle_device >/dev/null
DRIVER=$BUILD/bench/korvel_bench_middle_device

# One run: prints the packets per second the loop moved.
run() {
  local line
  line=$(unshare --net -- "$DRIVER" "$1" "$SECONDS_PER_RUN" "$PAYLOAD")
  echo "$line" >&2
  sed -E 's/^[a-z]+: ([0-9]+) packets.*/\1/' <<<"$line"
}

bare=() middle=()
for _ in $(seq "$ROUNDS"); do
  bare+=("$(run bare)")
  middle+=("$(run middle)")
done
python3 - "${bare[*]}" "${middle[*]}" <<'PY'
import statistics, sys
bare = statistics.median(map(float, sys.argv[1].split()))
middle = statistics.median(map(float, sys.argv[2].split()))
print("bare TUN loop:           %.0f packets/s (median)" % bare)
print("middle device, 10 rules: %.0f packets/s (median)" % middle)
print("ratio: %.2f" % (middle / bare))
PY
