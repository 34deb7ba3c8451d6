#!/usr/bin/env bash
# Instructions per request, counted by valgrind's callgrind on the benchmarks of bench/: callgrind
# collects only while the named driver entry point runs (everything it calls included), and the
# count is divided by the number of calls it saw. Prints a Markdown table.
#
#   scripts/instruction-counts.sh [build-dir]      (default: build/default)
#
# INSTRUCTION_ROWS=REGEX runs only the rows whose label matches the (extended) regular expression.
#
# The costs are zeroed each time a benchmark run enters its timed loop, so only the last run's loop
# is counted: the set-up before it (a store filled through the same entry point, a boot) is not.
# Installs valgrind (Debian package) when it is missing. The counts are deterministic for one build.
# What the simulated platform does inside a call is counted with it and also shown on its own: the
# cost of every call from driver code into platform code (the SMM pool, the buffer validation, port
# I/O, the flash part model), which real firmware spends in its own services or in the flash
# controller instead.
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

# count LABEL BENCHMARK-FILTER FUNCTION NOTE [PART]: one row; with PART (a function name) the note
# also gives what PART costs per call, everything it calls included.
count() {
  local label=$1 filter=$2 function=$3 note=$4 part=${5:-}
  if [[ -n ${INSTRUCTION_ROWS:-} ]] && ! [[ $label =~ $INSTRUCTION_ROWS ]]; then return 0; fi
  local out=$work/callgrind.out
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="${function}(*" \
    --zero-before='benchmark::State::StartKeepRunning()' \
    "$bench" --benchmark_filter="$filter" --benchmark_min_time=0.05 >/dev/null 2>"$work/valgrind.log" || {
    echo "instruction-counts: the run of $filter failed:" >&2
    tail -5 "$work/valgrind.log" >&2
    exit 1
  }
  callgrind_annotate --tree=caller --inclusive=yes "$out" >"$work/annotated.txt" 2>/dev/null
  callgrind_annotate --tree=calling --inclusive=yes "$out" >"$work/calling.txt" 2>/dev/null
  python3 - "$work/annotated.txt" "$work/calling.txt" "$function" "$label" "$filter" "$note" "$part" <<'EOF'
import re, sys
path, calling_path, function, label, bench_filter, note, part = sys.argv[1:8]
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
# The platform's share: every call from a driver function into platform code (namespace sim, or a
# file of platform/ or harness/), with all it does inside.
platform = 0
part_cost = 0
in_driver = False
for line in open(calling_path, encoding="utf-8", errors="replace"):
    m = re.match(r"\s*([\d,]+) \([^)]*\)\s+([*>])\s+(\S.*)", line)
    if not m:
        continue
    cost, kind, what = int(m.group(1).replace(",", "")), m.group(2), m.group(3)
    if kind == "*" and part and re.search(r":" + re.escape(part) + r"\(", what):
        # Inlined code may give a function several entries (one per source file); the largest is the whole.
        part_cost = max(part_cost, cost)
    if kind == "*":
        # callgrind_annotate shows paths below the working directory relative to it.
        in_driver = re.match(r"(\S*/)?driver/", what.split(":", 1)[0]) is not None
    elif in_driver and ("sim::" in what or re.match(r"(\S*/)?(platform|harness)/", what)):
        platform += cost
if part:
    note += f"; `{part}`: {part_cost // calls:,} per call"
print(f"| {label} | {total // calls:,} | {platform // calls:,} | {(total - platform) // calls:,} | {calls:,} | "
      f"`{bench_filter}`, `{function}` | {note} |")
EOF
}

echo "| request | instructions per call | of which the simulated platform's services | the driver's own | calls counted | benchmark, entry point | note |"
echo "|---|---|---|---|---|---|---|"
count "GetVariable, 100 bytes, 1,000 variables, name index" 'BM_GetVariable100Bytes/index:1$' GetVariable "direct call, no communication buffer; the average over all 1,000 variables"
count "GetVariable, 100 bytes, 1,000 variables, through the communication buffer" 'GetVariableThroughBuffer$' VariableCommHandler "the SMI handler: buffer checks, copies into SMRAM, the lookup, the reply; the average over all 1,000 variables"
count "GetVariable as above, all 1,000 names in one bucket of the name index" 'GetVariableThroughBufferOneBucket$' VariableCommHandler "names Var0 ... Var999, one bucket of 1,000 nodes: the lookup follows the bucket's express links to the nodes of its name's hash"
count "SetVariable, same 100 bytes rewritten, through the communication buffer" 'SetVariableThroughBuffer$' VariableCommHandler "the SMI handler and the write path; a rewrite of equal data programs nothing and changes nothing, so nothing is copied to the peer's images (only changed ranges are)" SyncToPeer
count "QueryVariableInfo through the communication buffer, 1,000 variables" 'QueryVariableInfoThroughBuffer$' VariableCommHandler "the SMI handler; the figures come from the store's running totals, no walk"
count "GetVariable, 100 bytes, 1,000 variables, store walk (runtime)" 'BM_GetVariable100Bytes/index:0$' GetVariable "direct call, no communication buffer; the average over all 1,000 variables"
count "GetNextVariableName, one name of 1,000 (name index)" 'BM_GetNextVariableNameWholeStore/vars:1000/index:1$' GetNextVariableName "the whole store: 1,001 calls"
count "GetNextVariableName, one name of 1,000 (store walk)" 'BM_GetNextVariableNameWholeStore/vars:1000/index:0$' GetNextVariableName "the whole store: 1,001 calls"
count "SetVariable update of 100 bytes (CPU part), 64 KiB store" 'BM_WearTenThousandUpdates' SetVariableCore "average of 10,000 updates, the 16 reclaims among them included"
count "QueryVariableInfo, full 256 KiB store" 'BM_QueryVariableInfoTotals/bytes:262144$' QueryVariableInfo "answered from the running totals (no walk)"
count "QueryVariableInfo, full 256 KiB store, one walk (the totals' refresh)" 'BM_QueryVariableInfoFullStore/bytes:262144/walk:1$' MeasureCompactedRoom "the walk that sets the totals at start-up and after a reclaim or bank reload, and answers a store the totals cannot follow (how every query was answered before)"
count "Start-up, full 256 KiB store, 1,000 variables (entry to ready)" 'BM_BootFullStore' ModuleEntry "the module entry and the driver entry with the peer hand-over: store load, bank check, name index, query totals; \`QueryTotalsRefreshAll\` included" IndexRebuild
count "One store walk, full 256 KiB store, 1,000 variables (the yardstick of start-up)" 'BM_StoreWalkFullStore' MeasureCompactedRoom "the store of the start-up row: one walk that takes a decision per record (name, GUID, data size, an earlier copy of the same variable, the compacted size), as QueryVariableInfo walked on every call before it kept totals"
count "One lookup walk, full 256 KiB store, 1,000 variables" 'BM_LookupWalkFullStore' StoreFindVariable "the same store: every record read as a lookup reads it (form, name, GUID), for a name the store does not hold"
count "Reclaim of a full 64 KiB store (CPU part)" 'BM_ReclaimFullStore/bytes:65536/block_erases:1$' Reclaim "252 variables copied, committed to the other bank, the name index rebuilt"
count "Reclaim of a full 256 KiB store (CPU part)" 'BM_ReclaimFullStore/bytes:262144/block_erases:1$' Reclaim "1008 variables, as above"
