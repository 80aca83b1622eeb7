#!/usr/bin/env bash
# Makes, in DIR, a private certificate authority and the update server's
# certificate for 127.0.0.1 and localhost (ca.pem, server.pem, server.key),
# and the Ed25519 key that signs the database configuration (sign.pem).
#   make_keys.sh DIR
set -euo pipefail
dir=${1:?usage: make_keys.sh DIR}
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=quorvane test vdb CA" -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile server.ext -out server.pem 2>/dev/null
openssl genpkey -algorithm ed25519 -out sign.pem 2>/dev/null
chmod 600 ca.key server.key sign.pem
rm -f server.csr server.ext ca.srl
