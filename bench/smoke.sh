#!/bin/bash
# Runs every bench script's smoke mode (bench/common.sh) on a build folder as
# it is, one after the other: what scripts/test runs after the tests. A bench
# that cannot run here (no root, no namespaces) is skipped with its reason;
# any other failure shows that bench's output and fails the whole.
#
#   bench/smoke.sh [build folder, default build/test]
#
# The folder must hold the bench drivers, which only a build with the tests
# makes; a Debug or sanitizer build does, its ratios are only not figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
log=$(mktemp /tmp/korvel-bench-smoke-XXXXXX)
trap 'rm -f "$log"' EXIT

failed=()
for bench in dns_proxy engine_idle engine_soak large_org large_org_subnets middle_device startup wireguard; do
  start=$SECONDS
  status=0
  KORVEL_BENCH_BUILD=$build KORVEL_BENCH_NO_BUILD=1 "$root/bench/$bench.sh" --smoke >"$log" 2>&1 || status=$?
  case $status in
    0) echo "bench smoke: $bench.sh passed in $((SECONDS - start)) s, $(tail -n 1 "$log")" ;;
    77) echo "bench smoke: $(tail -n 1 "$log")" ;;
    *)
      cat "$log"
      echo "bench smoke: $bench.sh FAILED (status $status)"
      failed+=("$bench.sh")
      ;;
  esac
done
# The obfuscation benchmark is a Google Benchmark binary, not a script: a
# hundredth of a second each, and every one but the anchor prints its ratio.
obfs=$build/bench/korvel_bench_obfs
start=$SECONDS
if [ ! -x "$obfs" ]; then
  echo "bench smoke: obfs_bench.cpp skipped: not built (no Google Benchmark)"
elif "$obfs" --benchmark_min_time=0.01 --benchmark_color=false >"$log" 2>&1 &&
  [ "$(awk '$(NF - 1) == "ratio:" && $NF > 0 { n++ } END { print n + 0 }' "$log")" = \
    "$(($("$obfs" --benchmark_list_tests | wc -l) - 1))" ]; then
  echo "bench smoke: obfs_bench.cpp passed in $((SECONDS - start)) s"
else
  cat "$log"
  echo "bench smoke: obfs_bench.cpp FAILED (not every benchmark printed a ratio above zero)"
  failed+=(obfs_bench.cpp)
fi
[ ${#failed[@]} = 0 ] || { echo "bench smoke runs failed: ${failed[*]}" >&2; exit 1; }
