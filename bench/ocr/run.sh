#!/usr/bin/env bash
# OCR speed and peak memory, in one run, on the same rendered pictures:
#   ours:      the OCR module on the quessa engine (bench/ocr/ocr_bench)
#   onnxruntime (npm onnxruntime-node, fetched here with --ignore-scripts):
#              the same three models on exactly the network inputs ours used
#   tesseract: `tesseract img - -l eng+chi_sim` on the same pictures
# Each one thread, then all cores. Times are milliseconds per picture, best of
# RUNS; "net" is the time inside the networks, "all" the whole recognition.
# Usage: bench/ocr/run.sh [build-dir] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
bench="$build/bench/ocr/ocr_bench"
models="$build/libscrivel/ocr-models"
for tool in /usr/bin/time node npm tesseract; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup.sh)"; exit 1; }
done
[ -x "$bench" ] || { echo "build ocr_bench first ($bench)"; exit 1; }

source "$here/common.sh"
ort_setup "$build"
render_pictures

declare -A ours_all ours_net ort tess
peak() { sed -n 's/^peak \([0-9]*\)$/\1/p' "$1"; }

for threads in 1 all; do
  if [ "$threads" = 1 ]; then export OPENBLAS_NUM_THREADS=1 OMP_THREAD_LIMIT=1; n=1; else unset OPENBLAS_NUM_THREADS OMP_THREAD_LIMIT; n=$(nproc); fi
  /usr/bin/time -f "peak %M" -o "$work/ours.mem" "$bench" "$models" --dump "$work/dump" --runs "$runs" "${paths[@]}" \
    2>/dev/null > "$work/ours.out"
  while read -r name all net _; do
    [ "$name" = peak_kib ] && continue
    ours_all[$threads,$name]=$all
    ours_net[$threads,$name]=$net
  done < "$work/ours.out"
  NODE_PATH="$ort_dir/node_modules" /usr/bin/time -f "peak %M" -o "$work/ort.mem" \
    node "$here/ort_replay.js" "$models" "$work/dump" "$n" "$runs" "${pictures[@]}" > "$work/ort.out"
  while read -r name ms; do ort[$threads,$name]=$ms; done < "$work/ort.out"
  tess_peak=0
  for p in "${pictures[@]}"; do
    best=""
    for _ in $(seq "$runs"); do
      /usr/bin/time -f "%e %M" -o "$work/t.mem" tesseract "$work/$p" - -l eng+chi_sim >/dev/null 2>&1
      read -r secs kib < "$work/t.mem"
      ms=$(awk -v s="$secs" 'BEGIN {printf "%.0f", s * 1000}')
      if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
      if [ "$kib" -gt "$tess_peak" ]; then tess_peak=$kib; fi
    done
    tess[$threads,$p]=$best
  done
  echo
  echo "threads: $threads"
  printf "%-12s %10s %10s %10s %8s %10s %8s\n" picture ours_all ours_net onnxrt net/ort tesseract all/tess
  for p in "${pictures[@]}"; do
    a=${ours_all[$threads,$p]} m=${ours_net[$threads,$p]} o=${ort[$threads,$p]} t=${tess[$threads,$p]}
    printf "%-12s %10s %10s %10s %8s %10s %8s\n" "$p" "$a" "$m" "$o" \
      "$(awk -v x="$m" -v y="$o" 'BEGIN {printf "%.2f", x / y}')" "$t" \
      "$(awk -v x="$a" -v y="$t" 'BEGIN {printf "%.2f", x / y}')"
  done
  echo "peak KiB: ours $(peak "$work/ours.mem")  onnxruntime(node) $(peak "$work/ort.mem")  tesseract $tess_peak"
done
