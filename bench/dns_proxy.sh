#!/bin/bash
# Queries per second and p99 latency for local records through the DNS proxy,
# against dnsmasq answering the same names, measured in the same run: both in
# one fresh network namespace, alternating rounds, medians compared. Run as
# root. The last line is "ratio: N.NN" (the proxy's queries per second over
# dnsmasq's).
#
#   bench/dns_proxy.sh [seconds per round, default 3] [concurrent clients, default 8] [rounds, default 3]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_BENCH_BUILD:-$ROOT/build-bench}
[ "$(id -u)" = 0 ] || { echo "bench/dns_proxy.sh must run as root" >&2; exit 1; }
for program in unshare dnsmasq; do
  PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target korvel_bench_dns_proxy >/dev/null
exec unshare --net -- "$BUILD/bench/korvel_bench_dns_proxy" "${1:-3}" "${2:-8}" "${3:-3}"
