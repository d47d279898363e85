#!/usr/bin/env bash
# Installs the Debian packages trovex builds and tests with; idempotent: a
# machine that has them all runs no package command.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ git ca-certificates nodejs npm
  libsqlite3-dev libssl-dev libicu-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libqpdf-dev libzip-dev libexpat1-dev libcurl4-openssl-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev libseccomp-dev clang libclang-rt-14-dev
  ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # Node and npm may come from outside Debian; a working command is enough.
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
