#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it runs apt-get for whatever is
# missing (one 'apt-get update' first); otherwise it lists the packages to install and fails.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl nlohmann-json3-dev
  clang libclang-rt-14-dev
  ca-certificates ovmf efitools python3
  fuse3 libfuse3-dev efivar efibootmgr mokutil fdisk util-linux
  qemu-system-x86 mtools dosfstools lld linux-image-amd64 busybox-static cpio
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"
