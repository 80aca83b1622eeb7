#!/usr/bin/env bash
# Starts quorvane-service in a sandbox root under the build folder: every
# absolute path of the product lands below it, the macOS tools it runs are the
# recording fakes of tools/fakemac, and nothing needs root.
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
# The service keeps every relative file beside its executable.
cp -f "$bin" "$base/quorvane-service"
rm -rf "$base/resource" && cp -r "$(dirname "$bin")/resource" "$base/resource"

export QUORVANE_ROOT="$sandbox"
export QUORVANE_TOOL_ROOT="$sandbox/macos"

# The stand-in management server (loopback only), with a private CA made now.
mgmt_info="$sandbox/mgmtserver.json"
rm -f "$mgmt_info"
/usr/bin/python3 "$top/tools/mgmtserver/mgmt_server.py" --keep --dir "$sandbox/mgmtserver" \
  < /dev/null > "$mgmt_info" 2> "$sandbox/mgmtserver.log" &
mgmt_pid=$!
svc_pid=""
stop_all() {
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null
  kill "$mgmt_pid" 2>/dev/null
  wait "$mgmt_pid" 2>/dev/null
}
trap stop_all EXIT
trap 'exit 0' INT TERM
for _ in $(seq 100); do [ -s "$mgmt_info" ] && break; sleep 0.1; done
mgmt_port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$mgmt_info")
mgmt_url="https://localhost:$mgmt_port"

cat <<MSG
quorvane-service in sandbox $sandbox
  log:        $base/logs/quorvane.log
  token file: $base/rpc.conf
  listening:  127.0.0.1:31055 (stop with Ctrl-C)
call it, from another terminal:
  /usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) list
  /usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) call getServiceStatus
  /usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) call getSetupInfo
  /usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) call login
stand-in management server: $mgmt_url (CA $sandbox/mgmtserver/ca.pem, log $sandbox/mgmtserver.log)
MSG
"$base/quorvane-service" &
svc_pid=$!
# Point the service at the stand-in: its domain, and its CA as the company's.
rpc=(/usr/bin/python3 "$top/tools/rpcclient/quorvane_rpc.py" --token-file "$base/rpc.conf" --user "$(id -un)")
for _ in $(seq 100); do
  [ -s "$base/rpc.conf" ] && "${rpc[@]}" call getServiceStatus >/dev/null 2>&1 && break
  sleep 0.1
done
company=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"code": "sandbox", "name": "Sandbox Company", "domain": sys.argv[1], "enableSelfSigned": True, "selfSignedCert": open(sys.argv[2]).read()}))' "$mgmt_url" "$sandbox/mgmtserver/ca.pem")
"${rpc[@]}" call setCompanyInfo --json "$company" >/dev/null && echo "domain set to $mgmt_url"
wait "$svc_pid"
