#!/usr/bin/env bash
# Fails when the driver library references a symbol it does not define, other than the memory
# primitives and the platform entry points of driver/common/cpu.h. That keeps operator new,
# __cxa_* and every other piece of the C++ runtime or libc out of the driver.
#   check-freestanding.sh LIB.a
#   check-freestanding.sh --self-test CXX DRIVER_DIR   (proves the check rejects a std::vector user)
#   check-freestanding.sh --pe IMAGE.efi NM READOBJ DRIVER_OBJECTS...
#       the UEFI-target build: the driver's objects (COFF) leave nothing undefined but the allowed
#       symbols, and the PE32+ image is an EFI runtime driver that imports nothing, has no TLS
#       directory and no static-constructor section.
set -euo pipefail

# _GLOBAL_OFFSET_TABLE_ is made by the final link, not taken from a library: position-independent
# code that takes the address of a function in another member refers to it.
allowed='^(memcpy|memmove|memset|memcmp|PlatformSaveAndDisableInterrupts|PlatformSetInterruptState|_GLOBAL_OFFSET_TABLE_)$'

check() {
  local lib=$1 tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  # Link the archive's members into one object so that references between members resolve.
  ld -r --whole-archive "$lib" -o "$tmp/all.o"
  local bad
  bad=$(nm -u "$tmp/all.o" | awk '{print $2}' | grep -Ev "$allowed" || true)
  if [ -n "$bad" ]; then
    echo "driver library references symbols outside the allow-list:" >&2
    echo "$bad" | sed 's/^/  /' >&2
    return 1
  fi
  echo "driver library: only allowed undefined symbols"
}

check_pe() {
  local image=$1 nm=$2 readobj=$3
  shift 3
  local undefined defined bad
  undefined=$("$nm" -u "$@" 2>/dev/null | awk 'NF==2 && $1=="U" {print $2}' | sort -u)
  defined=$("$nm" --defined-only "$@" 2>/dev/null | awk 'NF>=3 {print $3}' | sort -u)
  bad=$(comm -23 <(echo "$undefined") <(echo "$defined") | grep -Ev "$allowed" | grep -v '^$' || true)
  if [ -n "$bad" ]; then
    echo "driver objects (UEFI target) reference symbols outside the allow-list:" >&2
    echo "$bad" | sed 's/^/  /' >&2
    return 1
  fi
  local headers
  headers=$("$readobj" --file-headers --sections --coff-imports "$image")
  if ! grep -q 'Magic: 0x20B' <<<"$headers"; then echo "$image: not a PE32+ image" >&2; return 1; fi
  if ! grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER' <<<"$headers"; then
    echo "$image: not an EFI runtime driver" >&2; return 1
  fi
  if grep -q '^  Import {' <<<"$headers"; then echo "$image: imports symbols" >&2; return 1; fi
  if ! grep -Eq 'TLSTableRVA: 0x0$' <<<"$headers"; then echo "$image: has a TLS directory" >&2; return 1; fi
  if grep -Eq 'Name: \.(CRT|ctors|init_array|tls)' <<<"$headers"; then
    echo "$image: has a static-constructor or TLS section" >&2; return 1
  fi
  echo "$image: PE32+ EFI runtime driver, no imports, no TLS, no static constructors; driver objects: only allowed undefined symbols"
}

if [ "${1:-}" = "--pe" ]; then
  shift
  check_pe "$@"
  exit $?
fi

if [ "${1:-}" = "--self-test" ]; then
  cxx=$2 driver=$3 tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  cat > "$tmp/probe.cpp" <<'CPP'
#include <vector>
int ProbeSum(int n) { std::vector<int> v; for (int i = 0; i < n; ++i) v.push_back(i); return v.size(); }
CPP
  "$cxx" -std=c++20 -O2 -fno-exceptions -fno-rtti -I"$driver" -c "$tmp/probe.cpp" -o "$tmp/probe.o"
  ar rcs "$tmp/libprobe.a" "$tmp/probe.o"
  if check "$tmp/libprobe.a" 2>/dev/null; then
    echo "the check accepted a library that uses std::vector" >&2
    exit 1
  fi
  echo "the check rejects a library that uses std::vector"
  exit 0
fi

check "$1"
