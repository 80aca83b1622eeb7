#!/usr/bin/env bash
# Throughput, latency and peak memory of the tunnel engine paired with
# wireguard-go, against a wireguard-go pair, on the same two namespaces, in
# one run. Needs root, wireguard-go, wg, iperf3 and a built wgdriver.
#
#   bench/wireguard/run.sh [path/to/wgdriver] [seconds]
#
# WORKERS=N passes --workers N to the engine (default: its own choice);
# REVERSE=1 measures the gateway → client direction (iperf3 -R);
# ENGINE_PAIR=1 adds a pair with the engine at both ends, measured in the
# same rounds (what the engine moves when wireguard-go is not one end). TCP
# retransmissions are the sender's, summed over both iperf3 runs.
set -euo pipefail

DRIVER=${1:-build/tools/wgdriver/wgdriver}
SECS=${2:-10}
WORKERS=${WORKERS:-}
REVERSE=${REVERSE:-}
ENGINE_PAIR=${ENGINE_PAIR:-}
DIR=${REVERSE:+-R}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
for t in wireguard-go wg iperf3 ip ping python3; do command -v $t >/dev/null || { echo "needs $t"; exit 1; }; done
[ -x "$DRIVER" ] || { echo "no wgdriver at $DRIVER"; exit 1; }

ID=$$
A=qvba$ID; B=qvbb$ID
WORK=$(mktemp -d /tmp/qvwg_bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  sleep 0.5
  ip netns del $A 2>/dev/null || true
  ip netns del $B 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add $A; ip netns add $B
ip link add qvbva$ID netns $A type veth peer name qvbvb$ID netns $B
ip -n $A addr add 192.168.78.1/24 dev qvbva$ID; ip -n $B addr add 192.168.78.2/24 dev qvbvb$ID
for n in $A $B; do ip -n $n link set lo up; done
ip -n $A link set qvbva$ID up; ip -n $B link set qvbvb$ID up

key() { wg genkey; }
pub() { echo "$1" | wg pubkey; }
hex() { echo "$1" | base64 -d | od -An -tx1 | tr -d ' \n'; }

# wireguard-go in namespace $1 with interface $2, address $3, private key $4,
# peer $5 with allowed $6, listen port $7, peer endpoint $8 (may be empty);
# echoes its pid.
start_go() {
  local ns=$1 ifn=$2 addr=$3 priv=$4 peer=$5 allowed=$6 port=$7 ep=$8
  ip netns exec $ns wireguard-go -f $ifn >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 50); do ip -n $ns link show $ifn >/dev/null 2>&1 && break; sleep 0.1; done
  echo "$priv" > $WORK/$ifn.key
  ip netns exec $ns wg set $ifn private-key $WORK/$ifn.key listen-port $port peer $peer allowed-ips $allowed \
    ${ep:+endpoint $ep}
  ip -n $ns addr add $addr/24 dev $ifn
  ip -n $ns link set $ifn mtu 1420 up
  echo $pid
}

peak_kb() { awk '/VmHWM/ {print $2}' /proc/$1/status; }
rss_kb() { awk '/VmRSS/ {print $2}' /proc/$1/status; }

# Datagrams the kernel dropped for want of room in a receiving socket, both
# namespaces (the rounds alternate, so each round's change is its own pair's).
udp_drops() {
  local n=0 v
  for ns in $A $B; do
    v=$(ip netns exec $ns awk '/^Udp:/ && $2 ~ /^[0-9]+$/ {print $6}' /proc/net/snmp)
    n=$((n + v))
  done
  echo $n
}

# One round against $1 (the far tunnel address): Mbit/s of one and of four
# streams, ping p50 and p99 in ms, retransmissions, UDP receive drops.
measure() {
  local far=$1
  local drops0; drops0=$(udp_drops)
  ip netns exec $B iperf3 -s -D -B $far --pidfile $WORK/iperf.pid >/dev/null
  sleep 0.5
  local one four lat
  local pick='import json,sys;e=json.load(sys.stdin)["end"];print(round(e["sum_received"]["bits_per_second"]/1e6), e["sum_sent"].get("retransmits",0))'
  one=$(ip netns exec $A iperf3 -c $far $DIR -t $SECS -J | python3 -c "$pick")
  four=$(ip netns exec $A iperf3 -c $far $DIR -t $SECS -P 4 -J | python3 -c "$pick")
  kill "$(cat $WORK/iperf.pid)" 2>/dev/null || true
  sleep 0.3
  lat=$(ip netns exec $A ping -c 400 -i 0.005 $far |
        python3 -c '
import re,sys
v=sorted(float(m.group(1)) for m in re.finditer(r"time=([0-9.]+)", sys.stdin.read()))
print("%.3f %.3f" % (v[len(v)//2], v[min(len(v)-1, int(len(v)*0.99))]))')
  set -- $one $four
  echo "$1 $3 $lat $(($2 + $4)) $(($(udp_drops) - drops0))"
}

KA=$(key); KB=$(key); KC=$(key); KD=$(key)
PA=$(pub "$KA"); PB=$(pub "$KB"); PC=$(pub "$KC"); PD=$(pub "$KD")

# Both pairs run side by side and are measured in alternating rounds, so
# that the machine's other load falls on both alike.
# Engine (10.78.0.1 in $A) with wireguard-go (10.78.0.2 in $B, port 51820).
GOB=$(start_go $B qvbg$ID 10.78.0.2 "$KB" "$PA" 10.78.0.1/32 51820 "")
PIDS+=("$GOB")
cat > $WORK/engine.conf <<CONF
set=1
private_key=$(hex "$KA")
public_key=$(hex "$PB")
endpoint=192.168.78.2:51820
allowed_ip=10.78.0.0/24
persistent_keepalive_interval=25

CONF
ip netns exec $A "$DRIVER" --config $WORK/engine.conf --level 1 ${WORKERS:+--workers $WORKERS} > $WORK/driver.out 2>&1 &
ENG=$!
PIDS+=("$ENG")
for _ in $(seq 50); do grep -q '^TUN ' $WORK/driver.out && break; sleep 0.1; done
UT=$(awk '/^TUN / {print $2}' $WORK/driver.out)
ip -n $A addr add 10.78.0.1/24 dev $UT
ip -n $A link set $UT up
# wireguard-go pair: 10.79.0.1 in $A, 10.79.0.2 in $B (port 51821).
GOD=$(start_go $B qvbh$ID 10.79.0.2 "$KD" "$PC" 10.79.0.1/32 51821 "")
GOC=$(start_go $A qvbi$ID 10.79.0.1 "$KC" "$PD" 10.79.0.0/24 51822 192.168.78.2:51821)
PIDS+=("$GOD" "$GOC")

# The engine at both ends: 10.80.0.1 in $A (port 51824), 10.80.0.2 in $B (51823).
# Starts the engine with config $1 in namespace $2 and gives its TUN address
# $3 (not in a subshell: its pid must reach PIDS).
start_engine() {
  local conf=$1 ns=$2 addr=$3 out=$WORK/$2.driver.out tun
  ip netns exec $ns "$DRIVER" --config $conf --level 1 ${WORKERS:+--workers $WORKERS} > $out 2>&1 &
  PIDS+=("$!")
  for _ in $(seq 50); do grep -q '^TUN ' $out && break; sleep 0.1; done
  tun=$(awk '/^TUN / {print $2}' $out)
  ip -n $ns addr add $addr/24 dev $tun
  ip -n $ns link set $tun up
}
if [ -n "$ENGINE_PAIR" ]; then
  KE=$(key); KF=$(key)
  # The engine does not roam: each end is given the other's endpoint.
  pair_conf() {  # private key, listen port, peer's key, peer's endpoint, allowed
    printf 'set=1\nprivate_key=%s\nlisten_port=%s\npublic_key=%s\nendpoint=%s\nallowed_ip=%s\n\n' \
      "$(hex "$1")" "$2" "$(hex "$(pub "$3")")" "$4" "$5"
  }
  pair_conf "$KF" 51823 "$KE" 192.168.78.1:51824 10.80.0.1/32 > $WORK/pair_b.conf
  pair_conf "$KE" 51824 "$KF" 192.168.78.2:51823 10.80.0.0/24 > $WORK/pair_a.conf
  start_engine $WORK/pair_b.conf $B 10.80.0.2
  start_engine $WORK/pair_a.conf $A 10.80.0.1
  ip netns exec $A ping -c 2 -W 2 10.80.0.2 >/dev/null || { tail -n 5 $WORK/*.driver.out; exit 1; }
fi
ip netns exec $A ping -c 2 -W 2 10.78.0.2 >/dev/null
ip netns exec $A ping -c 2 -W 2 10.79.0.2 >/dev/null

: > $WORK/engine.txt; : > $WORK/go.txt
RSS_E=""; RSS_G=""
for round in 1 2 3; do
  measure 10.78.0.2 >> $WORK/engine.txt
  measure 10.79.0.2 >> $WORK/go.txt
  [ -z "$ENGINE_PAIR" ] || measure 10.80.0.2 >> $WORK/pair.txt
  RSS_E="$RSS_E $(rss_kb $ENG)"; RSS_G="$RSS_G $(rss_kb $GOC)"
done
echo "resident memory after each round (KiB): engine$RSS_E, wireguard-go$RSS_G"
# Processor time over the whole run: who does the work (the wireguard-go
# peer that faces the engine receives, in the default direction, as much as
# the pair's own receiving side).
cpu() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / hz}' /proc/$1/stat; }
echo "processor seconds: engine $(cpu $ENG), its wireguard-go peer $(cpu $GOB);" \
     "wireguard-go pair: side A $(cpu $GOC), side B $(cpu $GOD)"
# Packets the kernel dropped because the reading side of a TUN fell behind.
txdrop() { ip netns exec $1 cat /sys/class/net/$2/statistics/tx_dropped; }
echo "TUN tx drops, side A: engine $(txdrop $A $UT), wireguard-go $(txdrop $A qvbi$ID);" \
     "side B (its wireguard-go peers): $(txdrop $B qvbg$ID), $(txdrop $B qvbh$ID)"

# The ceiling: the same measurement on the bare veth, no tunnel.
set -- $(measure 192.168.78.2)
echo "bare veth (the ceiling): 1 stream $1 Mbit/s, 4 streams $2 Mbit/s, ping p50 $3 ms, p99 $4 ms"

python3 - $WORK/engine.txt $WORK/go.txt "$(peak_kb $ENG)" "$(peak_kb $GOC)" "$(peak_kb $GOB)" "$(peak_kb $GOD)" \
  $WORK/pair.txt <<'PY'
import os, statistics, sys
def med(path):
    rows = [list(map(float, l.split())) for l in open(path) if l.strip()]
    return [statistics.median(c) for c in zip(*rows)]
e, g = med(sys.argv[1]), med(sys.argv[2])
if os.path.exists(sys.argv[7]):
    p = med(sys.argv[7])
    print("engine pair (median): 1 stream %d Mbit/s, 4 streams %d Mbit/s, ping p50 %.3f ms, p99 %.3f ms, "
          "retransmissions %d, UDP receive drops %d" % tuple(p))
mem = list(map(int, sys.argv[3:7]))
print("median of 3 rounds           engine+go        go+go    ratio")
names = ["iperf3 1 stream (Mbit/s)", "iperf3 4 streams (Mbit/s)", "ping p50 (ms)", "ping p99 (ms)",
         "retransmissions", "UDP receive drops"]
for n, a, b in zip(names, e, g):
    print("%-26s %12.3f %12.3f %8.2f" % (n, a, b, a / b if b else float("nan")))
print("%-26s %12d %12d %8.2f" % ("peak memory side A (KiB)", mem[0], mem[1], mem[0] / mem[1]))
print("%-26s %12d %12d" % ("peak memory side B (KiB)", mem[2], mem[3]))
PY
