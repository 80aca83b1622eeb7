#!/usr/bin/env bash
# Throughput and peak memory of scrivel-cat against catdoc, xls2csv and catppt
# (package catdoc) on the same large Word, Excel and PowerPoint 97-2003 files,
# in one run. The documents are made by LibreOffice (libreoffice-writer-nogui,
# -calc-nogui, -impress-nogui) once and kept in the cache folder.
# Usage: bench/scrivel/office97.sh [build-dir] [scale] [cache-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
scale=${2:-1}
cache=${3:-$build/bench-office97}
cat_bin="$build/libscrivel/scrivel-cat"
for tool in /usr/bin/time catdoc xls2csv catppt; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup.sh)"; exit 1; }
done
[ -x "$cat_bin" ] || { echo "build scrivel-cat first ($cat_bin)"; exit 1; }

mkdir -p "$cache"
if [ ! -f "$cache/big.ppt" ] || [ ! -f "$cache/.scale-$scale" ]; then
  command -v soffice >/dev/null || { echo "LibreOffice makes the documents: apt-get install libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui"; exit 1; }
  rm -f "$cache"/.scale-* "$cache"/big.*
  /usr/bin/python3 "$here/make_office97_sources.py" "$cache" "$scale"
  profile=$(mktemp -d)
  soffice_run() { soffice -env:UserInstallation=file://"$profile" --headless --convert-to "$@" --outdir "$cache" >/dev/null 2>&1; }
  soffice_run 'doc:MS Word 97' "$cache/big.txt"
  soffice_run 'xls:MS Excel 97' --infilter='CSV:44,34,76,1' "$cache/big.csv"
  soffice_run 'ppt:MS PowerPoint 97' "$cache/big.fodp"
  rm -rf "$profile"
  touch "$cache/.scale-$scale"
fi

# Best of five by processor time (user + system, to the microsecond, from
# wait4): "<cpu seconds> <peak KiB>".
measure() {
  /usr/bin/python3 - "$1" <<'PY'
import os, subprocess, sys, tempfile
best, peak = None, 0
with tempfile.NamedTemporaryFile("r") as mem:
    for _ in range(5):
        # /usr/bin/time measures the peak memory: a child of this (large)
        # process would report the parent's as its own.
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", mem.name, "sh", "-c", sys.argv[1]],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, ru = os.wait4(p.pid, 0)
        cpu = ru.ru_utime + ru.ru_stime
        best = cpu if best is None else min(best, cpu)
        mem.seek(0)
        peak = max(peak, int(mem.read().split()[-1]))
print("%.4f %d" % (best, peak))
PY
}

report() {  # file ours-command peer-command peer-name
  local file=$1 mb ours peer words_ours words_peer
  mb=$(awk -v s="$(stat -c %s "$file")" 'BEGIN{printf "%.2f", s/1048576}')
  ours=$(measure "$2")
  peer=$(measure "$3")
  words_ours=$(sh -c "$2" 2>/dev/null | wc -w)
  words_peer=$(sh -c "$3" 2>/dev/null | wc -w)
  awk -v f="$(basename "$file")" -v mb="$mb" -v o="$ours" -v p="$peer" -v pn="$4" -v wo="$words_ours" -v wp="$words_peer" 'BEGIN{
    split(o, a, " "); split(p, b, " ");
    ot = a[1] > 0 ? a[1] : 0.0001; pt = b[1] > 0 ? b[1] : 0.0001;
    printf "%-8s %6.2f MB | scrivel-cat %7.1f MB/s %6.1f MiB %8d words | %-8s %7.1f MB/s %6.1f MiB %8d words | speed x%.2f memory x%.2f\n",
      f, mb, mb/ot, a[2]/1024, wo, pn, mb/pt, b[2]/1024, wp, pt/ot, a[2]/b[2] }'
}

echo "Office 97-2003 benchmark (best of 5; MB of input file per processor second; peak resident memory)"
report "$cache/big.doc" "$cat_bin --no-ocr $cache/big.doc" "catdoc -d utf-8 $cache/big.doc" catdoc
report "$cache/big.xls" "$cat_bin --no-ocr $cache/big.xls" "xls2csv -d utf-8 $cache/big.xls" xls2csv
report "$cache/big.ppt" "$cat_bin --no-ocr $cache/big.ppt" "catppt -d utf-8 $cache/big.ppt" catppt
