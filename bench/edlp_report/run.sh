#!/usr/bin/env bash
# Data-loss-prevention events reported per second, with one 4 KiB backup
# upload each, by the agent's reporter to the stand-in management server,
# beside a curl loop sending the same requests (each report body, then a PUT
# of each backup to the address the stand-in gave) to the same stand-in, in
# one run. One curl process per report run, its uploads chained with --next
# on the same connection, as the reporter does.
# Usage: bench/edlp_report/run.sh [build-dir] [events]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
count=${2:-2000}
bench="$build/bench/edlp_report/edlp_report_bench"
for tool in curl /usr/bin/python3 awk; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup.sh)"; exit 1; }
done
[ -x "$bench" ] || { echo "build edlp_report_bench first"; exit 1; }

work=$(mktemp -d)
mkfifo "$work/ctl"
/usr/bin/python3 "$top/tools/mgmtserver/mgmt_server.py" --dir "$work/certs" <"$work/ctl" >"$work/ready" 2>/dev/null &
server=$!
exec 3>"$work/ctl"  # the server runs until this closes
trap 'exec 3>&-; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 200); do [ -s "$work/ready" ] && break; sleep 0.05; done
port=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$work/ready")
url="https://localhost:$port"
ca="$work/certs/ca.pem"

out=$("$bench" --work "$work/agent" --url "$url" --ca "$ca" --events "$count")

# The peer: the same bodies and the same files, one curl per report run.
backup="$work/agent/evidence.peer"
head -c 4096 /dev/zero | tr '\0' x >"$backup"
t0=$(date +%s%N)
sent=0
for body in "$work"/agent/bodies/*.bin; do
  args=(-s -o /dev/null --cacert "$ca" -X POST -H "Content-Type: application/x-protobuf" --data-binary "@$body"
        "$url/api/esec/event/edlp?app_version=2.0.10&build_number=77&os=Mac")
  while read -r id; do
    args+=(--next -s -o /dev/null --cacert "$ca" -T "$backup" -H "Content-Type: application/octet-stream"
           "$url/sink/edlp/$id")
    sent=$((sent + 1))
  done <"${body%.bin}.ids"
  curl "${args[@]}"
done
t1=$(date +%s%N)

echo "events: $count, 4 KiB backup each, stand-in on 127.0.0.1 (HTTPS)"
echo "$out" | awk '$1=="reporter"{printf "agent reporter:  %7d in %7.3f s  %8.0f events/s\n", $2, $3, $4}'
awk -v n="$sent" -v a="$t0" -v b="$t1" 'BEGIN{s=(b-a)/1e9; printf "curl loop:       %7d in %7.3f s  %8.0f events/s\n", n, s, n/s}'
