#!/usr/bin/env bash
# Installs what is missing, builds, and runs a short session on examples/sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
bin=build/bin
db=$(mktemp -d)/sample.db
trap 'rm -rf "$(dirname "$db")"' EXIT
run() { printf '\n$ %s\n' "$*"; "$@"; }
run "$bin/trovex" index --db "$db" --root examples/sample
run "$bin/trovex" search --db "$db" glacier
run "$bin/trovex" search --db "$db" count_words --code-only
run "$bin/trovex" search --db "$db" survey --extension pdf --json
run "$bin/trovex" stats --db "$db"
