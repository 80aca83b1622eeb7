#!/usr/bin/env bash
# Throughput, latency, processor time and peak memory of tunnel pairs on the
# same two namespaces over one veth, measured in alternating rounds so that
# the machine's other load falls on all of them alike:
#   engine      the engine at both ends
#   current     a current wireguard-go at both ends (WG_MODERN, see below)
#   debian      Debian's wireguard-go at both ends
#   engine+deb  the engine (side A) with Debian's wireguard-go (side B)
#   veth        no tunnel: the ceiling
# Each round measures both directions (forward: side A sends; reverse:
# iperf3 -R) with 1 and 4 streams, then ping p50/p99; the table gives the
# medians over the rounds (each round's throughput follows the table), the
# ratio of each pair to the current wireguard-go pair (to Debian's pair when
# the current one is missing), processor seconds
# per GB moved of each tunnel process and each process's peak memory. With
# TWO_CPUS set (default 0,1; empty skips) the same rounds run again with the
# tunnel processes (all their threads), iperf3 and ping on those two
# processors. Needs root, wireguard-go, wg, iperf3 and a built wgdriver.
#
#   bench/wireguard/run.sh [path/to/wgdriver] [seconds]
#
# WG_MODERN=path: a current wireguard-go (with TUN and UDP offloads); without
# it, or when the file is not there, the run says so and leaves that pair out.
# WORKERS=N passes --workers N to the engine (default: its own choice);
# ROUNDS=N rounds per processor set (default 3);
# TWO_CPUS=list: the processors of the second part (taskset -c syntax).
# TCP retransmissions are the sender's, summed over a round's iperf3 runs.
# SYSCALLS=1 (needs perf, from linux-perf) also counts each tunnel
# process's futex calls and context switches over a round's iperf3 runs and
# prints them per GB moved, in thousands, after the main table (wake-ups
# between a tunnel's tasks show there).
set -euo pipefail

DRIVER=${1:-build/tools/wgdriver/wgdriver}
SECS=${2:-10}
WORKERS=${WORKERS:-}
ROUNDS=${ROUNDS:-3}
TWO_CPUS=${TWO_CPUS-0,1}
WG_MODERN=${WG_MODERN:-}
SYSCALLS=${SYSCALLS:-}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
for t in wireguard-go wg iperf3 ip ping python3 taskset; do command -v $t >/dev/null || { echo "needs $t"; exit 1; }; done
[ -x "$DRIVER" ] || { echo "no wgdriver at $DRIVER"; exit 1; }
[ -z "$SYSCALLS" ] || command -v perf >/dev/null || { echo "SYSCALLS needs perf (linux-perf)"; exit 1; }
if [ -z "$WG_MODERN" ]; then
  echo "current wireguard-go: missing (WG_MODERN is not set); its pair is left out"
elif [ ! -x "$WG_MODERN" ]; then
  echo "current wireguard-go: missing (no program at WG_MODERN=$WG_MODERN); its pair is left out"
  WG_MODERN=""
fi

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

# A wireguard-go ($GO_BIN) in namespace $1 with interface $2, address $3,
# private key $4, peer $5 with allowed $6, listen port $7, peer endpoint $8
# (may be empty). Not in a subshell: its pid goes to PIDS and LAST_PID.
GO_BIN=wireguard-go
start_go() {
  local ns=$1 ifn=$2 addr=$3 priv=$4 peer=$5 allowed=$6 port=$7 ep=$8
  ip netns exec $ns $GO_BIN -f $ifn >/dev/null 2>&1 &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
  for _ in $(seq 50); do ip -n $ns link show $ifn >/dev/null 2>&1 && break; sleep 0.1; done
  echo "$priv" > $WORK/$ifn.key
  ip netns exec $ns wg set $ifn private-key $WORK/$ifn.key listen-port $port peer $peer allowed-ips $allowed \
    ${ep:+endpoint $ep}
  ip -n $ns addr add $addr/24 dev $ifn
  ip -n $ns link set $ifn mtu 1420 up
}

peak_kb() { awk '/VmHWM/ {print $2}' /proc/$1/status; }
# Processor time of a process, all its threads, in clock ticks.
ticks() { awk '{print $14 + $15}' /proc/$1/stat; }
HZ=$(getconf CLK_TCK)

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

# iperf3, ping and the tunnels run on the processors in $PIN (empty: all).
PIN=""
on_cpus() { if [ -n "$PIN" ]; then taskset -c "$PIN" "$@"; else "$@"; fi; }

# The two counts of file $1, "futex switches" (0 0 when there are none).
count_read() {
  awk -F, '$3 ~ /futex/ {f = $1} $3 ~ /context-switches/ {c = $1} END {printf "%d %d", f, c}' "$1" 2>/dev/null ||
    echo "0 0"
}

# One round against $1 (the far address) with the tunnel processes $2 and $3
# (side A, side B; "-" for none). Prints Mbit/s forward 1 and 4 streams,
# reverse 1 and 4 streams, ping p50 and p99 in ms, retransmissions, UDP
# receive drops, bytes moved and the processor seconds of side A and side B.
measure() {
  local far=$1 pa=$2 pb=$3
  local drops0; drops0=$(udp_drops)
  local ta0=0 tb0=0
  [ "$pa" = - ] || ta0=$(ticks $pa)
  [ "$pb" = - ] || tb0=$(ticks $pb)
  on_cpus ip netns exec $B iperf3 -s -D -B $far --pidfile $WORK/iperf.pid >/dev/null
  sleep 0.5
  local ca="" cb=""
  if [ -n "$SYSCALLS" ] && [ "$pa" != - ]; then
    rm -f $WORK/count.a $WORK/count.b
    # Futex calls and context switches of each tunnel process.
    perf stat -x, -e syscalls:sys_enter_futex,context-switches -p $pa -o $WORK/count.a >/dev/null 2>&1 &
    ca=$!
    perf stat -x, -e syscalls:sys_enter_futex,context-switches -p $pb -o $WORK/count.b >/dev/null 2>&1 &
    cb=$!
    sleep 0.3  # the counters attach
  fi
  local pick='import json,sys;e=json.load(sys.stdin)["end"];print(round(e["sum_received"]["bits_per_second"]/1e6), e["sum_sent"].get("retransmits",0), e["sum_received"]["bytes"])'
  local runs=() args
  for args in "" "-P 4" "-R" "-R -P 4"; do
    runs+=($(on_cpus ip netns exec $A iperf3 -c $far $args -t $SECS -J | python3 -c "$pick"))
  done
  kill "$(cat $WORK/iperf.pid)" 2>/dev/null || true
  SYS_LINE=""
  if [ -n "$ca" ]; then
    kill -INT $ca $cb 2>/dev/null || true
    wait $ca $cb 2>/dev/null || true
    SYS_LINE="$(count_read $WORK/count.a) $(count_read $WORK/count.b)"
  fi
  sleep 0.3
  local ta=0 tb=0
  [ "$pa" = - ] || ta=$(( $(ticks $pa) - ta0 ))
  [ "$pb" = - ] || tb=$(( $(ticks $pb) - tb0 ))
  local lat
  lat=$(on_cpus ip netns exec $A ping -c 400 -i 0.005 $far |
        python3 -c '
import re,sys
v=sorted(float(m.group(1)) for m in re.finditer(r"time=([0-9.]+)", sys.stdin.read()))
print("%.3f %.3f" % (v[len(v)//2], v[min(len(v)-1, int(len(v)*0.99))]))')
  set -- "${runs[@]}"
  echo "$1 $4 $7 ${10} $lat $(($2 + $5 + $8 + ${11})) $(($(udp_drops) - drops0)) $(($3 + $6 + $9 + ${12}))" \
       "$(awk -v t=$ta -v h=$HZ 'BEGIN {printf "%.2f", t / h}')" \
       "$(awk -v t=$tb -v h=$HZ 'BEGIN {printf "%.2f", t / h}')"
}

# Pairs: name, far address, pid of side A, pid of side B. ONLY="engine
# current" measures only those (all are started alike).
PAIRS=()
ONLY=${ONLY:-}
add_pair() {
  [ -z "$ONLY" ] || [[ " $ONLY " == *" $1 "* ]] || return 0
  PAIRS+=("$*")
}

# Starts the engine with config $1 in namespace $2 and gives its TUN address
# $3 (not in a subshell: its pid goes to PIDS and LAST_PID).
start_engine() {
  local conf=$1 ns=$2 addr=$3 out=$WORK/$(basename $1).out tun
  ip netns exec $ns "$DRIVER" --config $conf --level 1 ${WORKERS:+--workers $WORKERS} > $out 2>&1 &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
  for _ in $(seq 50); do grep -q '^TUN ' $out && break; sleep 0.1; done
  tun=$(awk '/^TUN / {print $2}' $out)
  ip -n $ns addr add $addr/24 dev $tun
  ip -n $ns link set $tun up
}
# The engine does not roam: each end is given the other's endpoint.
engine_conf() {  # private key, listen port, peer's key, peer's endpoint, allowed
  printf 'set=1\nprivate_key=%s\nlisten_port=%s\npublic_key=%s\nendpoint=%s\nallowed_ip=%s\n\n' \
    "$(hex "$1")" "$2" "$(hex "$(pub "$3")")" "$4" "$5"
}

KA=$(key); KB=$(key); KC=$(key); KD=$(key)
PA=$(pub "$KA"); PB=$(pub "$KB"); PC=$(pub "$KC"); PD=$(pub "$KD")

# The engine at both ends: 10.80.0.1 in $A (port 51824), 10.80.0.2 in $B (51823).
KE=$(key); KF=$(key)
engine_conf "$KF" 51823 "$KE" 192.168.78.1:51824 10.80.0.1/32 > $WORK/pair_b.conf
engine_conf "$KE" 51824 "$KF" 192.168.78.2:51823 10.80.0.0/24 > $WORK/pair_a.conf
start_engine $WORK/pair_b.conf $B 10.80.0.2; EB=$LAST_PID
start_engine $WORK/pair_a.conf $A 10.80.0.1; EA=$LAST_PID
add_pair engine 10.80.0.2 $EA $EB

# The current wireguard-go at both ends: 10.81.0.1 in $A (51826), 10.81.0.2 in $B (51825).
if [ -n "$WG_MODERN" ]; then
  KG=$(key); KH=$(key)
  GO_BIN=$WG_MODERN
  start_go $B qvbm$ID 10.81.0.2 "$KH" "$(pub "$KG")" 10.81.0.1/32 51825 ""; MB=$LAST_PID
  start_go $A qvbn$ID 10.81.0.1 "$KG" "$(pub "$KH")" 10.81.0.0/24 51826 192.168.78.2:51825; MA=$LAST_PID
  GO_BIN=wireguard-go
  add_pair current 10.81.0.2 $MA $MB
fi

# Debian's wireguard-go at both ends: 10.79.0.1 in $A, 10.79.0.2 in $B (port 51821).
start_go $B qvbh$ID 10.79.0.2 "$KD" "$PC" 10.79.0.1/32 51821 ""; GOD=$LAST_PID
start_go $A qvbi$ID 10.79.0.1 "$KC" "$PD" 10.79.0.0/24 51822 192.168.78.2:51821; GOC=$LAST_PID
add_pair debian 10.79.0.2 $GOC $GOD

# The engine (10.78.0.1 in $A) with Debian's wireguard-go (10.78.0.2 in $B, port 51820).
start_go $B qvbg$ID 10.78.0.2 "$KB" "$PA" 10.78.0.1/32 51820 ""; GOB=$LAST_PID
cat > $WORK/engine.conf <<CONF
set=1
private_key=$(hex "$KA")
public_key=$(hex "$PB")
endpoint=192.168.78.2:51820
allowed_ip=10.78.0.0/24
persistent_keepalive_interval=25

CONF
start_engine $WORK/engine.conf $A 10.78.0.1; ENG=$LAST_PID
add_pair engine+deb 10.78.0.2 $ENG $GOB
add_pair veth 192.168.78.2 - -

for p in "${PAIRS[@]}"; do
  set -- $p
  ip netns exec $A ping -c 2 -W 2 $2 >/dev/null || { echo "pair $1 does not answer"; tail -n 5 $WORK/*.out; exit 1; }
done

# Every pair once per round on the processors $1 (empty: those this script
# may use); results in $WORK/<set>.<pair>.txt.
ALL_CPUS=$(awk '/Cpus_allowed_list/ {print $2}' /proc/self/status)
rounds() {
  PIN=$1
  local set=${1:-all} p round
  for p in "${PIDS[@]}"; do taskset -a -p -c "${PIN:-$ALL_CPUS}" "$p" >/dev/null; done
  for round in $(seq "$ROUNDS"); do
    for p in "${PAIRS[@]}"; do
      set -- $p
      measure $2 $3 $4 >> $WORK/$set.$1.txt
      # The bytes of the round (last line's ninth field) with the counts.
      [ -z "$SYSCALLS" ] || [ "$3" = - ] ||
        echo "$(tail -n 1 $WORK/$set.$1.txt | awk '{print $9}') $SYS_LINE" >> $WORK/$set.$1.sys
    done
  done
  PIN=""
  for p in "${PIDS[@]}"; do taskset -a -p -c "$ALL_CPUS" "$p" >/dev/null; done
}

echo "processors: $ALL_CPUS; load before: $(uptime)"
rounds ""
[ -z "$TWO_CPUS" ] || rounds "$TWO_CPUS"
echo "load after: $(uptime)"

# Packets the kernel dropped because the reading side of a TUN fell behind.
txdrop() { ip netns exec $1 cat /sys/class/net/$2/statistics/tx_dropped 2>/dev/null || echo 0; }
echo "TUN tx drops, side A: Debian pair $(txdrop $A qvbi$ID)${WG_MODERN:+, current pair $(txdrop $A qvbn$ID)}"

PEAKS=""
for p in "${PAIRS[@]}"; do
  set -- $p
  a=-; b=-
  [ "$3" = - ] || a=$(peak_kb $3)
  [ "$4" = - ] || b=$(peak_kb $4)
  PEAKS="$PEAKS $1=$a,$b"
done

# Bytes per write into each engine's TUN over the run (how much coalescing
# on receive joined), from the line an engine prints when it closes.
kill $EA $EB $ENG 2>/dev/null || true
for _ in $(seq 30); do grep -q CLOSED $WORK/pair_a.conf.out $WORK/pair_b.conf.out $WORK/engine.conf.out 2>/dev/null && break; sleep 0.1; done
sleep 0.3
for f in pair_a pair_b engine; do
  awk -v f=$f '/^TUN WRITES/ && $3 > 0 && $9 > 0 {
    printf "engine %s: %d bytes per TUN write, %.1f packets per write, %.1f per batch;", f, $7 / $3, $5 / $3, $5 / $9
    if ($11 > 0) printf " joined writes: %d bytes, %.1f packets each", $15 / $11, $13 / $11
    printf "\n"}' \
    $WORK/$f.conf.out
done

python3 - "$WORK" "all $TWO_CPUS" "$PEAKS" "$(printf '%s;' "${PAIRS[@]}")" <<'PY'
import os, statistics, sys
work, sets, peaks, pairs = sys.argv[1], sys.argv[2].split(), sys.argv[3].split(), sys.argv[4].strip(";").split(";")
names = [p.split()[0] for p in pairs]
peak = dict(p.split("=") for p in peaks)
def med(path):
    rows = [list(map(float, l.split())) for l in open(path) if l.strip()]
    return [statistics.median(c) for c in zip(*rows)]
ref = "current" if "current" in names else "debian" if "debian" in names else names[0]
for s in sets:
    title = "all processors" if s == "all" else "processors " + s + " (tunnels, iperf3 and ping)"
    print("\n%s, median of rounds; ratio to the %s pair in brackets" % (title, ref))
    print("%-10s %13s %13s %13s %13s %7s %7s %8s %8s %7s %5s %s" % (
        "pair", "fwd 1 Mbit/s", "fwd 4", "rev 1", "rev 4", "p50 ms", "p99 ms",
        "s/GB A", "s/GB B", "retrans", "drops", "peak KiB A,B"))
    rows = {n: med(os.path.join(work, "%s.%s.txt" % (s, n))) for n in names}
    base = rows[ref]
    for n in names:
        r = rows[n]
        gb = r[8] / 1e9
        cells = ["%6d (%4.2f)" % (r[i], r[i] / base[i] if base[i] else float("nan")) for i in range(4)]
        cpu = ["%8.2f" % (r[c] / gb) if n != "veth" and gb else "%8s" % "-" for c in (9, 10)]
        print("%-10s %s %7.3f %7.3f %s %7d %5d %s" % (n, " ".join(cells), r[4], r[5], " ".join(cpu), r[6], r[7],
                                                     peak.get(n, "-")))
    # Each round's throughput, for the spread behind the medians.
    print("rounds, Mbit/s fwd 1 / fwd 4 / rev 1 / rev 4:")
    for n in names:
        rounds = [list(map(float, l.split())) for l in open(os.path.join(work, "%s.%s.txt" % (s, n))) if l.strip()]
        print("%-10s %s" % (n, "   ".join("/".join("%d" % r[i] for i in range(4)) for r in rounds)))
    # Per round: bytes, futex calls A, switches A, futex calls B, switches B.
    sys_rows = {n: os.path.join(work, "%s.%s.sys" % (s, n)) for n in names}
    sys_rows = {n: p for n, p in sys_rows.items() if os.path.exists(p)}
    if sys_rows:
        print("per GB moved, thousands, median of rounds: %9s %9s %9s %9s" % ("futex A", "switch A", "futex B", "switch B"))
        for n, path in sys_rows.items():
            per = []
            for l in open(path):
                v = list(map(float, l.split()))
                if len(v) == 5 and v[0] > 0:
                    per.append([x / (v[0] / 1e9) / 1e3 for x in v[1:]])
            if per:
                print("%-41s %9.1f %9.1f %9.1f %9.1f" % (n, *[statistics.median(c) for c in zip(*per)]))
PY
