#!/usr/bin/env bash
# Throughput and peak memory of scrivel-cat against the usual command-line
# peers on the same documents, in one run:
#   PDF:  pdftotext (poppler-utils)
#   docx: unzip -p | xmllint --xpath 'string(/)'
#   xlsx: unzip -p (shared strings and sheet) | xmllint --xpath 'string(/)'
# Usage: bench/scrivel/run.sh [build-dir] [scale]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
scale=${2:-1}
cat_bin="$build/libscrivel/scrivel-cat"
source "$here/common.sh"
require "$cat_bin" /usr/bin/time pdftotext pdfunite unzip xmllint

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/make_docs.py" "$work" "$scale"
fixture="$here/../../libscrivel/tests/fixtures/sample.pdf"
copies=()
for _ in $(seq 300); do copies+=("$fixture"); done
pdfunite "${copies[@]}" "$work/libreoffice.pdf"

report() {  # file label ours peer
  local file=$1 mb ours peer
  mb=$(awk -v s="$(stat -c %s "$file")" 'BEGIN{printf "%.2f", s/1048576}')
  ours=$(measure "$3")
  peer=$(measure "$4")
  awk -v f="$2" -v mb="$mb" -v o="$ours" -v p="$peer" -v pn="$5" 'BEGIN{
    split(o, a, " "); split(p, b, " ");
    ot = a[1] > 0 ? a[1] : 0.01; pt = b[1] > 0 ? b[1] : 0.01;
    printf "%-24s %7.2f MB | scrivel-cat %7.1f MB/s %7.1f MiB | %-18s %7.1f MB/s %7.1f MiB | speed x%.2f\n",
      f, mb, mb/ot, a[2]/1024, pn, mb/pt, b[2]/1024, pt/ot }'
}

echo "libscrivel benchmark (best of 5; MB of input file per processor second; peak resident memory)"
for f in dense.pdf libreoffice.pdf; do
  report "$work/$f" "$f" "$cat_bin $work/$f" "pdftotext $work/$f -" "pdftotext"
  report "$work/$f" "$f (no ocr)" "$cat_bin --no-ocr $work/$f" "pdftotext $work/$f -" "pdftotext"
done
report "$work/big.docx" big.docx "$cat_bin $work/big.docx" \
  "unzip -p $work/big.docx word/document.xml | xmllint --xpath 'string(/)' -" "unzip|xmllint"
report "$work/big.xlsx" big.xlsx "$cat_bin $work/big.xlsx" \
  "unzip -p $work/big.xlsx xl/sharedStrings.xml | xmllint --xpath 'string(/)' - && unzip -p $work/big.xlsx xl/worksheets/sheet1.xml | xmllint --xpath 'string(/)' -" \
  "unzip|xmllint"
