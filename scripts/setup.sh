#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
# qt6-base-dev brings the OpenGL headers and the platform plugins it needs; netbase gives the
# services file that service look-ups read.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config zlib1g-dev libbz2-dev
          libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev qt6-base-dev netbase clang-format)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "Run this as root or install sudo: these packages are missing: ${missing[*]}" >&2
      exit 1
    fi
    SUDO=(sudo)
  fi
  "${SUDO[@]}" apt-get update
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
