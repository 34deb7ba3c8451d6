#!/usr/bin/env bash
# Fails when a driver file includes a header of a higher layer, or when shipped code (tools/,
# harness/, platform/, bench/, fuzz/) includes a file of tests/.
#   driver layers, lowest first: common, base, core, update = auth, smm, entry
#   driver_state.h (the aggregate of every subsystem's state) may be included from any layer.
#   check-layers.sh ROOT
#   check-layers.sh --self-test ROOT   (proves the check rejects an upward include)
set -euo pipefail

rank() {
  case $1 in
    common) echo 0 ;; base) echo 1 ;; core) echo 2 ;; update|auth) echo 3 ;; smm) echo 4 ;; entry) echo 5 ;;
    *) echo -1 ;;
  esac
}

check() {
  local root=$1 bad=0 file layer target
  while IFS= read -r file; do
    layer=${file#"$root"/driver/}
    layer=${layer%%/*}
    local own
    own=$(rank "$layer")
    [ "$own" -lt 0 ] && continue
    while IFS= read -r target; do
      local r
      r=$(rank "$target")
      if [ "$r" -lt 0 ]; then continue; fi
      if [ "$r" -gt "$own" ]; then
        echo "upward include: ${file#"$root"/} ($layer) includes $target/" >&2
        bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z]*\)\/.*/\1/p' "$file")
  done < <(find "$root/driver" -name '*.h' -o -name '*.cpp' | sort)
  local shipped
  shipped=$(grep -rlE '#[[:space:]]*include[[:space:]]*"(\.\./)*(support|tests)/' "$root/tools" "$root/harness" "$root/platform" \
              "$root/bench" "$root/fuzz" 2>/dev/null || true)
  if [ -n "$shipped" ]; then
    echo "shipped code includes files of tests/:" >&2
    echo "$shipped" | sed 's/^/  /' >&2
    bad=1
  fi
  if grep -rqE 'tests/' "$root/tools/CMakeLists.txt" "$root/harness/CMakeLists.txt" "$root/platform/CMakeLists.txt" \
       "$root/bench/CMakeLists.txt" "$root/driver/CMakeLists.txt"; then
    echo "a shipped target's CMakeLists.txt names a file of tests/" >&2
    bad=1
  fi
  [ "$bad" -eq 0 ] && echo "layers: no upward include, nothing shipped uses tests/"
  return "$bad"
}

if [ "${1:-}" = "--self-test" ]; then
  root=$2 tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/driver/core" "$tmp/tools" "$tmp/harness" "$tmp/platform" "$tmp/bench" "$tmp/fuzz"
  touch "$tmp/tools/CMakeLists.txt" "$tmp/harness/CMakeLists.txt" "$tmp/platform/CMakeLists.txt" \
        "$tmp/bench/CMakeLists.txt" "$tmp/driver/CMakeLists.txt"
  printf '#include "smm/variable_check.h"\n' > "$tmp/driver/core/probe.cpp"
  if check "$tmp" 2>/dev/null; then
    echo "the check accepted core/ including smm/" >&2
    exit 1
  fi
  echo "the check rejects an upward include"
  exit 0
fi

check "$1"
