#!/bin/bash
# Throughput of our userspace WireGuard against wireguard-go, measured in the
# same run: iperf3 TCP and UDP between two network namespaces joined by veth,
# once through two of our devices and once through two wireguard-go. Run as
# root. Prints both figures; the last line is "ratio: N.NN" (our TCP
# throughput over wireguard-go's).
#
#   bench/wireguard.sh [seconds per run, default 8]
set -euo pipefail

SECONDS_PER_RUN=${1:-8}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVEL_BENCH_BUILD:-$ROOT/build-bench}
[ "$(id -u)" = 0 ] || { echo "bench/wireguard.sh must run as root" >&2; exit 1; }
for program in unshare nsenter ip wg wireguard-go iperf3 python3; do
  command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target wireguard_testnode >/dev/null
NODE=$BUILD/lib/wireguard/wireguard_testnode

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
  for _ in $(seq 100); do nsenter -t "$HOLDER" -n -m test -d /run/wireguard 2>/dev/null && return; sleep 0.02; done
  echo "namespace did not come up" >&2
  exit 1
}

wait_socket() {  # holder, interface
  for _ in $(seq 200); do nsenter -t "$1" -n -m test -S "/run/wireguard/$2.sock" && return; sleep 0.025; done
  echo "no UAPI socket for $2" >&2
  exit 1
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

# One measurement: $1 is "ours" or "go". Writes "tcp_mbps udp_mbps" to $WORK/$1.
measure() {
  holder; local a=$HOLDER
  holder; local b=$HOLDER
  local A="nsenter -t $a -n -m" B="nsenter -t $b -n -m"
  $A ip link add veth-a type veth peer name veth-b netns "$b"
  $A ip addr add 198.18.0.1/24 dev veth-a && $A ip link set veth-a up
  $B ip addr add 198.18.0.2/24 dev veth-b && $B ip link set veth-b up
  (umask 077; wg genkey > "$WORK/a.key"; wg genkey > "$WORK/b.key")
  local pub_a pub_b
  pub_a=$(wg pubkey < "$WORK/a.key"); pub_b=$(wg pubkey < "$WORK/b.key")
  for side in a b; do
    local holder_pid=$a name=wga
    [ "$side" = b ] && holder_pid=$b && name=wgb
    if [ "$1" = ours ]; then
      nsenter -t "$holder_pid" -n -m "$NODE" --name "$name" &
    else
      WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 nsenter -t "$holder_pid" -n -m wireguard-go -f "$name" >/dev/null 2>&1 &
    fi
    PIDS+=($!)
    wait_socket "$holder_pid" "$name"
  done
  $A wg set wga private-key "$WORK/a.key" listen-port 51820 peer "$pub_b" allowed-ips 10.99.0.2/32 endpoint 198.18.0.2:51820
  $B wg set wgb private-key "$WORK/b.key" listen-port 51820 peer "$pub_a" allowed-ips 10.99.0.1/32 endpoint 198.18.0.1:51820
  $A ip addr add 10.99.0.1/24 dev wga && $A ip link set wga up
  $B ip addr add 10.99.0.2/24 dev wgb && $B ip link set wgb up
  $A ping -c 3 -i 0.2 -W 2 10.99.0.2 >/dev/null
  $B iperf3 -s -1 -D -I "$WORK/iperf.pid" >/dev/null
  sleep 0.3
  local tcp udp
  tcp=$($A iperf3 -c 10.99.0.2 -t "$SECONDS_PER_RUN" -J | python3 -c \
    'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))')
  $B iperf3 -s -1 -D -I "$WORK/iperf.pid" >/dev/null
  sleep 0.3
  udp=$($A iperf3 -c 10.99.0.2 -u -b 0 -l 1300 -t "$SECONDS_PER_RUN" -J | python3 -c "$UDP_RECEIVED")
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  PIDS=()
  echo "$tcp $udp" > "$WORK/$1"
}

measure go
measure ours
read -r go_tcp go_udp < "$WORK/go"
read -r our_tcp our_udp < "$WORK/ours"
echo "wireguard-go: TCP $go_tcp Mbit/s, UDP $go_udp Mbit/s"
echo "ours:         TCP $our_tcp Mbit/s, UDP $our_udp Mbit/s"
python3 -c "print('ratio: %.2f' % ($our_tcp / $go_tcp))"
