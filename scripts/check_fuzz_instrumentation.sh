#!/usr/bin/env bash
# Checks that every library a fuzz target links was built with the fuzz
# build's instrumentation: AddressSanitizer's checks (__asan_report_*) and
# the coverage feedback libFuzzer steers by (__sanitizer_cov_*). A library
# without them would be fuzzed blind and unchecked.
# Usage: check_fuzz_instrumentation.sh <fuzz_libraries.txt>
set -euo pipefail
list=${1:?usage: $0 fuzz_libraries.txt}
[ -s "$list" ] || { echo "no libraries listed in $list" >&2; exit 1; }
bad=0
while IFS= read -r lib; do
  [ -n "$lib" ] || continue
  if [ ! -e "$lib" ]; then
    echo "missing: $lib" >&2
    bad=1
    continue
  fi
  syms=$(nm -A "$lib" 2>/dev/null || true)
  for want in __asan_report __sanitizer_cov_; do
    if ! grep -q "$want" <<<"$syms"; then
      echo "not instrumented ($want missing): $lib" >&2
      bad=1
    fi
  done
done <"$list"
[ "$bad" = 0 ] && echo "every library of the fuzz targets is instrumented ($(grep -c . "$list") checked)"
exit "$bad"
