#!/usr/bin/env bash
# `make test` several times in a row while stress-ng keeps every processor
# busy: the suite must hold on a loaded machine without a retry. Prints each
# run's wall time and result; ends with the number of failed runs as status.
#   scripts/stress_test.sh [runs, default 3] [make arguments...]
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
shift || true
command -v stress-ng >/dev/null || { echo "stress: needs stress-ng (scripts/setup.sh installs it)"; exit 1; }
stress-ng --cpu "$(nproc)" --quiet &
load=$!
trap 'kill $load 2>/dev/null; wait $load 2>/dev/null' EXIT
failed=0
for i in $(seq "$runs"); do
  start=$(date +%s)
  log=$(mktemp /tmp/qv-stress-run.XXXXXX)
  if make test "$@" >"$log" 2>&1; then result=passed; else result=FAILED; failed=$((failed + 1)); fi
  echo "stress: run $i of $runs $result in $(( $(date +%s) - start )) s ($(grep -E 'tests passed' "$log" | tail -n 1)); log $log"
done
exit $failed
