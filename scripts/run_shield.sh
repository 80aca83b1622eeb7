#!/usr/bin/env bash
# Lays out quorvane-shield's bundle for `make run` in the sandbox root, with
# the text-recognition models in its Contents/Resources, and a signed test
# virus database: a private signing key and the database are made on first
# use under <sandbox>/vdbserver. The shield downloads the database from the
# management server (the stand-in serves <sandbox>/vdbserver/root/av/lib/
# under /av/lib/), trusting the stand-in's CA.
#   . run_shield.sh BUILD SANDBOX      (sourced by run.sh)
# Without the real agent the shield is started here, in the background; it
# watches its parent (the sourcing shell, which then becomes
# quorvane-service) and ends within a minute of it.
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
# The recognition models, named as the picture parser reads them (the build
# puts them in libscrivel's build folder).
models="$build/libscrivel/ocr-models"
for f in det.model rec.model orient.model ppocr_keys_v1.txt; do
  [ -f "$models/$f" ] || { echo "run: text-recognition model $models/$f is missing (build first)" >&2; exit 1; }
  cp -f "$models/$f" "$bundle/Contents/Resources/$f"
done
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
    "$("$build/tools/vdbserver/vdbserver" pubkey --key "$vdb/keys/sign.pem")" "$sandbox/mgmtserver/ca.pem" \
    > "$base/conf/shield.conf"
)
# The folder the stand-in serves under /av/lib/ (read by run.sh).
vdb_lib="$vdb/root/av/lib"

if [ "${QV_SHIELD_BY_AGENT:-0}" != 1 ]; then
  QUORVANE_ROOT="$sandbox" "$bundle/Contents/MacOS/quorvane-shield" start \
    --pidfile "$base/quorvane-shield.pid" --sock "$base/data/quorvane-shield.sock" \
    --log-file "$base/logs/shield.log" --log-level INFO --subproc-mode &
fi
