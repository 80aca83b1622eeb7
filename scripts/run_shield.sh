#!/usr/bin/env bash
# Starts quorvane-shield for `make run` in the sandbox root, with the local
# virus-database server beside it: a private authority and a signed test
# database are made on first use under <sandbox>/vdbserver.
#   . run_shield.sh BUILD SANDBOX      (sourced by run.sh)
# Both run in the background. The shield watches its parent (the sourcing
# shell, which then becomes quorvane-service) and ends within a minute of
# it; the database server ends with the shield.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
sandbox=$2
base="$sandbox/usr/local/quorvane"
bundle="$base/bin/quorvane-shield.app"
vdb="$sandbox/vdbserver"
tools="$top/tools/vdbserver"

mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources" "$base/logs" "$base/conf" "$base/data"
chmod 700 "$base/data"
cp -f "$build/shield/qs_app/quorvane-shield" "$bundle/Contents/MacOS/quorvane-shield"
cat > "$bundle/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.quorvane.shield</string>
<key>CFBundleName</key><string>quorvane-shield</string>
<key>CFBundleExecutable</key><string>quorvane-shield</string>
</dict></plist>
PLIST

if [ ! -f "$vdb/root/av/lib/cfg/latest.cfg" ]; then
  mkdir -p "$vdb/root/av/lib/cfg"
  bash "$tools/make_keys.sh" "$vdb/keys"
  bash "$tools/make_testdb.sh" "$vdb/root/av/lib/dat"
  "$build/tools/vdbserver/vdbserver" manifest --dat "$vdb/root/av/lib/dat" --key "$vdb/keys/sign.pem" \
    > "$vdb/root/av/lib/cfg/latest.cfg"
fi
(
  umask 077
  printf 'vdb_public_key = %s\nvdb_ca_file = %s\n' \
    "$("$build/tools/vdbserver/vdbserver" pubkey --key "$vdb/keys/sign.pem")" "$vdb/keys/ca.pem" > "$base/conf/shield.conf"
)

rm -f "$vdb/port"
if [ "${QV_SHIELD_BY_AGENT:-0}" = 1 ]; then
  # The agent starts and watches the shield; the server lives as long as
  # this shell, which becomes quorvane-service.
  shield=$$
else
  QUORVANE_ROOT="$sandbox" "$bundle/Contents/MacOS/quorvane-shield" start \
    --pidfile "$base/quorvane-shield.pid" --sock "$base/data/quorvane-shield.sock" \
    --log-file "$base/logs/shield.log" --log-level INFO --subproc-mode &
  shield=$!
fi
"$build/tools/vdbserver/vdbserver" serve --root "$vdb/root" --cert "$vdb/keys/server.pem" \
  --key "$vdb/keys/server.key" --port-file "$vdb/port" >/dev/null &
server=$!
( while kill -0 "$shield" 2>/dev/null; do sleep 1; done; kill "$server" 2>/dev/null ) &
for _ in $(seq 100); do [ -f "$vdb/port" ] && break; sleep 0.05; done
cat <<MSG
quorvane-shield in sandbox $sandbox
  socket:     $base/data/quorvane-shield.sock
  log:        $base/logs/shield.log
  vdb server: https://127.0.0.1:$(cat "$vdb/port" 2>/dev/null)/
call it, from another terminal:
  /usr/bin/python3 $top/shield/qs_app/tests/shield_client.py $base/data/quorvane-shield.sock InitAntiVirus \\
    vdb_srv_address=https://127.0.0.1:$(cat "$vdb/port" 2>/dev/null)/ vdb_install_dir=$base/data/anti-virus/vdb \\
    quarantine_dir=$base/data/anti-virus/quarantine
  /usr/bin/python3 $top/shield/qs_app/tests/shield_client.py $base/data/quorvane-shield.sock EnableAntiVirus
  /usr/bin/python3 $top/shield/qs_app/tests/shield_client.py $base/data/quorvane-shield.sock AntiVirusScanDirs \\
    dir_paths=/usr/share/clamav-testfiles
MSG
