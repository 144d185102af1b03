#!/bin/bash
# A large organisation whose sites' subnets hold their own endpoints: the
# large-organisation scenario (tests/e2e/large_org) with SITES silent sites,
# every other one named by a DNS name and listing as its subnets the 17
# prefixes /16 to /32 of its own endpoint address, all of which the engine
# refuses. Run twice: the anchor with those sites named but no subnets, then
# with the subnets. The figures are, for each run, how long `up` took after
# the connect, when the last silent site's first path decision (its relay
# request) reached the control server, and how the real site's ping and the
# tunnel's DNS answered throughout. The last line is "ratio: N.NN", the last
# decision's time with the subnets over that without: about 1 when refusing
# them costs the connect nothing. Run as root; needs what the scenarios need
# (scripts/packages/e2e.txt). Exits 1 when either run failed (a site never
# decided, the ping or DNS unanswered, threads or the control channel off
# bounds).
#
#   bench/large_org_subnets.sh [sites, default 2000]
#   bench/large_org_subnets.sh --smoke    (300 sites)
set -euo pipefail
source "$(dirname "$0")/common.sh"

[ "$SMOKE" = 1 ] && set -- 300
SITES=${1:-2000}
bench_require ip python3 wireguard-go drill
[ -c /dev/net/tun ] || bench_skip "needs /dev/net/tun"

bench_build korvel korvel_tests_e2e_large_org_test
SCENARIO=$BUILD/tests/e2e/large_org/korvel_tests_e2e_large_org_test
bench_program "$SCENARIO"

WORK=$(mktemp -d /tmp/korvel-large-org-subnets-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# The time of the last first decision of one run, in ms, with its figures shown.
run() {
  local form=$1 status=0
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  KORVEL_LARGE_ORG_SITES=$SITES KORVEL_LARGE_ORG_SITES_FORM=$form "$SCENARIO" >"$WORK/$form" 2>&1 || status=$?
  grep -E '^(up ended|[0-9]+ of [0-9]+ silent sites|ping of the real site)' "$WORK/$form" | sed "s/^/$form: /" >&2 || true
  if [ "$status" != 0 ]; then
    tail -n 80 "$WORK/$form" >&2
    bench_fail "the $form run failed ($status)"
  fi
  if grep -q '^\[  SKIPPED \]' "$WORK/$form"; then
    bench_skip "$(grep -m1 -iE 'skip' "$WORK/$form")"
  fi
  local took
  took=$(sed -nE 's/^[0-9]+ of [0-9]+ silent sites asked for a relay after ([0-9]+) ms.*/\1/p' "$WORK/$form")
  [ -n "$took" ] || bench_fail "the $form run printed no figures"
  echo "$took"
}
without=$(run named)
with=$(run own-subnets)
awk -v with="$with" -v without="$without" 'BEGIN { printf "ratio: %.2f\n", with / (without > 0 ? without : 1) }'
