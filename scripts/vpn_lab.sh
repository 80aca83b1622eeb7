#!/usr/bin/env bash
# The VPN lab of `make run` (root only): a client namespace, where the service,
# the stand-in management server and the person's commands run, and a gateway
# namespace with wireguard-go (tunnel 10.9.3.1/24) joined to it by a veth
# (192.168.79.1 client, 192.168.79.2 gateway, the client's default route).
# The service's route changes stay inside the client namespace, so the
# machine's own routes are never touched.
#   vpn_lab.sh up <state dir>       makes both namespaces, starts wireguard-go
#   vpn_lab.sh gateway <state dir> <cert dir> <top>   starts the gateway API
#   vpn_lab.sh down <state dir>     removes everything it made
set -euo pipefail
cmd=${1:?usage: vpn_lab.sh up|gateway|down <state dir> ...}
dir=${2:?state dir}
mkdir -p "$dir"
tag=qvrun$(( $$ % 100000 ))
[ -f "$dir/tag" ] && tag=$(cat "$dir/tag")
cns=${tag}c gns=${tag}g wgif=${tag}w

case $cmd in
  up)
    echo "$tag" > "$dir/tag"
    ip netns add "$cns"
    ip netns add "$gns"
    ip link add "${tag}a" netns "$cns" type veth peer name "${tag}b" netns "$gns"
    ip -n "$cns" addr add 192.168.79.1/24 dev "${tag}a"
    ip -n "$gns" addr add 192.168.79.2/24 dev "${tag}b"
    for ns in "$cns" "$gns"; do ip -n "$ns" link set lo up; done
    ip -n "$cns" link set "${tag}a" up
    ip -n "$gns" link set "${tag}b" up
    ip -n "$cns" route add default via 192.168.79.2
    # The default route reaches the gateway namespace, which owns the tunnel
    # network: without this the gateway's tunnel address would answer with
    # no tunnel at all. The tunnel's own routes (metric 0) win over it.
    ip -n "$cns" route add prohibit 10.9.3.0/24 metric 4000
    (umask 077 && wg genkey > "$dir/gw.key")
    WG_PROCESS_FOREGROUND=1 ip netns exec "$gns" wireguard-go "$wgif" > "$dir/wireguard-go.log" 2>&1 &
    echo $! > "$dir/wireguard-go.pid"
    for _ in $(seq 100); do ip netns exec "$gns" wg show "$wgif" >/dev/null 2>&1 && break; sleep 0.05; done
    ip netns exec "$gns" wg set "$wgif" private-key "$dir/gw.key" listen-port 51820
    ip -n "$gns" addr add 10.9.3.1/24 dev "$wgif"
    ip -n "$gns" link set "$wgif" up
    cat > "$dir/vpn-list.json" <<JSON
[{"id": 1, "name": "lab", "display_name": "Lab gateway", "ip": "192.168.79.2", "vpn_port": 51820,
  "api_port": 8443, "mode": 0, "timeout": 5}]
JSON
    echo "$cns"
    ;;
  gateway)
    certs=${3:?cert dir} top=${4:?source root}
    ip netns exec "$gns" /usr/bin/python3 "$top/tools/gateway/gateway_api.py" --keep --dir "$certs" \
      --bind 192.168.79.2 --port 8443 --wg "$wgif" --pool 10.9.3 --log "$dir/gateway.log" \
      < /dev/null > "$dir/gateway.json" 2> "$dir/gateway.err" &
    echo $! > "$dir/gateway.pid"
    ;;
  down)
    for p in gateway wireguard-go; do
      [ -f "$dir/$p.pid" ] && kill "$(cat "$dir/$p.pid")" 2>/dev/null || true
      rm -f "$dir/$p.pid"
    done
    ip netns del "$cns" 2>/dev/null || true
    ip netns del "$gns" 2>/dev/null || true
    rm -f "$dir/tag"
    ;;
esac
