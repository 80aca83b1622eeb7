#!/usr/bin/env bash
# The ignore-case keyword matcher against PCRE2 with JIT and ripgrep on the
# same lines, each round one run of matcher_bench (every engine in turn),
# pinned to the same processors; prints the contain rows of every round and
# the median ratios over all rounds and densities.
#
#   bench/matcher/contain_run.sh [build dir] [rounds] [cpus] [MiB]   (default: build 3 10,11 10)
set -euo pipefail
. "$(dirname "$0")/../pinned.sh"
pinned_setup 3 10,11 bench/matcher/matcher_bench "$@"
mib=${4:-10}
all=$(mktemp /tmp/qv-contain-run.XXXXXX)
trap 'rm -f "$all"' EXIT
for r in $(seq "$rounds"); do
  taskset -c "$cpus" "$bin" "$mib" | grep "contain ignore_case" | tee -a "$all" | sed "s/^/round $r: /"
done
awk '{print $(NF-2)}' "$all" | sort -n | awk '{v[NR]=$1} END {printf "median ours/pcre2 %s\n", v[int((NR+1)/2)]}'
awk '{print $NF}' "$all" | sort -n | awk '{v[NR]=$1} END {printf "median ours/ripgrep %s\n", v[int((NR+1)/2)]}'
