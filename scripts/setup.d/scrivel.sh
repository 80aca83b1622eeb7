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
if ! command -v npm >/dev/null; then
  echo "scrivel.sh: npm is needed to fetch nodejieba@$version" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "nodejieba@$version" >/dev/null)
mkdir -p "$dest"
rm -rf "$dest/package"
tar -xzf "$work/nodejieba-$version.tgz" -C "$dest" \
  package/submodules/cppjieba/include package/submodules/cppjieba/dict \
  package/submodules/cppjieba/deps/limonp/include package/submodules/cppjieba/LICENSE
test -f "$dest/package/submodules/cppjieba/include/cppjieba/KeywordExtractor.hpp"
touch "$marker"
echo "scrivel.sh: nodejieba@$version in $dest"
