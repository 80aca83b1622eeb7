#!/usr/bin/env bash
# Files per second, MB per second and peak memory of the scanning service's
# antivirus controller beside `clamscan -d <same database>` on one corpus, in
# one run. The corpus (a few thousand files) holds clamav-testfiles' samples,
# text and binaries from the system, and zip and tar.gz archives of them.
# Usage: bench/shield/run.sh [build-dir] [threads]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
threads=${2:-$(nproc)}
bench="$build/bench/shield/shield_scan_bench"
vdbserver="$build/tools/vdbserver/vdbserver"
for tool in /usr/bin/time clamscan sigtool zip tar openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup.sh)"; exit 1; }
done
[ -x "$bench" ] && [ -x "$vdbserver" ] || { echo "build shield_scan_bench and vdbserver first"; exit 1; }

work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
corpus="$work/corpus"
mkdir -p "$corpus/samples" "$corpus/text" "$corpus/bin" "$corpus/archives" "$work/root/av/lib/cfg"
cp /usr/share/clamav-testfiles/* "$corpus/samples/"
mapfile -t docs < <(find /usr/share/doc -type f -size -64k 2>/dev/null | sort | head -2000)
mapfile -t bins < <(find /usr/bin -maxdepth 1 -type f -size -512k 2>/dev/null | sort | head -600)
i=0
for f in "${docs[@]}"; do i=$((i + 1)); cp "$f" "$corpus/text/$i-$(basename "$f")"; done
cp "${bins[@]}" "$corpus/bin/"
for i in $(seq 0 99); do
  (cd "$corpus/text" && zip -q "$corpus/archives/a$i.zip" $(printf '%s\n' * | sed -n "$((i * 10 + 1)),$((i * 10 + 10))p"))
  (cd "$corpus/bin" && tar czf "$corpus/archives/b$i.tar.gz" $(printf '%s\n' * | sed -n "$((i * 3 + 1)),$((i * 3 + 3))p"))
done
files=$(find "$corpus" -type f | wc -l)
mb=$(du -sm --apparent-size "$corpus" | cut -f1)

bash "$top/tools/vdbserver/make_keys.sh" "$work/keys"
bash "$top/tools/vdbserver/make_testdb.sh" "$work/root/av/lib/dat"
"$vdbserver" manifest --dat "$work/root/av/lib/dat" --key "$work/keys/sign.pem" > "$work/root/av/lib/cfg/latest.cfg"
"$vdbserver" serve --root "$work/root" --cert "$work/keys/server.pem" --key "$work/keys/server.key" \
  --port-file "$work/port" >/dev/null &
server=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.05; done
pubkey=$("$vdbserver" pubkey --key "$work/keys/sign.pem")

# Warm the page cache so both read from memory.
find "$corpus" -type f -exec cat {} + >/dev/null

/usr/bin/time -f "%e %M" -o "$work/clamscan.time" \
  clamscan --no-summary --infected -r -d "$work/root/av/lib/dat/main.hdb" -d "$work/root/av/lib/dat/eicar.ndb" \
  "$corpus" > "$work/clamscan.out" || true
read -r c_secs c_kib < <(tail -n 1 "$work/clamscan.time")
c_found=$(grep -c ' FOUND$' "$work/clamscan.out" || true)

/usr/bin/time -f "%e %M" -o "$work/shield.time" \
  "$bench" --url "https://127.0.0.1:$(cat "$work/port")" --install "$work/install" --pubkey "$pubkey" \
  --ca "$work/keys/ca.pem" --corpus "$corpus" --threads "$threads" > "$work/shield.out"
read -r s_files s_bytes s_scan_secs s_found s_errors < "$work/shield.out"
read -r s_secs s_kib < <(tail -n 1 "$work/shield.time")

awk -v f="$files" -v mb="$mb" -v cs="$c_secs" -v ck="$c_kib" -v cf="$c_found" \
    -v ss="$s_secs" -v sscan="$s_scan_secs" -v sk="$s_kib" -v sf="$s_found" -v se="$s_errors" -v t="$threads" 'BEGIN {
  printf "corpus: %d files, %d MB (archives included)\n", f, mb
  printf "%-34s %9s %9s %9s %11s %6s\n", "scanner", "seconds", "files/s", "MB/s", "peak MiB", "found"
  printf "%-34s %9.2f %9.0f %9.1f %11.1f %6d\n", "clamscan -d <same db>", cs, f / cs, mb / cs, ck / 1024, cf
  printf "%-34s %9.2f %9.0f %9.1f %11.1f %6d\n", "AntiVirusController (" t " threads)", ss, f / ss, mb / ss, sk / 1024, sf
  printf "ratio (controller / clamscan, whole process): %.2fx files/s; scan phase alone %.2f s; scan errors %d\n", cs / ss, sscan, se
}'
