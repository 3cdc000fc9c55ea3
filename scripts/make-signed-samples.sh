#!/usr/bin/env bash
# Signs a sample Windows program the ways the installer check must tell apart, for the Windows
# suite: make-signed-samples.sh SAMPLE.exe OUT_DIR. Writes into OUT_DIR a test root CA (ca.der),
#   signed.exe      signed by a code-signing certificate the test CA issued
#   unsigned.exe    the sample as built
#   tampered.exe    signed.exe with one byte of its code changed after signing
#   self-signed.exe signed by a code-signing certificate that chains to no known root
set -euo pipefail
sample="$1"
out="$2"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; exit 1; }; }

cat >ext.cnf <<'CNF'
[korvat_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[korvat_leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
cat /etc/ssl/openssl.cnf ext.cnf >req.cnf
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=Korvat Test Root" -extensions korvat_ca -config req.cnf
quiet openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=Korvat Test Signer"
quiet openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem \
  -days 3650 -extfile ext.cnf -extensions korvat_leaf
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 3650 \
  -subj "/CN=Korvat Lone Signer" -extensions korvat_leaf -config req.cnf

sign() {  # sign CERT KEY IN OUT
  rm -f "$4"
  quiet osslsigncode sign -certs "$1" -key "$2" -h sha256 -n "Korvat sample" -in "$3" -out "$4"
}
cp "$sample" "$out/unsigned.exe"
cat leaf.pem ca.pem >chain.pem
sign chain.pem leaf.key "$sample" "$out/signed.exe"
sign self.pem self.key "$sample" "$out/self-signed.exe"
cp "$out/signed.exe" "$out/tampered.exe"
# A byte well inside the first section (the code), not in the headers or the signature.
offset=$((0x600))
byte="$(dd if="$out/tampered.exe" bs=1 skip=$offset count=1 2>/dev/null | od -An -tu1 | tr -d ' ')"
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
  dd of="$out/tampered.exe" bs=1 seek=$offset conv=notrunc 2>/dev/null
openssl x509 -in ca.pem -outform der -out "$out/ca.der"
