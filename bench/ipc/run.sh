#!/usr/bin/env bash
# The pipe link against the raw pipe loop, each round one run of ipc_bench
# (both in turn, same sizes), pinned to the same processors; prints each
# round's rows and the medians over the rounds: round trip p50 (to the
# sending thread and handler to handler) and throughput as a share of raw.
#
#   bench/ipc/run.sh [build dir] [rounds] [cpus]     (default: build 5 10-13)
set -euo pipefail
. "$(dirname "$0")/../pinned.sh"
pinned_setup 5 10-13 bench/ipc/ipc_bench "$@"
all=$(mktemp /tmp/qv-ipc-run.XXXXXX)
trap 'rm -f "$all" "$all.r"' EXIT
for r in $(seq "$rounds"); do
  timeout 120 taskset -c "$cpus" "$bin" > "$all.r"
  awk -v r="$r" '
    / bytes / {next}
    /^raw pipe/ {raw[$4]=$(NF-2); rawp[$4]=$(NF-1)}
    /^ipc JSON event \(encode/ {t[$5]=$(NF-2); tp[$5]=$(NF-1)}
    /^ipc JSON event, handler/ {hp[$7]=$(NF-1)}
    /^ipc JSON text made once/ {pre[$7]=$NF}
    END {for (s in raw) printf "%s %s %s %s %s %s %s %s\n", r, s, rawp[s], tp[s], hp[s], t[s]/raw[s], pre[s]/raw[s], tp[s]/rawp[s]}
  ' "$all.r" | tee -a "$all" | awk '{printf "round %s, %5s B: p50 raw %s us, ipc %s us (thread) %s us (handler); round trip ipc/raw %.1f; throughput ipc/raw %.2f (encoded each) %.2f (made once)\n", $1, $2, $3, $4, $5, $8, $6, $7}'
done
for s in 100 1000; do
  med() { awk -v s="$s" -v c="$1" '$2 == s {print $c}' "$all" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
  echo "median $s B: p50 raw $(med 3) us, ipc $(med 4) us (thread) $(med 5) us (handler), round trip ipc/raw $(med 8); throughput ipc/raw $(med 6) (encoded each) $(med 7) (made once)"
done
