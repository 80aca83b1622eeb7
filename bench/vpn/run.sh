#!/usr/bin/env bash
# The VPN as a person uses it, against a wireguard-go pair, in one run: the
# `make run` lab (a client and a gateway namespace, wireguard-go and the
# stand-in gateway API) gives the connect time (connectVpn called until
# status Connected), then iperf3 throughput and ping latency through the
# service's tunnel; a second pair of wireguard-go interfaces on the same two
# namespaces gives the peer's figures. Needs root, wireguard-go, wg, iperf3
# and a built quorvane-service.
#
#   bench/vpn/run.sh [build dir] [seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
SECS=${2:-5}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
for t in wireguard-go wg iperf3 ip ping; do command -v $t >/dev/null || { echo "needs $t"; exit 1; }; done

log=$(mktemp /tmp/qv-vpn-bench.XXXXXX)
bash "$top/scripts/run.sh" "$build" > "$log" 2>&1 &
run_pid=$!
PIDS=()
cleanup() {
  set +e
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  kill "$run_pid" 2>/dev/null
  wait "$run_pid" 2>/dev/null
  rm -f "$log"
}
trap cleanup EXIT
for _ in $(seq 300); do grep -q "VPN domain fetched" "$log" && break; sleep 0.1; done
grep -q "VPN domain fetched" "$log" || { cat "$log"; echo "the lab did not start"; exit 1; }
tag=$(cat "$build/sandbox/vpnlab/tag")
C=${tag}c G=${tag}g
rpc=(ip netns exec "$C" /usr/bin/python3 "$top/tools/rpcclient/quorvane_rpc.py"
     --token-file "$build/sandbox/usr/local/quorvane/rpc.conf" --user root --defaults)

t0=$(date +%s%N)
"${rpc[@]}" call connectVpn --json '{"server": -1, "mode": 0}' > /dev/null
until "${rpc[@]}" call getVpnStatus | grep -q '"Connected"'; do sleep 0.02; done
t1=$(date +%s%N)
echo "connect: $(( (t1 - t0) / 1000000 )) ms (connectVpn call to status Connected, gRPC client start-up included)"

measure() {  # measure <label> <server address>
  ip netns exec "$G" iperf3 -s -1 -B "$2" > /dev/null 2>&1 &
  PIDS+=($!)
  sleep 0.3
  local bps
  bps=$(ip netns exec "$C" iperf3 -c "$2" -t "$SECS" -J | /usr/bin/python3 -c \
        'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))')
  local rtt
  rtt=$(ip netns exec "$C" ping -c 20 -i 0.05 -q "$2" | awk -F/ '/rtt/ {print $5}')
  printf '%-34s %6s Mbit/s   ping avg %s ms\n' "$1" "$bps" "$rtt"
}
measure "quorvane-service tunnel" 10.9.3.1

# The peer: wireguard-go on both ends, tunnel 10.9.4.0/24.
ck=$(wg genkey) gk=$(wg genkey)
cp=$(echo "$ck" | wg pubkey) gp=$(echo "$gk" | wg pubkey)
WG_PROCESS_FOREGROUND=1 ip netns exec "$C" wireguard-go "${tag}x" > /dev/null 2>&1 & PIDS+=($!)
WG_PROCESS_FOREGROUND=1 ip netns exec "$G" wireguard-go "${tag}y" > /dev/null 2>&1 & PIDS+=($!)
for _ in $(seq 100); do
  ip netns exec "$C" wg show "${tag}x" > /dev/null 2>&1 && ip netns exec "$G" wg show "${tag}y" > /dev/null 2>&1 && break
  sleep 0.05
done
ip netns exec "$G" wg set "${tag}y" private-key <(echo "$gk") listen-port 51821 peer "$cp" allowed-ips 10.9.4.2/32
ip netns exec "$C" wg set "${tag}x" private-key <(echo "$ck") peer "$gp" allowed-ips 10.9.4.0/24 endpoint 192.168.79.2:51821
ip -n "$G" addr add 10.9.4.1/24 dev "${tag}y"; ip -n "$G" link set "${tag}y" up
ip -n "$C" addr add 10.9.4.2/24 dev "${tag}x"; ip -n "$C" link set "${tag}x" up
measure "wireguard-go pair" 10.9.4.1
"${rpc[@]}" call disconnectVpn > /dev/null
