#!/usr/bin/env bash
# Fails when the driver library references a symbol it does not define, other than the memory
# primitives and the platform entry points of driver/common/cpu.h. That keeps operator new,
# __cxa_* and every other piece of the C++ runtime or libc out of the driver.
#   check-freestanding.sh LIB.a
#   check-freestanding.sh --self-test CXX DRIVER_DIR   (proves the check rejects a std::vector user)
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
