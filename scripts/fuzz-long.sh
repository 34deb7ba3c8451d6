#!/usr/bin/env bash
# Long fuzzing run: builds the fuzz preset (clang, libFuzzer, AddressSanitizer) when needed, then runs
# every fuzz executable of that build for SECONDS seconds each, JOBS targets at a time, on corpora kept
# between runs in build/fuzz-corpus/<target> (seeded from fuzz/corpus/<target>). Prints one line per
# target: executions, executions per second, coverage and features at start and end, corpus units
# added, and findings (crash, leak, timeout and out-of-memory files, kept in build/fuzz-findings/<target>).
# Exits 1 when any target has a finding, 2 on a usage error.
#
#   scripts/fuzz-long.sh [SECONDS] [JOBS]     defaults: 600 seconds, half the processors
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
jobs=${2:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ] || ! [[ "$jobs" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz-long.sh [SECONDS] [JOBS]  (whole numbers, SECONDS at least 1)" >&2
  exit 2
fi

if [ ! -f build/fuzz/CMakeCache.txt ]; then
  cmake --preset fuzz >/dev/null
fi
cmake --build --preset fuzz -j "$jobs" >/dev/null

root=$(pwd)
corpora="$root/build/fuzz-corpus"
findings="$root/build/fuzz-findings"
logs="$root/build/fuzz-logs"
mkdir -p "$corpora" "$findings" "$logs"

targets=()
for exe in build/fuzz/fuzz/fuzz_*; do
  [ -f "$exe" ] && [ -x "$exe" ] && targets+=("$(basename "$exe")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz executables in build/fuzz/fuzz" >&2
  exit 1
fi

# Runs one target; its summary line goes to logs/<target>.line.
run_target() {
  local name=$1
  local exe="$root/build/fuzz/fuzz/$name"
  local corpus="$corpora/$name" found="$findings/$name" log="$logs/$name.log"
  mkdir -p "$corpus"
  rm -rf "$found"
  mkdir -p "$found"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -n "$root/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  fi
  local status=0
  ASAN_OPTIONS=detect_leaks=1 "$exe" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$found/" "$corpus" >"$log" 2>&1 || status=$?

  local start end execs rate units
  start=$(grep -m1 -E '^#[0-9]+[[:space:]]+INITED' "$log" || true)
  end=$(grep -E '^#[0-9]+[[:space:]]+(DONE|NEW|REDUCE|pulse|INITED)' "$log" | tail -n1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  units=$(sed -n 's/^stat::new_units_added: *//p' "$log")
  field() { sed -n "s/.* $1: \\([0-9]*\\).*/\\1/p" <<<"$2"; }
  local covStart ftStart covEnd ftEnd
  covStart=$(field cov "$start"); ftStart=$(field ft "$start")
  covEnd=$(field cov "$end"); ftEnd=$(field ft "$end")
  local files count
  files=$(cd "$found" && ls -1 | grep -E '^(crash|leak|timeout|oom)-' || true)
  count=$(grep -c . <<<"$files" || true)
  local what="none"
  if [ "$count" -gt 0 ]; then
    what="$count ($(tr '\n' ' ' <<<"$files" | sed 's/ $//') in $found)"
  elif [ "$status" -ne 0 ]; then
    count=1
    what="exit status $status without an artefact (see $log)"
  fi
  printf '%s: executions %s, %s exec/s, cov %s -> %s, ft %s -> %s, new units %s, findings %s\n' \
    "$name" "${execs:-?}" "${rate:-?}" "${covStart:-?}" "${covEnd:-?}" "${ftStart:-?}" "${ftEnd:-?}" \
    "${units:-?}" "$what" >"$logs/$name.line"
  [ "$count" -eq 0 ]
}
export -f run_target
export root seconds corpora findings logs

echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
began=$(date +%s)
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$1"' _ {} || status=$?
for name in "${targets[@]}"; do
  cat "$logs/$name.line" 2>/dev/null || echo "$name: no result (see $logs/$name.log)"
done
echo "wall clock: $(( $(date +%s) - began ))s"
if [ "$status" -ne 0 ]; then
  echo "findings: see build/fuzz-findings" >&2
  exit 1
fi
