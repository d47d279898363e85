#!/usr/bin/env bash
# Installs what is missing, builds, and runs a short session on examples/sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
bin=build/bin
"$bin/trovex" --help
