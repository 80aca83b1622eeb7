#!/usr/bin/env bash
# Installs the working stand-ins of the macOS network tools under a tool root
# (install.sh <toolroot>), over the recording fakes of tools/fakemac when
# those are there. The stand-ins change the current network namespace with
# iproute2; scutil keeps its dynamic store in <toolroot>/.scutil/store.json;
# ifconfig -v and netstat -nr print the namespace's interfaces and routes in
# the macOS layout.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${1:?usage: install.sh <toolroot>}
mkdir -p "$root"
root=$(cd "$root" && pwd)

put() {  # put <source> <macOS path>
  mkdir -p "$root$(dirname "$2")"
  rm -f "$root$2"
  install -m 0755 "$here/$1" "$root$2"
}
# The recording fake's scutil still answers --proxy and --nc (see scutil).
if [ -x "$root/usr/sbin/scutil" ] && ! head -c 200 "$root/usr/sbin/scutil" | grep -q python3; then
  mkdir -p "$root/.macnet/fake"
  install -m 0755 "$root/usr/sbin/scutil" "$root/.macnet/fake/scutil"
fi
put route /sbin/route
put ifconfig /sbin/ifconfig
put arp /usr/sbin/arp
put scutil /usr/sbin/scutil
put netstat /usr/sbin/netstat
put ifconfig_v /.macnet/ifconfig_v
put noop /usr/sbin/discoveryutil
put noop /usr/bin/dscacheutil
put noop /usr/bin/killall
mkdir -p "$root/.scutil"
# Interfaces listed in <toolroot>/.macnet/wifi (one a line) are Wi-Fi to ifconfig -v.
touch "$root/.macnet/wifi"
