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

export QUORVANE_ROOT="$sandbox"
export QUORVANE_TOOL_ROOT="$sandbox/macos"
cat <<MSG
quorvane-service in sandbox $sandbox
  log:        $base/logs/quorvane.log
  agent:      $base/bin/quorvane-zv (started through the child-process manager)
  token file: $base/rpc.conf
  listening:  127.0.0.1:31055 (stop with Ctrl-C)
call it, from another terminal:
  /usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) list
  /usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --token-file $base/rpc.conf --user \$(id -un) call getServiceStatus
MSG
exec "$base/quorvane-service"
