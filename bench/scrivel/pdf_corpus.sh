#!/usr/bin/env bash
# Processor time of scrivel-cat over the PDF corpus against pdftotext, in one
# run: text only (--no-ocr), and with text recognition on (the scanning
# service's default), with the recall of the words the corpus's pictures show.
# The corpus: the benchmark's text-dense PDF and LibreOffice pages
# (make_docs.py, the fixture 300 times), the office-shaped documents of
# make_pdf_corpus.py (ICC colours, a logo on every page, scans, decorations,
# a brochure of photos) and the test fixtures. Both sides are pinned to the
# same processors and run in turn, file by file, round after round; medians
# are printed.
# Usage: bench/scrivel/pdf_corpus.sh [build-dir] [rounds] [cpus] [ocr-rounds (0: text only)]
#   SCRIVEL_CAT=path  another scrivel-cat to measure (a build to compare with)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
rounds=${2:-3}
cpus=${3:-0}
ocr_rounds=${4:-1}
cat_bin=${SCRIVEL_CAT:-$build/libscrivel/scrivel-cat}
fixtures="$here/../../libscrivel/tests/fixtures"
source "$here/common.sh"
require "$cat_bin" pdftotext pdfunite taskset

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus="$work/corpus"
/usr/bin/python3 "$here/make_pdf_corpus.py" "$corpus"
/usr/bin/python3 "$here/make_docs.py" "$work" 1
mv "$work/dense.pdf" "$corpus/"
copies=()
for _ in $(seq 300); do copies+=("$fixtures/sample.pdf"); done
pdfunite "${copies[@]}" "$corpus/libreoffice.pdf"
cp "$fixtures/sample.pdf" "$fixtures/realworld/pages.pdf" "$corpus/"
pdfs=("$corpus"/*.pdf)
echo "corpus: ${#pdfs[@]} PDFs, $(du -sm --apparent-size "$corpus" | cut -f1) MB; load: $(cut -d' ' -f1-3 /proc/loadavg); cpus $cpus"

# Processor seconds (user + system, from wait4) of ours and of pdftotext over
# the corpus, file by file in turn, so that both meet the same machine speed
# on each file: prints "ours peer".
cpu_pair() {  # ours-output peer-output ours-command peer-command
  /usr/bin/python3 - "$1" "$2" "$3" "$4" "${pdfs[@]}" <<'PY'
import os, subprocess, sys
outs, cmds, files = sys.argv[1:3], [sys.argv[3].split(), sys.argv[4].split()], sys.argv[5:]
total = [0.0, 0.0]
sinks = [open(o, "wb") for o in outs]
for f in files:
    for k in (0, 1):
        cmd = cmds[k]
        p = subprocess.Popen(cmd + [f] + (["-"] if cmd[-1].endswith("pdftotext") else []), stdout=sinks[k],
                             stderr=subprocess.DEVNULL)
        _, _, ru = os.wait4(p.pid, 0)
        total[k] += ru.ru_utime + ru.ru_stime
print("%.3f %.3f" % tuple(total))
PY
}

median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Share of the pictures' words found in a text (each distinct word once).
recall() {
  /usr/bin/python3 - "$corpus/pictures.txt" "$1" <<'PY'
import re, sys
want = set(open(sys.argv[1]).read().split())
got = set(re.findall(r"[A-Za-z0-9]+", open(sys.argv[2], errors="replace").read()))
print("%.3f (%d of %d words)" % (len(want & got) / len(want), len(want & got), len(want)))
PY
}

run() {  # label rounds ours-command
  local label=$1 ours=() peer=() i
  local pair
  for i in $(seq "$2"); do
    pair=$(cpu_pair "$work/ours.txt" "$work/peer.txt" "taskset -c $cpus $3" "taskset -c $cpus pdftotext")
    ours+=("${pair% *}")
    peer+=("${pair#* }")
  done
  local o p r
  o=$(printf '%s\n' "${ours[@]}" | median)
  p=$(printf '%s\n' "${peer[@]}" | median)
  # The ratio of each round's pair too: it holds when the machine's speed drifts.
  r=$(for i in "${!ours[@]}"; do awk -v a="${ours[$i]}" -v b="${peer[$i]}" 'BEGIN {print a / b}'; done | median)
  awk -v l="$label" -v o="$o" -v p="$p" -v pr="$r" -v r="$(printf '%s ' "${ours[@]}")" -v q="$(printf '%s ' "${peer[@]}")" 'BEGIN{
    printf "%-12s scrivel-cat %8.3f s | pdftotext %7.3f s | x%.2f, pair by pair x%.2f   (rounds: ours %s| peer %s)\n",
      l, o, p, o / p, pr, r, q }'
}

run "text only" "$rounds" "$cat_bin --no-ocr"
if [ "$ocr_rounds" -gt 0 ]; then
  run "ocr on" "$ocr_rounds" "$cat_bin"
  echo "recall of the pictures' words with ocr on: $(recall "$work/ours.txt")"
fi
