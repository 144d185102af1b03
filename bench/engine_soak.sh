#!/bin/bash
# A soak of the engine against a broken or hostile control server: the built
# korvel's engine with one wireguard-go site behind the obfuscation shim, in
# the end-to-end scenarios' namespaces, for ROUNDS rounds of websocket drops
# (a close with an error code and a cut without one), "peer/remove" then
# "peer/add" of the site, a full sync that brings 50 made-up sites and one
# that takes them out, and a round of malformed messages (not JSON, wrong
# types, unknown types, out-of-range numbers, 1-15 MiB strings, nesting
# 50 000 deep, 1 MiB chain ids). Each round prints the engine's resident
# memory, threads and descriptors and whether a ping through the tunnel was
# answered; then the trend (the resident memory's slope over the second
# half) and, last, "ratio: N.NN" (the resident memory after the last round
# over that after the first). Run as root; needs what the scenarios need
# (scripts/packages/e2e.txt). Exits 1 when the engine died or a ping failed.
#
#   bench/engine_soak.sh [rounds, default 30]
#   bench/engine_soak.sh --smoke    (one round)
#
# On a sanitizer build, pass ASAN_OPTIONS=quarantine_size_mb=0 (the driver
# hands it to the engine), or the allocator's quarantine reads as growth.
set -euo pipefail
source "$(dirname "$0")/common.sh"

[ "$SMOKE" = 1 ] && set -- 1
ROUNDS=${1:-30}
bench_require ip python3 wireguard-go curl ping
[ -c /dev/net/tun ] || bench_skip "needs /dev/net/tun"

bench_build korvel_bench_engine_soak
DRIVER=$BUILD/bench/korvel_bench_engine_soak
bench_program "$DRIVER"

WORK=$(mktemp -d /tmp/korvel-soak-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
status=0
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$DRIVER" "$ROUNDS" 2>"$WORK/stderr" | tee "$WORK/figures" || status=$?
if [ "$status" != 0 ]; then
  echo "soak failed ($status); the driver's last errors:" >&2
  tail -n 20 "$WORK/stderr" >&2
fi
exit "$status"
