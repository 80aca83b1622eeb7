#!/usr/bin/env bash
# Stored antivirus events per second for 10,000 detections (64 KiB files that
# carry the EICAR test string) beside, on the same files in the same run:
# clamscan with the same test database, md5sum over them, and a plain SQLite
# insert of the same event records.
# Usage: bench/av_events/run.sh [build-dir] [threads] [files]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
threads=${2:-$(nproc)}
count=${3:-10000}
bench="$build/bench/av_events/av_events_bench"
for tool in clamscan sigtool md5sum python3 awk; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup.sh)"; exit 1; }
done
[ -x "$bench" ] || { echo "build av_events_bench first"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/db" "$work/store"
bash "$top/tools/vdbserver/make_testdb.sh" "$work/db" >/dev/null
python3 - "$work/corpus" "$count" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
for i in range(n):
    sub = os.path.join(d, "%02d" % (i % 100))
    os.makedirs(sub, exist_ok=True)
    body = eicar + b"\n" + os.urandom(65536 - len(eicar) - 1)
    with open(os.path.join(sub, "f%05d.bin" % i), "wb") as f:
        f.write(body)
PY
find "$work/corpus" -type f -exec cat {} + >/dev/null  # warm the page cache

# Seconds a command takes, its output to $work/out.
secs() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >"$work/out" 2>/dev/null || true
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", (b - a) / 1e9}'
}
clam=$(secs clamscan --no-summary --infected -r -d "$work/db/main.hdb" -d "$work/db/eicar.ndb" "$work/corpus")
found=$(grep -c FOUND "$work/out" || true)
md5=$(secs sh -c "find '$work/corpus' -type f -print0 | xargs -0 -P '$threads' -n 200 md5sum")
out=$("$bench" --corpus "$work/corpus" --work "$work/store" --threads "$threads" 2>/dev/null)
echo "files: $count x 64 KiB, threads: $threads"
echo "$out" | awk '$1=="events"{printf "stored events:        %8d in %7.3f s  %9.0f /s\n", $2, $3, $4}'
awk -v n="$count" -v s="$clam" -v f="$found" 'BEGIN{printf "clamscan (same db):   %8d in %7.3f s  %9.0f /s  (%d detected)\n", n, s, n/s, f}'
awk -v n="$count" -v s="$md5" 'BEGIN{printf "md5sum:               %8d in %7.3f s  %9.0f /s\n", n, s, n/s}'
echo "$out" | awk '$1=="sqlite"{printf "plain sqlite insert:  %8d in %7.3f s  %9.0f /s\n", $2, $3, $4}'
