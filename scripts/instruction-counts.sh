#!/usr/bin/env bash
# Instructions per request, counted by valgrind's callgrind on the benchmarks of bench/: callgrind
# collects only while the named driver entry point runs (everything it calls included), and the
# count is divided by the number of calls it saw. Prints a Markdown table.
#
#   scripts/instruction-counts.sh [build-dir]      (default: build/default)
#
# Installs valgrind (Debian package) when it is missing. The counts are deterministic for one build;
# what the simulated platform does inside a call (the flash model's work behind a flash program)
# is counted with it, which real firmware would spend in the flash controller instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bench=$build/bench/smmvar_bench
if [[ ! -x $bench ]]; then
  echo "instruction-counts: no benchmark binary at $bench; build first (cmake --build --preset default)" >&2
  exit 2
fi
if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
  echo "instruction-counts: installing valgrind" >&2
  if [[ $(id -u) -eq 0 ]]; then apt-get install -y valgrind >&2; else sudo apt-get install -y valgrind >&2; fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count LABEL BENCHMARK-FILTER FUNCTION UNIT-NOTE: one row.
count() {
  local label=$1 filter=$2 function=$3 note=$4
  local out=$work/callgrind.out
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="${function}(*" \
    "$bench" --benchmark_filter="$filter" --benchmark_min_time=0.05 >/dev/null 2>"$work/valgrind.log" || {
    echo "instruction-counts: the run of $filter failed:" >&2
    tail -5 "$work/valgrind.log" >&2
    exit 1
  }
  callgrind_annotate --tree=caller --inclusive=yes "$out" >"$work/annotated.txt" 2>/dev/null
  python3 - "$work/annotated.txt" "$function" "$label" "$filter" "$note" <<'EOF'
import re, sys
path, function, label, bench_filter, note = sys.argv[1:6]
total = None
calls = 0
callers = []
for line in open(path, encoding="utf-8", errors="replace"):
    m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+PROGRAM TOTALS", line)
    if m:
        total = int(m.group(1).replace(",", ""))
    if re.match(r"\s*[\d,]+ \([^)]*\)\s+<", line):
        found = re.search(r"\(([\d,]+)x\)", line)
        callers.append(int(found.group(1).replace(",", "")) if found else 0)
        continue
    if re.match(r"\s*[\d,]+ \([^)]*\)\s+\*", line):
        if re.search(r"[:\s]" + re.escape(function) + r"\(", line):
            calls = sum(callers)
            break
    callers = []
if not total or not calls:
    sys.exit(f"instruction-counts: no calls of {function} seen in {bench_filter}")
print(f"| {label} | {total // calls:,} | {calls:,} | `{bench_filter}`, `{function}` | {note} |")
EOF
}

echo "| request | instructions per call | calls counted | benchmark, entry point | note |"
echo "|---|---|---|---|---|"
count "GetVariable, 100 bytes, 1,000 variables, name index" 'BM_GetVariable100Bytes/index:1$' GetVariable "direct call, no communication buffer"
count "GetVariable, 100 bytes, 1,000 variables, through the communication buffer" 'GetVariableThroughBuffer$' VariableCommHandler "the SMI handler: buffer checks, copies into SMRAM, the lookup, the reply"
count "SetVariable, same 100 bytes rewritten, through the communication buffer" 'SetVariableThroughBuffer$' VariableCommHandler "the SMI handler and the write path; a rewrite of equal data programs nothing"
count "QueryVariableInfo through the communication buffer, 1,000 variables" 'QueryVariableInfoThroughBuffer$' VariableCommHandler "the SMI handler and one walk over the store"
count "GetVariable, 100 bytes, 1,000 variables, store walk (runtime)" 'BM_GetVariable100Bytes/index:0$' GetVariable "direct call, no communication buffer"
count "GetNextVariableName, one name of 1,000 (name index)" 'BM_GetNextVariableNameWholeStore/vars:1000/index:1$' GetNextVariableName "the whole store: 1,001 calls"
count "GetNextVariableName, one name of 1,000 (store walk)" 'BM_GetNextVariableNameWholeStore/vars:1000/index:0$' GetNextVariableName "the whole store: 1,001 calls"
count "SetVariable update of 100 bytes (CPU part), 64 KiB store" 'BM_WearTenThousandUpdates' SetVariableCore "average of 10,000 updates, the 16 reclaims among them included; the flash model's work is counted too"
count "QueryVariableInfo, full 256 KiB store" 'BM_QueryVariableInfoFullStore/bytes:262144/walk:1$' QueryVariableInfo "one walk over 1008 variables"
