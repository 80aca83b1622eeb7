#!/usr/bin/env bash
# Archive throughput of scrivel-cat against the 7-Zip command line, in one run:
#   ours: scrivel-cat ARCHIVE (members extracted one at a time through the
#         7-Zip plug-in into a private folder, read, removed)
#   peer: 7z x -so per member into a folder, then scrivel-cat on the members
#         (archive_peer.sh): the same per-member text extraction
# on a zip and a tar.gz of many small documents (text, docx, PDF).
# Reports MB of archive per processor second (best of 5), the speed ratio,
# the peak disk use of each side's folder, and whether both read the same text.
# Usage: bench/scrivel/archive_run.sh [build-dir] [documents]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
count=${2:-300}
cat_bin=$(realpath -m "$build/libscrivel/scrivel-cat")
source "$here/common.sh"
require "$cat_bin" /usr/bin/time 7z zip tar gzip

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/make_archive_docs.py" "$work" "$count"
(cd "$work" && zip -q -r docs.zip docs && tar czf docs.tar.gz docs)
mkdir "$work/tmp"

members() {  # the files of an archive, in its order
  local src=$1
  if [[ $src == *.tar.gz ]]; then
    7z x -so "$src" > "$work/list.tar"
    src=$work/list.tar
  fi
  7z l -slt "$src" | awk '/^----------$/ {on=1} on && /^Path = / {p=substr($0, 8)} on && /^Folder = -/ {print p}'
}

echo "libscrivel archive benchmark: $count documents (best of 5; MB of archive per processor second)"
for name in docs.zip docs.tar.gz; do
  file=$work/$name
  members "$file" > "$work/$name.list"
  ours="$cat_bin --no-ocr --tmp $work/tmp $file"
  peer="bash $here/archive_peer.sh $file $work/$name.list $cat_bin"
  ours_peak=$($ours --debug 2>&1 >"$work/ours.txt" | sed -n 's/.*: at most \([0-9]*\) bytes on disk at once/\1/p' | head -1)
  peer_peak=$(bash "$here/archive_peer.sh" "$file" "$work/$name.list" "$cat_bin" 2>&1 >"$work/peer.txt" |
              sed -n 's/^peak //p')
  same=no
  # Documents follow each other in another order and run into each other
  # where one does not end with a line break: compare the characters read.
  chars() { tr -d " \n" < "$1" | fold -w1 | sort | uniq -c; }
  if cmp -s <(chars "$work/ours.txt") <(chars "$work/peer.txt"); then same=yes; fi
  o=$(measure "$ours")
  p=$(measure "$peer")
  awk -v f="$name" -v s="$(stat -c %s "$file")" -v o="$o" -v p="$p" -v op="$ours_peak" -v pp="$peer_peak" \
      -v n="$(wc -l < "$work/$name.list")" -v same="$same" 'BEGIN{
    mb = s / 1048576; split(o, a, " "); split(p, b, " ");
    ot = a[1] > 0 ? a[1] : 0.01; pt = b[1] > 0 ? b[1] : 0.01;
    printf "%-12s %6.2f MB, %d members | scrivel-cat %7.2f MB/s, peak disk %7.1f KiB | 7z x -so + scrivel-cat %7.2f MB/s, peak disk %8.1f KiB | speed x%.2f | same text: %s\n",
      f, mb, n, mb/ot, op/1024, mb/pt, pp/1024, pt/ot, same }'
done
