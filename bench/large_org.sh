#!/bin/bash
# A large organisation's connect: the large-organisation scenario
# (tests/e2e/large_org) with SITES silent sites beside its one real site.
# The built korvel's engine gets them all in one connect, every endpoint an
# address (bench/large_org_subnets.sh names half of them and gives them
# subnets that hold their endpoints); the figures are how
# long `up` took after the connect and when the last silent site's first
# path decision, its relay request, reached the control server. The last line
# is "ratio: N.NN", that time over its bound in the same run: 15 s, or where
# adding the sites alone took longer, the connect's time and a first
# decision's own 10 s (at most 1 when every site was decided in time). Run as root; needs what the scenarios need (scripts/packages/e2e.txt).
# Exits 1 when the scenario failed (a site never decided, the real site
# relayed, threads or the control channel off bounds).
#
#   bench/large_org.sh [sites, default 8000]
#   bench/large_org.sh --smoke    (500 sites)
set -euo pipefail
source "$(dirname "$0")/common.sh"

[ "$SMOKE" = 1 ] && set -- 500
SITES=${1:-8000}
bench_require ip python3 wireguard-go
[ -c /dev/net/tun ] || bench_skip "needs /dev/net/tun"

bench_build korvel korvel_tests_e2e_large_org_test
SCENARIO=$BUILD/tests/e2e/large_org/korvel_tests_e2e_large_org_test
bench_program "$SCENARIO"

WORK=$(mktemp -d /tmp/korvel-large-org-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
KORVEL_LARGE_ORG_SITES=$SITES KORVEL_LARGE_ORG_SITES_FORM=literal "$SCENARIO" >"$WORK/output" 2>&1 || status=$?
grep -E '^(up ended|[0-9]+ of [0-9]+ silent sites)' "$WORK/output" || true
if [ "$status" != 0 ]; then
  tail -n 80 "$WORK/output" >&2
  bench_fail "the scenario failed ($status)"
fi
if grep -q '^\[  SKIPPED \]' "$WORK/output"; then
  bench_skip "$(grep -m1 -iE 'skip' "$WORK/output")"
fi
took=$(sed -nE 's/^[0-9]+ of [0-9]+ silent sites asked for a relay after ([0-9]+) ms.*/\1/p' "$WORK/output")
connect=$(sed -nE 's/^up ended ([0-9]+) ms after the connect$/\1/p' "$WORK/output")
[ -n "$took" ] && [ -n "$connect" ] || bench_fail "the scenario printed no figures"
awk -v took="$took" -v connect="$connect" \
  'BEGIN { bound = connect + 10000 > 15000 ? connect + 10000 : 15000; printf "ratio: %.2f\n", took / bound }'
