#!/usr/bin/env bash
# Configures and builds into build/ (Release by default); binaries land in build/bin/.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TROVEX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${TROVEX_BUILD_TYPE:-Release}" "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
