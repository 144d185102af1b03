#!/bin/bash
# Queries per second and p99 latency for local records through the DNS proxy,
# against dnsmasq answering the same names, measured in the same run: both in
# one fresh network namespace, alternating rounds, medians compared. Run as
# root. The last line is "ratio: N.NN" (the proxy's queries per second over
# dnsmasq's). A server that answers no query fails it.
#
#   bench/dns_proxy.sh [seconds per round, default 3] [concurrent clients, default 8] [rounds, default 3]
#   bench/dns_proxy.sh --smoke
set -euo pipefail
source "$(dirname "$0")/common.sh"

[ "$SMOKE" = 1 ] && set -- 0.5 2 1
PATH=$PATH:/usr/sbin:/sbin bench_require dnsmasq

bench_build korvel_bench_dns_proxy
DRIVER=$BUILD/bench/korvel_bench_dns_proxy
bench_program "$DRIVER"
exec unshare --net -- "$DRIVER" "${1:-3}" "${2:-8}" "${3:-3}"
