#!/usr/bin/env bash
# The agent's encrypted store against plain SQLite (same engine, schema and
# settings, no key), each round one run of kvstore_bench (both in turn),
# pinned to the same processors; prints each round and the medians of the
# rates and of encrypted/plain for set, get and prefix query, against plain
# SQLite with its default locking and (the "/exclusive" rows) in exclusive
# locking mode like the store.
#
#   bench/kvstore/run.sh [build dir] [rounds] [cpus]     (default: build 5 10,11)
set -euo pipefail
. "$(dirname "$0")/../pinned.sh"
pinned_setup 5 10,11 bench/kvstore/kvstore_bench "$@"
all=$(mktemp /tmp/qv-kvstore-run.XXXXXX)
trap 'rm -f "$all"' EXIT
for r in $(seq "$rounds"); do
  taskset -c "$cpus" "$bin" | awk -v r="$r" '/^(set|get|prefix)/ {printf "%s %s %s %s\n", r, $1, $(NF-2), $(NF-1)}' | tee -a "$all" |
    awk '{printf "round %s: %-16s encrypted %s/s, plain %s/s, encrypted/plain %.2f\n", $1, $2, $3, $4, $3 / $4}'
done
for op in set get prefix set/exclusive get/exclusive prefix/exclusive; do
  awk -v op="$op" '$2 == op {print $3, $4, $3 / $4}' "$all" | sort -g -k3 |
    awk -v op="$op" '{v[NR]=$0} END {split(v[int((NR+1)/2)], m, " "); printf "median %-16s encrypted/plain %.2f (at %s/s against %s/s)\n", op, m[3], m[1], m[2]}'
done
