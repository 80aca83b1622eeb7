#!/usr/bin/env bash
# `make test`: every test of the build folder, with a temporary folder of the
# run's own (TMPDIR) that is removed afterwards with whatever the tests left
# running. A run that was killed outright cannot clean up after itself: the
# next run removes what it left first (scripts/test_sweep.py).
#   test.sh BUILD JOBS [ctest arguments...]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
jobs=${2:?jobs}
shift 2

# Runs killed outright (this build folder's or another's): their processes,
# namespaces, sockets and folders.
rm -f "$build/.test-tmp"  # where older runs noted their folder
/usr/bin/python3 "$top/scripts/test_sweep.py" start
tmp=$(mktemp -d /tmp/qv-test-XXXXXX)
# Like /tmp itself: tests run helpers as other accounts (nobody) that must
# reach their files here.
chmod 1777 "$tmp"
echo $$ > "$tmp/.owner"
finish() {
  # What the tests left running goes with the folder (which stays for the
  # next run's sweep while another run is alive).
  /usr/bin/python3 "$top/scripts/test_sweep.py" end "$tmp"
}
trap finish EXIT
trap 'exit 130' INT TERM
# A test that forgets to give its own system root writes into this one, not
# into the machine's /usr/local or /Library; what lands here is named below.
fallback="$tmp/default-root"
mkdir -p "$fallback"
echo "test: running ctest in $build (temporary files under $tmp)"
cd "$build" && TMPDIR="$tmp" QUORVANE_ROOT="${QUORVANE_ROOT:-$fallback}" \
  ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
rc=$?
stray=$(cd "$fallback" && find . -mindepth 1 -not -type d | head -20)
if [ -n "$stray" ]; then
  echo "test: a test wrote under the default system root instead of its own:"
  echo "$stray" | sed 's/^/test:   /'
fi
exit $rc
