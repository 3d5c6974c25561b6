#!/usr/bin/env bash
# Makes the TLS material of the FTP tests in DIR with the openssl CLI (EC keys: quick):
#   ca.pem, ca.key        test CA
#   other-ca.pem          a second CA that signed nothing here
#   server.pem/.key       server certificate for IP 127.0.0.1, signed by ca
#   wrongname.pem/.key    server certificate for DNS other.invalid only, signed by ca
#   client-bundle.pem     client certificate (CN ftp-test-client) and its key enciphered
#                         with the pass phrase "clientpass", in one file
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
newkey=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)

ca() {
  openssl req -x509 "${newkey[@]}" -keyout "$1.key" -out "$1.pem" -subj "/CN=$2" -days 3 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

leaf() { # name CN extensions
  openssl req "${newkey[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf '%b' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 3 \
    -extfile "$1.ext" 2>/dev/null
}

ca ca "VORN Test CA"
ca other-ca "Other Test CA"
leaf server 127.0.0.1 "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
leaf wrongname other.invalid "subjectAltName=DNS:other.invalid\nextendedKeyUsage=serverAuth\n"
leaf client ftp-test-client "extendedKeyUsage=clientAuth\n"
openssl pkey -in client.key -aes256 -passout pass:clientpass -out client.enc.key
cat client.pem client.enc.key > client-bundle.pem
