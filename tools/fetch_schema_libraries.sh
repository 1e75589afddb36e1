#!/usr/bin/env bash
# Fetches the pinned JSON Schema writers (third_party/schema_libraries/pins.txt)
# once into the cache folder, checks each package's integrity, and unpacks them
# as a node_modules folder the differential test uses offline:
#   ${QUOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quor}/schema-libraries-KEY/node_modules
# KEY names the pins, so changing one fetches afresh. Called by
# tools/bootstrap.sh; safe to run again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pins="$root/third_party/schema_libraries/pins.txt"
cache=${QUOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quor}
key=$(sha256sum "$pins" | cut -c1-12)
target="$cache/schema-libraries-$key"
[[ -f "$target/.complete" ]] && exit 0

fail() { echo "fetch_schema_libraries: $*" >&2; exit 1; }
integrity_of() { echo "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)"; }

mkdir -p "$cache"
work=$(mktemp -d "$cache/.schema-libraries.XXXXXX")
trap 'rm -rf "$work"' EXIT
while read -r name version integrity; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  tarball=$(cd "$work" && npm pack --silent "$name@$version")
  actual=$(integrity_of "$work/$tarball")
  [[ "$actual" == "$integrity" ]] || fail "$name@$version has integrity $actual, expected $integrity"
  mkdir -p "$work/node_modules/$name"
  tar -xzf "$work/$tarball" -C "$work/node_modules/$name" --strip-components=1
  rm -f "$work/$tarball"
done <"$pins"
touch "$work/.complete"
rm -rf "$target"
mv "$work" "$target"
trap - EXIT
