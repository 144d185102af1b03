#!/bin/bash
# Packets per second through the middle device with ten rules installed, against
# a bare TUN read/write loop, measured in the same run: each in a fresh network
# namespace, alternating, several rounds; the median of each counts. Run as
# root. The last line is "ratio: N.NN" (middle device over the bare loop).
# A run that moves no packet fails.
#
#   bench/middle_device.sh [seconds per run, default 3] [UDP payload bytes, default 64] [rounds, default 3]
#   bench/middle_device.sh --smoke
set -euo pipefail
source "$(dirname "$0")/common.sh"

[ "$SMOKE" = 1 ] && set -- 0.5 64 1
SECONDS_PER_RUN=${1:-3}
PAYLOAD=${2:-64}
ROUNDS=${3:-3}
bench_require python3

bench_build korvel_bench_middle_device
DRIVER=$BUILD/bench/korvel_bench_middle_device
bench_program "$DRIVER"

# One run: prints the packets per second the loop moved.
run() {
  local line
  line=$(unshare --net -- "$DRIVER" "$1" "$SECONDS_PER_RUN" "$PAYLOAD") || bench_fail "the $1 run failed"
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
if bare == 0 or middle == 0:
    sys.exit("bench/middle_device.sh failed: a loop moved no packet")
print("ratio: %.2f" % (middle / bare))
PY
