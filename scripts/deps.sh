#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it runs apt-get for whatever is
# missing (one 'apt-get update' first), printing one line per package set it installs and apt's own
# output only when apt fails; otherwise it lists the packages to install and fails.
set -euo pipefail

# One set per line: "NAME: PACKAGE...".
package_sets=(
  "build tools: g++ cmake ninja-build pkg-config"
  "libraries: libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl nlohmann-json3-dev libfuse3-dev"
  "fuzzing: clang libclang-rt-14-dev"
  "firmware: ca-certificates ovmf qemu-system-x86 mtools dosfstools lld linux-image-amd64 busybox-static cpio efitools python3"
  "Linux clients: fuse3 efivar efibootmgr mokutil fdisk util-linux man-db strace"
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing_sets=()
all_missing=()
for set in "${package_sets[@]}"; do
  missing=()
  for p in ${set#*:}; do installed "$p" || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    missing_sets+=("${set%%:*}: ${missing[*]}")
    all_missing+=("${missing[@]}")
  fi
done
[ ${#all_missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${all_missing[*]}" >&2
  echo "install them with: sudo apt-get install -y ${all_missing[*]}" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Runs apt-get quietly; on failure shows what it printed and stops.
apt_quiet() {
  if ! apt-get "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "deps.sh: apt-get $* failed" >&2
    exit 1
  fi
}
export DEBIAN_FRONTEND=noninteractive
apt_quiet update
for set in "${missing_sets[@]}"; do
  echo "installing ${set}"
  # shellcheck disable=SC2086
  apt_quiet install -y ${set#*:}
done
