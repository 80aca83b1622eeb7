#!/usr/bin/env bash
# The OCR networks against onnxruntime on exactly the same network inputs, in
# one run: ours (ocr_bench, time inside the networks) and onnxruntime
# (ort_replay.js, npm onnxruntime-node) pinned to the same processors, taken
# in turn round after round, on one thread and on four. Prints the median of
# the rounds per picture and over all pictures, and the ratio ours / peer.
# Usage: bench/ocr/engine_vs_ort.sh [build-dir] [rounds] [cpus-for-four]
#   cpus-for-four: four processors, e.g. 8-11 (one thread uses the first)
#   OCR_BENCH=path  another ocr_bench to measure (a build to compare with)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
four=${3:-8-11}
one=${four%%[-,]*}
bench=${OCR_BENCH:-$build/bench/ocr/ocr_bench}
models="$build/libscrivel/ocr-models"
for tool in node npm taskset; do command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup.sh)"; exit 1; }; done
[ -x "$bench" ] || { echo "build ocr_bench first ($bench)"; exit 1; }
source "$here/common.sh"
ort_setup "$build"
render_pictures
"$bench" "$models" --dump "$work/dump" --runs 1 "${paths[@]}" >/dev/null 2>&1
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); one thread on cpu $one, four on cpus $four; $rounds rounds"

median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

for threads in 1 4; do
  cpus=$([ "$threads" = 1 ] && echo "$one" || echo "$four")
  : > "$work/ours.all"
  : > "$work/ort.all"
  for _ in $(seq "$rounds"); do
    OPENBLAS_NUM_THREADS=1 taskset -c "$cpus" "$bench" "$models" --threads "$threads" --runs 2 "${paths[@]}" 2>/dev/null |
      awk '$1 != "peak_kib" {print $1, $3}' >> "$work/ours.all"
    NODE_PATH="$ort_dir/node_modules" taskset -c "$cpus" node "$here/ort_replay.js" "$models" "$work/dump" "$threads" 2 \
      "${pictures[@]}" >> "$work/ort.all"
  done
  echo
  echo "threads: $threads"
  printf "%-12s %10s %10s %8s\n" picture ours_ms onnxrt_ms ours/ort
  so=0 sr=0
  for p in "${pictures[@]}"; do
    o=$(awk -v p="$p" '$1 == p {print $2}' "$work/ours.all" | median)
    r=$(awk -v p="$p" '$1 == p {print $2}' "$work/ort.all" | median)
    so=$(awk -v a="$so" -v b="$o" 'BEGIN {print a + b}')
    sr=$(awk -v a="$sr" -v b="$r" 'BEGIN {print a + b}')
    printf "%-12s %10s %10s %8s\n" "$p" "$o" "$r" "$(awk -v x="$o" -v y="$r" 'BEGIN {printf "%.2f", x / y}')"
  done
  printf "%-12s %10s %10s %8s\n" all "$so" "$sr" "$(awk -v x="$so" -v y="$sr" 'BEGIN {printf "%.2f", x / y}')"
done
