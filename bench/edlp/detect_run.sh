#!/usr/bin/env bash
# Detection over 100 MiB with the 12 rules against ripgrep (and PCRE2 with
# JIT), each round one run of edlp_detect_bench (all three engines in turn
# on the same bytes), pinned to the same processors; prints every round and
# the medians of the speeds and of the ratios.
#
#   bench/edlp/detect_run.sh [build dir] [rounds] [cpus]     (default: build 5 10,11)
set -euo pipefail
. "$(dirname "$0")/../pinned.sh"
pinned_setup 5 10,11 bench/edlp/edlp_detect_bench "$@"
out=$(mktemp /tmp/qv-detect-run.XXXXXX)
trap 'rm -f "$out" "$out.all"' EXIT
for r in $(seq "$rounds"); do
  taskset -c "$cpus" "$bin" > "$out"
  ours=$(awk '/^detector/ {print $(NF-2)}' "$out")
  pcre=$(awk '/^PCRE2/ {print $(NF-2)}' "$out")
  rg=$(awk '/^ripgrep/ {print $(NF-2)}' "$out")
  echo "round $r: detector $ours MB/s  ripgrep $rg MB/s  PCRE2 $pcre MB/s"
  echo "$ours $rg $pcre" >> "$out.all"
done
sort -n -k1 "$out.all" | awk -v n="$rounds" '{o[NR]=$1} END {printf "median detector %s MB/s\n", o[int((n+1)/2)]}'
awk '{print $2}' "$out.all" | sort -n | awk -v n="$rounds" '{v[NR]=$1} END {printf "median ripgrep %s MB/s\n", v[int((n+1)/2)]}'
awk '{print $1/$2}' "$out.all" | sort -n | awk -v n="$rounds" '{v[NR]=$1} END {printf "median ratio detector/ripgrep %.2f\n", v[int((n+1)/2)]}'
awk '{print $1/$3}' "$out.all" | sort -n | awk -v n="$rounds" '{v[NR]=$1} END {printf "median ratio detector/PCRE2 %.2f\n", v[int((n+1)/2)]}'
