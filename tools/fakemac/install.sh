#!/usr/bin/env bash
# Installs the recording fake of every macOS tool the service runs under a
# tool root: install.sh <toolroot>. Idempotent; fixtures are refreshed from
# this folder, the call log is kept.
set -euo pipefail
# Few programs run here (tests install this once or twice each, often on a
# busy machine): folder names come from the shell, not dirname.
here=${0%/*}
[ "$here" = "$0" ] && here=.
here=$(cd "$here" && pwd)
root=${1:?usage: install.sh <toolroot>}
mkdir -p "$root"
root=$(cd "$root" && pwd)

tools=(
  /bin/launchctl
  /usr/bin/sw_vers
  /usr/sbin/system_profiler
  /usr/bin/stat
  /usr/bin/sudo
  /usr/bin/su
  /usr/sbin/scutil
  /usr/sbin/networksetup
  /sbin/route
  /sbin/ifconfig
  /usr/sbin/ioreg
  /usr/sbin/sysctl
  /usr/sbin/netstat
  /usr/sbin/arp
  /usr/sbin/ipconfig
  /usr/bin/dscacheutil
  /usr/sbin/discoveryutil
  /usr/bin/killall
  /usr/bin/hdiutil
  /usr/sbin/installer
  /usr/sbin/pkgutil
  /usr/bin/arch
  /usr/bin/open
  /usr/bin/codesign
  /usr/bin/pwpolicy
  /usr/bin/profiles
  /usr/bin/fdesetup
  /usr/bin/dscl
  /usr/bin/defaults
  /usr/sbin/spctl
  /usr/sbin/systemsetup
  /usr/bin/pmset
  /System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport
  /System/Library/CoreServices/RemoteManagement/ARDAgent.app/Contents/Resources/kickstart
  /System/Library/CoreServices/DiskImageMounter.app/Contents/MacOS/DiskImageMounter
)

state=$root/.fakemac
dirs=("$state/fixtures" "$state/stdin")
for t in "${tools[@]}"; do dirs+=("$root${t%/*}"); done
mkdir -p "${dirs[@]}"
cp -f "$here"/fixtures/* "$state/fixtures/"
: >> "$state/calls.log"
echo scutil > "$state/stdin-tools"
: >> "$state/passthrough"

fake=$(<"$here/fake.sh")
paths=()
for t in "${tools[@]}"; do
  rm -f "$root$t"  # a stand-in installed over it may be a link or another program
  printf '%s\n' "$fake" > "$root$t"
  paths+=("$root$t")
done
chmod 0755 "${paths[@]}"
