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
# answered; the last line is the trend (the resident memory's slope over the
# second half). Run as root; needs what the scenarios need
# (scripts/packages/e2e.txt). Exits 1 when the engine died or a ping failed.
#
#   bench/engine_soak.sh [rounds, default 30]
#
# KORVEL_BENCH_BUILD names the build folder (default build-bench, Release,
# built here); KORVEL_BENCH_NO_BUILD=1 uses what that folder holds. On a
# sanitizer build, pass ASAN_OPTIONS=quarantine_size_mb=0 (the driver hands
# it to the engine), or the allocator's quarantine reads as growth.
set -euo pipefail

ROUNDS=${1:-30}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_BENCH_BUILD:-$ROOT/build-bench}
[ "$(id -u)" = 0 ] || { echo "bench/engine_soak.sh must run as root" >&2; exit 1; }
for program in unshare ip python3 wireguard-go curl ping; do
  command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
done
[ -c /dev/net/tun ] || { echo "no /dev/net/tun" >&2; exit 1; }

if [ "${KORVEL_BENCH_NO_BUILD:-}" != 1 ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j2 --target korvel_bench_engine_soak >/dev/null
fi
DRIVER=$BUILD/bench/korvel_bench_engine_soak
[ -x "$DRIVER" ] || { echo "no driver at $DRIVER" >&2; exit 1; }

WORK=$(mktemp -d /tmp/korvel-soak-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
status=0
"$DRIVER" "$ROUNDS" 2>"$WORK/stderr" | tee "$WORK/figures" || status=$?
if [ "$status" != 0 ]; then
  echo "soak failed ($status); the driver's last errors:" >&2
  tail -n 20 "$WORK/stderr" >&2
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
