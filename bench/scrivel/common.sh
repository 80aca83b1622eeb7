# Shared by the libscrivel benchmarks (sourced).

# Stops unless every tool is on PATH and scrivel-cat is built: require CAT TOOL...
require() {
  local cat_bin=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup.sh)"; exit 1; }
  done
  [ -x "$cat_bin" ] || { echo "build scrivel-cat first ($cat_bin)"; exit 1; }
}

# Best of five by processor time (user + system, which a busy machine
# disturbs less than wall time): "<cpu seconds> <peak KiB>".
measure() {
  local best="" line
  for _ in 1 2 3 4 5; do
    line=$(/usr/bin/time -f '%U %S %M' sh -c "$1" 2>&1 >/dev/null | tail -1 | awk '{printf "%.2f %d", $1 + $2, $3}')
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN{exit !(a<b)}'; then best=$line; fi
  done
  echo "$best"
}
