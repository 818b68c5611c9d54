#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local services need.
# Idempotent and quiet: does nothing when everything is already installed.
set -euo pipefail

packages=(
  build-essential pkg-config ccache patch
  libboost1.81-dev libnghttp2-dev libssl-dev libprotobuf-dev libprotoc-dev protobuf-compiler
  libcurl4-openssl-dev librust-blake3-dev pybind11-dev libgtest-dev
  nginx python3-venv b3sum
  clang-16 libclang-rt-16-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing system packages: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
