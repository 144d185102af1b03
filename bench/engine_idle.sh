#!/bin/bash
# What an idle engine costs: one run against the fake control server with 100
# sites whose peers never answer (no handshakes, no traffic), in private mount
# and network namespaces (a veth pair whose far end is silent carries the
# sites' endpoints; nothing leaves the namespace). After the registration settles, the engine process's
# CPU time over a quiet stretch and its resident memory at the end. Run as
# root. The last line is "ratio: N.NN": the larger of CPU over its aim (1 % of
# one core) and resident memory over its aim (30 MB); at most 1 meets both.
#
#   bench/engine_idle.sh [seconds, default 60] [sites, default 100]
#
# KORVEL_BENCH_DRIVER names a driver built before (a baseline kept for a
# back-to-back comparison); without it the script builds one.
set -euo pipefail

QUIET=${1:-60}
SITES=${2:-100}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_BENCH_BUILD:-$ROOT/build-bench}
[ "$(id -u)" = 0 ] || { echo "bench/engine_idle.sh must run as root" >&2; exit 1; }
for program in unshare ip python3; do
  command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
done
[ -c /dev/net/tun ] || { echo "no /dev/net/tun" >&2; exit 1; }

DRIVER=${KORVEL_BENCH_DRIVER:-}
if [ -z "$DRIVER" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j2 --target korvel_bench_engine_idle >/dev/null
  DRIVER=$BUILD/bench/korvel_bench_engine_idle
fi

WORK=$(mktemp -d /tmp/korvel-idle-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# /etc gets an overlay whose resolv.conf names only loopback, /run a tmpfs.
unshare --mount --net --propagation private -- sh -c '
  set -e
  mount -t tmpfs tmpfs /run
  mkdir /run/etc-overlay && cd /run/etc-overlay && mkdir upper work
  mount -t overlay overlay -o lowerdir=/etc,upperdir=/run/etc-overlay/upper,workdir=/run/etc-overlay/work /etc
  rm -f /etc/resolv.conf && printf "nameserver 127.0.0.1\n" > /etc/resolv.conf
  ip link set lo up
  ip link add sites type veth peer name sites-far && ip addr add 198.18.0.1/15 dev sites
  ip link set sites-far up && ip link set sites up
  exec "$0" "$@"' "$DRIVER" "$SITES" "$QUIET" "$WORK" >"$WORK/engine.log" 2>&1 || {
  echo "engine run failed; its log:" >&2
  tail -n 40 "$WORK/engine.log" >&2
  exit 1
}
# The engine logs on standard output too: the figures are the driver's lines.
grep -E '^(cpu|rss): ' "$WORK/engine.log" | tee "$WORK/figures"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$WORK/figures" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
cpu = float(re.search(r"cpu: ([0-9.]+)", text).group(1))
rss = float(re.search(r"rss: ([0-9.]+)", text).group(1))
print("ratio: %.2f" % max(cpu / 1.0, rss / 30.0))
PY
