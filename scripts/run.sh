#!/usr/bin/env bash
# Starts quorvane-service in a sandbox root under the build folder: every
# absolute path of the product lands below it, the macOS tools it runs are the
# recording fakes of tools/fakemac, and nothing needs root. As root, the VPN
# works too: the service runs in a client network namespace beside one gateway
# namespace (scripts/vpn_lab.sh), with working network-tool stand-ins.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
sandbox="$build/sandbox"
base="$sandbox/usr/local/quorvane"
bin="$build/service/server/quorvane-service"

[ -x "$bin" ] || { echo "run: $bin is not built" >&2; exit 1; }
mkdir -p "$base" "$sandbox/dev" "$sandbox/Library/LaunchDaemons" "$sandbox/usr/local/etc/quorvane"
# The console's owner is the console user: whoever runs this.
[ -e "$sandbox/dev/console" ] || : > "$sandbox/dev/console"
if [ -x "$top/tools/fakemac/install.sh" ]; then
  bash "$top/tools/fakemac/install.sh" "$sandbox/macos" >/dev/null
fi
# The agent reads the macOS version from the system version file.
sysver="$sandbox/System/Library/CoreServices/SystemVersion.plist"
if [ ! -e "$sysver" ]; then
  mkdir -p "$(dirname "$sysver")"
  printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' '<plist version="1.0"><dict>' \
    '<key>ProductName</key><string>macOS</string><key>ProductVersion</key><string>12.6.1</string>' \
    '</dict></plist>' > "$sysver"
fi
# The service keeps every relative file beside its executable.
cp -f "$bin" "$base/quorvane-service"
# The agent the service starts and watches: the stand-in agent until the real
# one is built ("bin/quorvane-zv.conf" beside it changes its behaviour).
agent="$build/agent/quorvane-zv"
[ -x "$agent" ] || agent="$build/tools/testagent/qv-testagent"
mkdir -p "$base/bin" "$base/data"
cp -f "$agent" "$base/bin/quorvane-zv"
rm -rf "$base/resource" && cp -r "$(dirname "$bin")/resource" "$base/resource"

# The scanning service beside it, a child of this shell, which becomes the service.
# The real agent starts the shield itself (service -> agent -> shield).
if [ "$agent" = "$build/agent/quorvane-zv" ]; then export QV_SHIELD_BY_AGENT=1; fi
if [ -x "$build/shield/qs_app/quorvane-shield" ]; then . "$top/scripts/run_shield.sh" "$build" "$sandbox"; fi

# The VPN lab needs root (network namespaces, TUN devices) and wireguard-go.
in_ns=()
vpn_note="VPN unavailable: it needs root (network namespaces and TUN devices) and wireguard-go"
lab="$sandbox/vpnlab"
if [ "$(id -u)" = 0 ] && command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
  bash "$top/scripts/vpn_lab.sh" down "$lab" >/dev/null 2>&1 || true
  cns=$(bash "$top/scripts/vpn_lab.sh" up "$lab")
  in_ns=(ip netns exec "$cns")
  bash "$top/tools/macnet/install.sh" "$sandbox/macos"
  : > "$sandbox/resolv.conf"
  export QUORVANE_RESOLV_CONF="$sandbox/resolv.conf"
  vpn_note="VPN: gateway namespace with wireguard-go at 192.168.79.2; the service runs in namespace $cns"
fi

export QUORVANE_ROOT="$sandbox"
export QUORVANE_TOOL_ROOT="$sandbox/macos"

# The stand-in management server (loopback only), with a private CA made now.
mgmt_info="$sandbox/mgmtserver.json"
rm -f "$mgmt_info"
vpn_list=()
[ ${#in_ns[@]} -gt 0 ] && vpn_list=(--vpn-list "$lab/vpn-list.json")
"${in_ns[@]}" /usr/bin/python3 "$top/tools/mgmtserver/mgmt_server.py" --keep --dir "$sandbox/mgmtserver" "${vpn_list[@]}" \
  < /dev/null > "$mgmt_info" 2> "$sandbox/mgmtserver.log" &
mgmt_pid=$!
svc_pid=""
stop_all() {
  set +e  # every step runs, whatever the one before returned
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null
  kill "$mgmt_pid" 2>/dev/null
  wait "$mgmt_pid" 2>/dev/null
  [ ${#in_ns[@]} -gt 0 ] && bash "$top/scripts/vpn_lab.sh" down "$lab"
}
trap stop_all EXIT
trap 'exit 0' INT TERM
for _ in $(seq 100); do [ -s "$mgmt_info" ] && break; sleep 0.1; done
mgmt_port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$mgmt_info")
mgmt_url="https://localhost:$mgmt_port"
[ ${#in_ns[@]} -gt 0 ] && bash "$top/scripts/vpn_lab.sh" gateway "$lab" "$sandbox/mgmtserver" "$top"
ns_prefix=""
[ ${#in_ns[@]} -gt 0 ] && ns_prefix="${in_ns[*]} "

cat <<MSG
quorvane-service in sandbox $sandbox
  log:        $base/logs/quorvane.log
  agent:      $base/bin/quorvane-zv (started through the child-process manager)
  token file: $base/rpc.conf
  listening:  127.0.0.1:31055 (stop with Ctrl-C)
call it, from another terminal:
  ${ns_prefix}/usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) list
  ${ns_prefix}/usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) call getServiceStatus
  ${ns_prefix}/usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) call getSetupInfo
  ${ns_prefix}/usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) call login
stand-in management server: $mgmt_url (CA $sandbox/mgmtserver/ca.pem, log $sandbox/mgmtserver.log)
$vpn_note
MSG
if [ ${#in_ns[@]} -gt 0 ]; then
  cat <<MSG
the VPN, from another terminal:
  ${ns_prefix}/usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) call getVpnList
  ${ns_prefix}/usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) call connectVpn --json '{"server": -1, "mode": 0}'
  ${ns_prefix}/usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) call getVpnStatus
  ${ns_prefix}ping -c 3 10.9.3.1
MSG
fi
"${in_ns[@]}" "$base/quorvane-service" &
svc_pid=$!
# Point the service at the stand-in: its domain, and its CA as the company's.
rpc=("${in_ns[@]}" /usr/bin/python3 "$top/tools/rpcclient/quorvane_rpc.py" --token-file "$base/rpc.conf" --user "$(id -un)")
for _ in $(seq 100); do
  [ -s "$base/rpc.conf" ] && "${rpc[@]}" call getServiceStatus >/dev/null 2>&1 && break
  sleep 0.1
done
company=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"code": "sandbox", "name": "Sandbox Company", "domain": sys.argv[1], "enableSelfSigned": True, "selfSignedCert": open(sys.argv[2]).read()}))' "$mgmt_url" "$sandbox/mgmtserver/ca.pem")
"${rpc[@]}" call setCompanyInfo --json "$company" >/dev/null && echo "domain set to $mgmt_url"
# The VPN domain (the gateway certificate's name) comes with the setup info.
[ ${#in_ns[@]} -gt 0 ] && "${rpc[@]}" call getSetupInfo >/dev/null && echo "VPN domain fetched"
wait "$svc_pid"
