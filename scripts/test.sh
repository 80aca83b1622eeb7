#!/usr/bin/env bash
# `make test`: every test of the build folder, with a temporary folder of the
# run's own (TMPDIR) that is removed afterwards. A run that was killed (ctest
# killed, terminal closed) cannot clean up after itself: the next run removes
# what it left first.
#   test.sh BUILD JOBS [ctest arguments...]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
jobs=${2:?jobs}
shift 2
state="$build/.test-tmp"

sweep() {
  # The last run's temporary folder, if it was left behind.
  if [ -f "$state" ]; then
    old=$(cat "$state")
    case $old in /tmp/qv-test-*) rm -rf "$old" ;; esac
    rm -f "$state"
  fi
  # Tunnel sockets that nobody listens on (their engine was killed).
  if [ -d /run/wireguard ]; then
    /usr/bin/python3 - <<'PY'
import errno, glob, os, socket
for path in glob.glob("/run/wireguard/*.sock"):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
    except OSError as e:
        if e.errno == errno.ECONNREFUSED:
            os.unlink(path)
    finally:
        s.close()
PY
  fi
}

sweep
tmp=$(mktemp -d /tmp/qv-test-XXXXXX)
# Like /tmp itself: tests run helpers as other accounts (nobody) that must
# reach their files here.
chmod 1777 "$tmp"
echo "$tmp" > "$state"
finish() {
  rm -rf "$tmp"
  rm -f "$state"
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
