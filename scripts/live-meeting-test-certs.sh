#!/bin/sh
# Test certificates for the live meeting suites: a trusted test CA with a certificate for
# localhost and 127.0.0.1, one for another host name, and an untrusted CA with its own
# localhost certificate. Usage: live-meeting-test-certs.sh <out-dir>
set -eu
out="$1"
mkdir -p "$out"
cd "$out"
days=3650
ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days "$days" \
    -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
}
leaf() {  # name ca-name san
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days "$days" \
    -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca test-ca "vistrel live test CA"
ca rogue-ca "vistrel rogue CA"
leaf localhost test-ca "DNS:localhost,IP:127.0.0.1"
leaf other-host test-ca "DNS:other.invalid"
leaf rogue rogue-ca "DNS:localhost,IP:127.0.0.1"
