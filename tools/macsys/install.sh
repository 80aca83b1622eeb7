#!/usr/bin/env bash
# Installs the working stand-ins of macOS system tools (code signing, package
# and disk-image tools, configuration profiles) under a tool root
# (install.sh <toolroot>), over the recording fakes of tools/fakemac when
# those are there. Each stand-in lives in root/ at its macOS path, so adding
# one is adding a file; everything under root/ is installed executable.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${1:?usage: install.sh <toolroot>}
mkdir -p "$root"
root=$(cd "$root" && pwd)

(cd "$here/root" && find . -type f ! -name '.*' -print0) | while IFS= read -r -d '' rel; do
  target="$root/${rel#./}"
  mkdir -p "$(dirname "$target")"
  rm -f "$target"
  install -m 0755 "$here/root/$rel" "$target"
done
