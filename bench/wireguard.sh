#!/bin/bash
# Throughput of our userspace WireGuard against wireguard-go and the bare
# link, measured in the same run: iperf3 between two network namespaces joined
# by veth, once over the veth itself, once through two wireguard-go, once
# through two of our devices and once through ours with TUN offloads forced
# off. Each runs TCP with one stream and with four, both directions, and a
# UDP flood. Run as root. The last two lines are "veth ratio: N.NN" (our
# single-stream TCP over the bare veth's) and "ratio: N.NN" (over
# wireguard-go's). A setup that moves no data fails.
#
#   bench/wireguard.sh [seconds per run, default 8]
#   bench/wireguard.sh --smoke    (one second of single-stream TCP each)
#
# KORVEL_BENCH_NODE names another build of wireguard_testnode to run as
# "ours" (an older one, to compare); "ours-off" is then left out.
set -euo pipefail
source "$(dirname "$0")/common.sh"

[ "$SMOKE" = 1 ] && set -- 1
SECONDS_PER_RUN=${1:-8}
bench_require nsenter ip wg wireguard-go iperf3 python3

SETUPS="veth go ours ours-off"
if [ -n "${KORVEL_BENCH_NODE:-}" ]; then
  NODE=$KORVEL_BENCH_NODE
  SETUPS="veth go ours"
else
  bench_build wireguard_testnode
  NODE=$BUILD/lib/wireguard/wireguard_testnode
fi
bench_program "$NODE"

WORK=$(mktemp -d /tmp/korvel-wg-bench-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

holder() {
  unshare --net --mount --propagation private -- sh -c \
    'mount -t tmpfs tmpfs /run && mkdir -m 0700 /run/wireguard && ip link set lo up && exec sleep 3600' &
  PIDS+=($!)
  HOLDER=$!
  for _ in $(seq 500); do nsenter -t "$HOLDER" -n -m test -d /run/wireguard 2>/dev/null && return; sleep 0.02; done
  bench_fail "the namespace did not come up"
}

wait_socket() {  # holder, interface
  # A sanitizer build on a slow machine takes its time to start.
  for _ in $(seq 800); do nsenter -t "$1" -n -m test -S "/run/wireguard/$2.sock" && return; sleep 0.025; done
  bench_fail "no UAPI socket for $2"
}

# What arrived of a UDP flood, in Mbit/s, from iperf3's JSON report.
UDP_RECEIVED='
import json, sys
end = json.load(sys.stdin)["end"]
if "sum_received" in end:
    print("%.1f" % (end["sum_received"]["bits_per_second"] / 1e6))
else:
    print("%.1f" % (end["sum"]["bits_per_second"] * (1 - end["sum"]["lost_percent"] / 100) / 1e6))
'

# The TCP throughput in Mbit/s from iperf3's JSON report.
TCP_RECEIVED='
import json, sys
print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))
'

# One measurement: $1 is "veth", "go", "ours" or "ours-off". Writes the
# figures (TCP 1 stream out, back, 4 streams out, back, UDP) to $WORK/$1; the
# smoke mode measures the first only ("-" for the others).
measure() {
  holder; local a=$HOLDER
  holder; local b=$HOLDER
  local A="nsenter -t $a -n -m" B="nsenter -t $b -n -m"
  $A ip link add veth-a type veth peer name veth-b netns "$b"
  $A ip addr add 198.18.0.1/24 dev veth-a && $A ip link set veth-a up
  $B ip addr add 198.18.0.2/24 dev veth-b && $B ip link set veth-b up
  local target=10.99.0.2
  if [ "$1" = veth ]; then
    target=198.18.0.2
  else
    (umask 077; wg genkey > "$WORK/a.key"; wg genkey > "$WORK/b.key")
    local pub_a pub_b
    pub_a=$(wg pubkey < "$WORK/a.key"); pub_b=$(wg pubkey < "$WORK/b.key")
    for side in a b; do
      local holder_pid=$a name=wga
      [ "$side" = b ] && holder_pid=$b && name=wgb
      case "$1" in
        ours) nsenter -t "$holder_pid" -n -m "$NODE" --name "$name" & ;;
        ours-off) nsenter -t "$holder_pid" -n -m "$NODE" --name "$name" --offloads off & ;;
        go) WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 nsenter -t "$holder_pid" -n -m wireguard-go -f "$name" >/dev/null 2>&1 & ;;
      esac
      PIDS+=($!)
      wait_socket "$holder_pid" "$name"
    done
    $A wg set wga private-key "$WORK/a.key" listen-port 51820 peer "$pub_b" allowed-ips 10.99.0.2/32 endpoint 198.18.0.2:51820
    $B wg set wgb private-key "$WORK/b.key" listen-port 51820 peer "$pub_a" allowed-ips 10.99.0.1/32 endpoint 198.18.0.1:51820
    $A ip addr add 10.99.0.1/24 dev wga && $A ip link set wga up
    $B ip addr add 10.99.0.2/24 dev wgb && $B ip link set wgb up
  fi
  $A ping -c 3 -i 0.2 -W 2 "$target" >/dev/null || bench_fail "no ping came back through $1"
  local figures=() runs=("-P 1" "-P 1 -R" "-P 4" "-P 4 -R")
  [ "$SMOKE" = 1 ] && runs=("-P 1")
  for args in "${runs[@]}"; do
    $B iperf3 -s -1 -D -I "$WORK/iperf.pid" >/dev/null
    sleep 0.3
    # shellcheck disable=SC2086
    figures+=("$($A iperf3 -c "$target" $args -t "$SECONDS_PER_RUN" -J | python3 -c "$TCP_RECEIVED")")
  done
  if [ "$SMOKE" = 1 ]; then
    figures+=(- - - -)
  else
    $B iperf3 -s -1 -D -I "$WORK/iperf.pid" >/dev/null
    sleep 0.3
    figures+=("$($A iperf3 -c "$target" -u -b 0 -l 1300 -t "$SECONDS_PER_RUN" -J | python3 -c "$UDP_RECEIVED")")
  fi
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  PIDS=()
  echo "${figures[*]}" > "$WORK/$1"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for setup in $SETUPS; do measure "$setup"; done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Mbit/s              TCP 1 out  TCP 1 back  TCP 4 out  TCP 4 back  UDP 1300"
for setup in $SETUPS; do
  read -r t1 t1r t4 t4r udp < "$WORK/$setup"
  printf '%-18s %10s %11s %10s %11s %9s\n' "$setup" "$t1" "$t1r" "$t4" "$t4r" "$udp"
done
for setup in $SETUPS; do
  read -r tcp _ < "$WORK/$setup"
  python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 0 else 1)" "$tcp" || bench_fail "no data moved through $setup"
done
read -r veth_tcp _ < "$WORK/veth"
read -r go_tcp _ < "$WORK/go"
read -r our_tcp _ < "$WORK/ours"
python3 -c "print('veth ratio: %.2f' % ($our_tcp / $veth_tcp))"
python3 -c "print('ratio: %.2f' % ($our_tcp / $go_tcp))"
