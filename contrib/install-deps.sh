#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone and apt is not touched.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build ccache pkg-config binutils
  # header-only signal connections of the in-process interfaces
  libboost-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  # the libFuzzer build of the fuzz harnesses (developers only; CI replays with GCC)
  clang-14 libclang-rt-14-dev
  # reference implementation in the benchmarks, and the openssl CLI used by tests
  libssl-dev openssl
  # the key-value store under the block index and the coins databases (its CMake
  # package links snappy by name)
  libleveldb-dev libsnappy-dev
  # table generators under tools/ (never run by the build)
  python3 python3-cryptography
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
