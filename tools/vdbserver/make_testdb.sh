#!/usr/bin/env bash
# Writes a small virus database for tests and `make run` into DIR, from
# Debian's clamav-testfiles (every sample there unpacks to clam.exe) and the
# EICAR test string; no official database is fetched.
#   make_testdb.sh DIR
# DIR gets main.hdb (clam.exe by MD5, made by sigtool) and eicar.ndb.
set -euo pipefail
dir=${1:?usage: make_testdb.sh DIR}
samples=/usr/share/clamav-testfiles
mkdir -p "$dir"
# sigtool prints "<md5>:<size>:clam.exe"; the last field becomes the name.
sigtool --md5 "$samples/clam.exe" | sed 's/:[^:]*$/:Win.Trojan.ClamTestFile-1/' > "$dir/main.hdb"
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
printf 'Win.Test.EICAR_NDB-1:0:*:%s\n' "$(printf '%s' "$eicar" | od -An -tx1 | tr -d ' \n')" > "$dir/eicar.ndb"
