#!/bin/sh
# Writes throwaway TLS material for the loopback test server into OUTDIR:
#   ca.pem / ca.key                 the test CA
#   good.pem / good.key             signed by the CA for 127.0.0.1 and localhost
#   wronghost.pem / wronghost.key   signed by the CA for wrong.example only
#   expired.pem / expired.key       signed by the CA for 127.0.0.1, validity in the past
#   selfsigned.pem / selfsigned.key self-signed for 127.0.0.1 and localhost
set -eu

if [ $# -ne 1 ]; then
  echo "usage: make_certs.sh OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
cd "$out"

newkey() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

newkey ca.key
openssl req -x509 -new -key ca.key -sha256 -days 30 -subj "/CN=Wrenhollow Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem 2>/dev/null

leaf_ext() {
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$1"
}

# sign NAME SAN: a CA-signed certificate valid from now for 30 days.
sign() {
  newkey "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  leaf_ext "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 30 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

sign good "IP:127.0.0.1,DNS:localhost"
sign wronghost "DNS:wrong.example"

# The expired certificate needs a start date in the past, which only `openssl ca` can set.
newkey expired.key
openssl req -new -key expired.key -subj "/CN=expired" -out expired.csr 2>/dev/null
mkdir -p ca-db
: > ca-db/index.txt
echo 01 > ca-db/serial
cat > ca-db/ca.cnf <<EOF
[ca]
default_ca = test_ca
[test_ca]
dir = ca-db
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
EOF
openssl ca -batch -notext -config ca-db/ca.cnf -startdate 20200101000000Z \
  -enddate 20200201000000Z -in expired.csr -out expired.pem 2>/dev/null
rm -rf ca-db expired.csr

newkey selfsigned.key
openssl req -x509 -new -key selfsigned.key -sha256 -days 30 -subj "/CN=selfsigned" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -out selfsigned.pem 2>/dev/null

rm -f ca.srl
