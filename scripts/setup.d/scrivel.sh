#!/usr/bin/env bash
# Fetches cppjieba's headers and dictionaries for libscrivel's keyword simhash
# from the npm package nodejieba (npm pack + extract; its install script, which
# builds a Node module, never runs). Idempotent.
# Usage: scrivel.sh [destination]   (default /usr/local/share/quorvane/nodejieba)
# The destination ends up holding package/submodules/cppjieba/{include,dict,deps}.
set -euo pipefail
version=3.5.8
dest=${1:-/usr/local/share/quorvane/nodejieba}
marker="$dest/.nodejieba-$version"
if [ -f "$marker" ]; then
  exit 0
fi
. "$(dirname "$0")/../npm_unpack.sh"
npm_unpack "nodejieba@$version" "nodejieba-$version.tgz" "$dest" \
  package/submodules/cppjieba/include package/submodules/cppjieba/dict \
  package/submodules/cppjieba/deps/limonp/include package/submodules/cppjieba/LICENSE
test -f "$dest/package/submodules/cppjieba/include/cppjieba/KeywordExtractor.hpp"
touch "$marker"
echo "scrivel.sh: nodejieba@$version in $dest"
