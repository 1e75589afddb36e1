#!/usr/bin/env bash
# Shows quor-keychain serving a signed host: a throwaway signing certificate is
# made on the spot, the broker and a small example host are signed with it, and
# the host stores, reads, replaces and deletes a secret in a private keyring.
# Usage: demo_broker.sh BIN_DIR
set -euo pipefail
bin=$(cd "${1:?usage: demo_broker.sh BIN_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-broker-demo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

echo "== quor-keychain: a credential broker for one signed host"
echo
echo "A throwaway signing certificate, made with openssl for this demonstration:"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=Quor Demo Signer" -keyout signer.key -out signer.pem 2>/dev/null
echo "  $(openssl x509 -in signer.pem -noout -subject)"
echo "  SHA-1 $(openssl x509 -in signer.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')"
echo

echo "The broker and the host, both signed with it (the host's identifier becomes"
echo "its namespace in the keyring):"
cp "$bin/quor-keychain" "$bin/keychain_host" .
"$bin/quor-codesign" sign --identifier org.quor.keychain --cert signer.pem --key signer.key quor-keychain
"$bin/quor-codesign" sign --identifier com.example.notes --cert signer.pem --key signer.key keychain_host
for program in quor-keychain keychain_host; do
  echo "  $program:"
  "$bin/quor-codesign" display "$program" | sed 's/^/    /'
done
echo

# Everything below talks to a private gnome-keyring with a throwaway HOME.
keyring() { "$root/tests/support/with_private_keyring.sh" "$@"; }
service=com.example.notes.sync

echo "One session: store a secret, read it, replace it, read it, delete it, read"
echo "again, and try a service outside com.example.notes. (refused with status 3,"
echo "the session goes on):"
keyring ./keychain_host ./quor-keychain \
  store "$service" alice "hunter2" \
  read "$service" alice \
  store "$service" alice "correct horse" \
  read "$service" alice \
  delete "$service" alice \
  read "$service" alice \
  read org.example.other.sync alice \
  add "$service" bob "s3cret" \
  add "$service" bob "again" \
  delete "$service" bob
echo

echo "A host signed with another certificate is refused at start-up (status 2):"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=Someone Else" -keyout other.key -out other.pem 2>/dev/null
cp "$bin/keychain_host" other_host
"$bin/quor-codesign" sign --identifier com.example.notes --cert other.pem --key other.key other_host
keyring ./other_host ./quor-keychain read "$service" alice || true
