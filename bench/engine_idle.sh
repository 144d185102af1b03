#!/bin/bash
# What an idle engine costs: one run against the fake control server with 100
# sites whose peers never answer (no handshakes, no traffic), in private mount
# and network namespaces (a veth pair whose far end is silent carries the
# sites' endpoints; nothing leaves the namespace). After the registration settles, the engine process's
# CPU time over a quiet stretch and its resident memory at the end. Run as
# root. The last line is "ratio: N.NN": the larger of CPU over its aim (1 % of
# one core) and resident memory over its aim (30 MB); at most 1 meets both.
# A run whose engine did not route every site's subnet fails.
#
#   bench/engine_idle.sh [seconds, default 60] [sites, default 100]
#   bench/engine_idle.sh --smoke    (10 sites, 1 s to settle, 2 s quiet)
#
# KORVEL_BENCH_DRIVER names a driver built before (a baseline kept for a
# back-to-back comparison); without it the script builds one.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# The driver's own settling time (10 s) unless smoking: an older driver,
# kept for a comparison, takes no such argument.
SETTLE=()
[ "$SMOKE" = 1 ] && set -- 2 10 && SETTLE=(1)
QUIET=${1:-60}
SITES=${2:-100}
bench_require ip python3
[ -c /dev/net/tun ] || bench_skip "needs /dev/net/tun"

DRIVER=${KORVEL_BENCH_DRIVER:-}
if [ -z "$DRIVER" ]; then
  bench_build korvel_bench_engine_idle
  DRIVER=$BUILD/bench/korvel_bench_engine_idle
fi
bench_program "$DRIVER"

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
  exec "$0" "$@"' "$DRIVER" "$SITES" "$QUIET" "$WORK" "${SETTLE[@]}" >"$WORK/engine.log" 2>&1 || {
  echo "engine run failed; its log:" >&2
  tail -n 40 "$WORK/engine.log" >&2
  exit 1
}
# The engine logs on standard output too: the figures are the driver's lines.
grep -E '^(cpu|rss|routed): ' "$WORK/engine.log" | tee "$WORK/figures"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$WORK/figures" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
cpu = float(re.search(r"cpu: ([0-9.]+)", text).group(1))
rss = float(re.search(r"rss: ([0-9.]+)", text).group(1))
print("ratio: %.2f" % max(cpu / 1.0, rss / 30.0))
PY
