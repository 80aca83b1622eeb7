#!/usr/bin/env bash
# Starts quorvane-service in a sandbox root under the build folder: every
# absolute path of the product lands below it, the macOS tools it runs are the
# recording fakes of tools/fakemac, and nothing needs root. As root, the VPN
# works too: the service runs in a client network namespace beside one gateway
# namespace (scripts/vpn_lab.sh), with working network-tool stand-ins.
#
#   run.sh [BUILD]        starts everything and waits (Ctrl-C ends it all)
#   run.sh stop [BUILD]   ends what a run started, from another terminal, and
#                         removes its namespaces (also after the run's shell
#                         was killed)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
action=start
if [ "${1:-}" = stop ]; then action=stop; shift; fi
build=$(cd "${1:-$top/build}" && pwd)
sandbox="$build/sandbox"
base="$sandbox/usr/local/quorvane"
bin="$build/service/server/quorvane-service"
pids="$sandbox/run.pids"  # what this run started, one pid a line; the run's shell first

# Ends every process of the run: the recorded ones, and whatever still runs
# from the sandbox (the agent and the shield the service started).
stop_run() {
  set +e
  local p own=()
  if [ -f "$pids" ]; then
    while read -r p; do [ -n "$p" ] && [ "$p" != $$ ] && own+=("$p"); done < "$pids"
  fi
  for p in /proc/[0-9]*; do
    case $(readlink "$p/exe" 2>/dev/null) in "$sandbox"/*) own+=("${p#/proc/}") ;; esac
  done
  [ ${#own[@]} -gt 0 ] && kill "${own[@]}" 2>/dev/null
  for _ in $(seq 50); do
    local alive=0
    for p in "${own[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  [ ${#own[@]} -gt 0 ] && kill -9 "${own[@]}" 2>/dev/null
  [ -d "$sandbox/vpnlab" ] && bash "$top/scripts/vpn_lab.sh" down "$sandbox/vpnlab"
  # wireguard-go's socket folder, when this run made it and it is empty again.
  [ -f "$sandbox/made-run-wireguard" ] && rmdir /run/wireguard 2>/dev/null
  rm -f "$pids" "$sandbox/made-run-wireguard"
  return 0
}

if [ $action = stop ]; then
  stop_run
  echo "run: stopped everything under $sandbox"
  exit 0
fi

[ -x "$bin" ] || { echo "run: $bin is not built" >&2; exit 1; }
mkdir -p "$base" "$sandbox/dev" "$sandbox/Library/LaunchDaemons" "$sandbox/usr/local/etc/quorvane"
# A run left behind (its terminal closed, its shell killed) ends first.
[ -f "$pids" ] && stop_run
echo $$ > "$pids"
# The console's owner is the console user: whoever runs this.
[ -e "$sandbox/dev/console" ] || : > "$sandbox/dev/console"
if [ -x "$top/tools/fakemac/install.sh" ]; then
  bash "$top/tools/fakemac/install.sh" "$sandbox/macos" >/dev/null
fi
bash "$top/tools/macsys/install.sh" "$sandbox/macos"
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
# Each run starts with an empty agent store, quarantine zone and evidence
# folder, so that the demonstration shows the same every time (a threat
# quarantined by an earlier run would not be quarantined again).
rm -rf "$base/data/kv" "$base/data/anti-virus/quarantine" "$base/data/evidence"
mkdir -p "$base/bin" "$base/data"
cp -f "$agent" "$base/bin/quorvane-zv"
rm -rf "$base/resource" && cp -r "$(dirname "$bin")/resource" "$base/resource"
# The Wi-Fi tool the service runs, over the sandbox's Wi-Fi state file.
if [ -x "$build/wlanjoin/wlanjoin" ]; then cp -f "$build/wlanjoin/wlanjoin" "$base/bin/wlanjoin"; fi

# The scanning service beside it, a child of this shell, which becomes the service.
# The real agent starts the shield itself (service -> agent -> shield).
if [ "$agent" = "$build/agent/quorvane-zv" ]; then export QV_SHIELD_BY_AGENT=1; fi
vdb_lib=""
if [ -x "$build/shield/qs_app/quorvane-shield" ]; then . "$top/scripts/run_shield.sh" "$build" "$sandbox"; fi

# The demonstration folder of the stand-in's policies: the antivirus scans
# it every minute; the data-loss-prevention policy looks for card numbers in
# what the demo editor (signer com.quorvane.demo.editor) reads. Its documents
# are made now: a read counts only once a file is 10 s old.
demo_mac=/Users/Shared/quorvane-demo
demo="$sandbox$demo_mac"
rm -rf "$demo"
/usr/bin/python3 "$top/scripts/run_demo_files.py" "$demo" 6222021234567890

# The audit pipe, as on a Mac: a FIFO that the agent reads, fed a few file
# access records every few seconds.
auditpipe="$sandbox/dev/auditpipe"
[ -p "$auditpipe" ] || { rm -f "$auditpipe"; mkfifo -m 600 "$auditpipe"; }
feeder="$build/tools/bsmfeed/bsmfeed"
if [ -x "$feeder" ]; then
  (
    n=0
    while sleep 5; do
      n=$((n + 1))
      timeout 10 "$feeder" --out "$auditpipe" --count 3 --pid $$ --uid "$(id -u)" \
        --path "$sandbox/Users/Shared/report-$n.docx" 2>/dev/null || true
    done
  ) &
  echo $! >> "$pids"
fi

# The screen the watermark viewer draws on: an Xvfb server, when installed.
# The stand-in viewer sits at the viewer's path; the agent hands it no
# DISPLAY, so it reads the display from a file beside it.
viewer_dir="$base/bin/lumeno.app/Contents/MacOS"
wm_note="watermark: not shown (needs Xvfb, package xvfb, and the built tools/lumeno)"
rm -f "$viewer_dir/display"
if [ -x "$build/tools/lumeno/lumeno" ] && command -v Xvfb >/dev/null; then
  mkdir -p "$viewer_dir"
  cp -f "$build/tools/lumeno/lumeno" "$viewer_dir/lumeno"
  rm -f "$viewer_dir/mode"
  n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  echo $! >> "$pids"
  echo ":$n" > "$viewer_dir/display"
  wm_note="watermark: the viewer draws on Xvfb display :$n when a policy turns it on"
fi

# The VPN lab needs root (network namespaces, TUN devices) and wireguard-go.
in_ns=()
vpn_note="VPN unavailable: it needs root (network namespaces and TUN devices) and wireguard-go"
lab="$sandbox/vpnlab"
if [ "$(id -u)" = 0 ] && command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
  bash "$top/scripts/vpn_lab.sh" down "$lab" >/dev/null 2>&1 || true
  [ -d /run/wireguard ] || : > "$sandbox/made-run-wireguard"
  cns=$(bash "$top/scripts/vpn_lab.sh" up "$lab")
  gns="${cns%c}g" wgif="${cns%c}w"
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
# It serves the demonstration policies (tools/mgmtserver/demo_policies.json:
# edit and run again to change them) and the test virus database, and logs
# every request with the events the agent posts.
mgmt_args=(--keep --dir "$sandbox/mgmtserver" --log-requests --policies "$top/tools/mgmtserver/demo_policies.json")
[ ${#in_ns[@]} -gt 0 ] && mgmt_args+=(--vpn-list "$lab/vpn-list.json")
[ -n "$vdb_lib" ] && mgmt_args+=(--static "/av/lib/=$vdb_lib")
"${in_ns[@]}" /usr/bin/python3 "$top/tools/mgmtserver/mgmt_server.py" "${mgmt_args[@]}" \
  < /dev/null > "$mgmt_info" 2> "$sandbox/mgmtserver.log" &
mgmt_pid=$!
echo "$mgmt_pid" >> "$pids"
svc_pid=""
stop_all() {
  set +e  # every step runs, whatever the one before returned
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null
  stop_run
}
trap stop_all EXIT
trap 'exit 0' INT TERM
for _ in $(seq 100); do [ -s "$mgmt_info" ] && break; sleep 0.1; done
[ -s "$mgmt_info" ] || { echo "run: the stand-in management server did not start; see $sandbox/mgmtserver.log" >&2; exit 1; }
mgmt_port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$mgmt_info")
mgmt_url="https://localhost:$mgmt_port"
[ ${#in_ns[@]} -gt 0 ] && bash "$top/scripts/vpn_lab.sh" gateway "$lab" "$sandbox/mgmtserver" "$top"
ns_prefix=""
[ ${#in_ns[@]} -gt 0 ] && ns_prefix="${in_ns[*]} "

cat <<MSG
quorvane-service in sandbox $sandbox
  log:        $base/logs/quorvane.log
  agent:      $base/bin/quorvane-zv (started by the service; log $base/logs/zv.log)
  shield:     started by the agent (log $base/logs/shield.log)
  audit pipe: $auditpipe (fed by tools/bsmfeed)
  $wm_note
  token file: $base/rpc.conf
  listening:  127.0.0.1:31055 (stop with Ctrl-C, or: make stop)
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
then check that the traffic goes through the tunnel: before the connect the route lookup
is refused ("Permission denied": the lab's prohibit route) and the ping fails; after it
the route names the tunnel device, the ping answers and the counters move on both ends:
  ${ns_prefix}ip route get 10.9.3.1
  ${ns_prefix}ping -c 3 10.9.3.1
  ${ns_prefix}sh -c 'ip -s link show \$(ip -o link show | grep -o "utun[0-9]*" | head -n 1)'
  ip netns exec $gns wg show $wgif transfer
MSG
fi
# The agent's log grows across runs: this run's part starts here.
zv_log="$base/logs/zv.log"
zv_from=$(( $( [ -f "$zv_log" ] && wc -c < "$zv_log" || echo 0) + 1 ))
"${in_ns[@]}" "$base/quorvane-service" &
svc_pid=$!
echo "$svc_pid" >> "$pids"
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
[ "$agent" = "$build/agent/quorvane-zv" ] && . "$top/scripts/run_features.sh"
wait "$svc_pid"
