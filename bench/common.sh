# shellcheck shell=bash disable=SC2034
# Sourced first by every bench script: the build folder, the prerequisites and
# the smoke mode.
#
# `bench/NAME.sh --smoke` runs the bench once more with KORVEL_BENCH_SMOKE=1,
# where it takes short figures (a second or two of measuring), and fails
# unless that run succeeded and its last line is a ratio above zero: a bench
# that stops measuring fails there, not in the next hand run. scripts/test
# runs every smoke mode (bench/smoke.sh).
#
# A bench that cannot run here (no root, no namespaces, a program missing)
# says why and exits 77.
#
# KORVEL_BENCH_BUILD names the build folder (default build-bench, configured
# as Release and built by the script); KORVEL_BENCH_NO_BUILD=1 uses what that
# folder holds as it is (a Debug build's drivers work too).

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${KORVEL_BENCH_BUILD:-$ROOT/build-bench}
BENCH=bench/$(basename "$0")
SMOKE=${KORVEL_BENCH_SMOKE:-0}

bench_skip() {
  echo "$BENCH skipped: $*" >&2
  exit 77
}

bench_fail() {
  echo "$BENCH failed: $*" >&2
  exit 1
}

# Root, private network and mount namespaces, and the programs named.
bench_require() {
  [ "$(id -u)" = 0 ] || bench_skip "needs root"
  local program
  for program in unshare "$@"; do
    command -v "$program" >/dev/null || bench_skip "needs $program"
  done
  unshare --mount --net true 2>/dev/null || bench_skip "cannot make network and mount namespaces here"
}

# Builds the targets in the Release build folder, unless told to use it as it is.
bench_build() {
  [ "${KORVEL_BENCH_NO_BUILD:-}" = 1 ] && return 0
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j "${KORVEL_BENCH_JOBS:-2}" --target "$@" >/dev/null
}

# The program at path, built or named before.
bench_program() {
  [ -x "$1" ] || bench_fail "no program at $1"
}

if [ "${1:-}" = --smoke ]; then
  [ $# = 1 ] || { echo "usage: $BENCH --smoke (it takes no figures)" >&2; exit 2; }
  smoke_output=$(mktemp /tmp/korvel-bench-smoke-XXXXXX)
  trap 'rm -f "$smoke_output"' EXIT
  smoke_status=0
  KORVEL_BENCH_SMOKE=1 "$BASH" "$0" | tee "$smoke_output" || smoke_status=${PIPESTATUS[0]}
  [ "$smoke_status" = 77 ] && exit 77
  [ "$smoke_status" = 0 ] || bench_fail "the short run ended with status $smoke_status"
  smoke_last=$(tail -n 1 "$smoke_output")
  if ! [[ $smoke_last =~ ^ratio:\ [0-9]+\.[0-9]+$ ]] || [ "$(awk '{ print ($2 > 0) }' <<<"$smoke_last")" != 1 ]; then
    bench_fail "the short run's last line is not a ratio above zero: \"$smoke_last\""
  fi
  exit 0
fi
