#!/usr/bin/env bash
# The peer of the archive benchmark: `7z x -so` writes each member into a
# private folder, then the same per-member text extraction (one scrivel-cat
# over the member files) reads them. Prints the folder's peak size in bytes on
# standard error as "peak <bytes>".
# Usage: archive_peer.sh ARCHIVE MEMBER-LIST SCRIVEL-CAT
set -euo pipefail
archive=$1 list=$2 cat_bin=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 700 "$dir"
src=$archive
case $archive in
  *.tar.gz) 7z x -so "$archive" > "$dir/inner.tar"; src=$dir/inner.tar ;;
esac
mkdir "$dir/m"
i=0
while IFS= read -r member; do
  i=$((i + 1))
  7z x -so "$src" "$member" > "$dir/m/$i.${member##*.}"
done < "$list"
"$cat_bin" --no-ocr "$dir"/m/*
echo "peak $(du -sb "$dir" | cut -f1)" >&2
