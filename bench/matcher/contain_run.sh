#!/usr/bin/env bash
# The ignore-case keyword matcher against PCRE2 with JIT and ripgrep on the
# same lines, each round one run of matcher_bench (every engine in turn),
# pinned to the same processors; prints the contain rows of every round and
# the median ratios over all rounds and densities.
#
#   bench/matcher/contain_run.sh [build dir] [rounds] [MiB] [cpus]   (default: build 3 10 10,11)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-3}
mib=${3:-10}
cpus=${4:-10,11}
bin="$build/bench/matcher/matcher_bench"
[ -x "$bin" ] || { echo "build matcher_bench first"; exit 1; }
echo "load: $(uptime | sed 's/.*load average: //')  cpus: $cpus"
all=$(mktemp /tmp/qv-contain-run.XXXXXX)
trap 'rm -f "$all"' EXIT
for r in $(seq "$rounds"); do
  taskset -c "$cpus" "$bin" "$mib" | grep "contain ignore_case" | tee -a "$all" | sed "s/^/round $r: /"
done
awk '{print $(NF-2)}' "$all" | sort -n | awk '{v[NR]=$1} END {printf "median ours/pcre2 %s\n", v[int((NR+1)/2)]}'
awk '{print $NF}' "$all" | sort -n | awk '{v[NR]=$1} END {printf "median ours/ripgrep %s\n", v[int((NR+1)/2)]}'
