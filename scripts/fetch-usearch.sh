#!/usr/bin/env bash
# Fetches USearch (with its NumKong kernels) from the npm registry into a cache
# folder of the build tree, checks the tarball against the pinned integrity and
# unpacks it. Idempotent: an unpacked, verified copy is left as it is.
#
#   scripts/fetch-usearch.sh CACHE_DIR
#
# TROVEX_USEARCH_TARBALL may name a local copy of the tarball to use instead of
# the registry; it must match the same integrity.
set -euo pipefail

version=2.26.2
# npm's dist.integrity of usearch@2.26.2: base64 of the SHA-512 of the .tgz.
integrity="sha512-jz4MKg09LFn6CP/fh9MwY7NV3qQUcXrQIt92LV7CMx44AEnGP1QenhHReua3ETqzgoIYcISJ+SsDoX0DOpFh9Q=="

cache=${1:?usage: fetch-usearch.sh CACHE_DIR}
tarball="$cache/usearch-$version.tgz"
unpacked="$cache/usearch-$version"
marker="$unpacked/.trovex-verified"

[ -f "$marker" ] && exit 0

integrity_of() {
  node -e 'const c=require("crypto"),f=require("fs");
process.stdout.write("sha512-"+c.createHash("sha512").update(f.readFileSync(process.argv[1])).digest("base64"))' "$1"
}

mkdir -p "$cache"
if [ ! -f "$tarball" ] || [ "$(integrity_of "$tarball")" != "$integrity" ]; then
  rm -f "$tarball"
  work=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  if [ -n "${TROVEX_USEARCH_TARBALL:-}" ]; then
    cp "$TROVEX_USEARCH_TARBALL" "$work/usearch-$version.tgz"
  else
    command -v npm >/dev/null || { echo "fetch-usearch: npm is required (scripts/install-deps.sh installs it)" >&2; exit 1; }
    (cd "$work" && npm pack "usearch@$version" --ignore-scripts --silent >/dev/null)
  fi
  actual=$(integrity_of "$work/usearch-$version.tgz")
  if [ "$actual" != "$integrity" ]; then
    echo "fetch-usearch: integrity mismatch for usearch-$version.tgz: got $actual, expected $integrity" >&2
    exit 1
  fi
  mv "$work/usearch-$version.tgz" "$tarball"
fi

rm -rf "$unpacked" "$unpacked.partial"
mkdir -p "$unpacked.partial"
tar -xzf "$tarball" -C "$unpacked.partial" --no-same-owner
touch "$unpacked.partial/.trovex-verified"
mv "$unpacked.partial" "$unpacked"
