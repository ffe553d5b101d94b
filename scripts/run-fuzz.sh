#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer + UBSan: the `fuzz` preset) and
# runs each for a bounded time, starting from its committed seed corpus in fuzz/corpus/<name>/,
# which also holds the inputs of past findings (so every run is a regression run as well).
#
# Usage: scripts/run-fuzz.sh [seconds per target, default 30] [target ...]
# Environment: FUZZ_JOBS targets run side by side (default 2).
#
# New inputs go to build/fuzz/corpus/<name>/ (not committed); a finding leaves its input in
# build/fuzz/artifacts/ and makes the script fail. The figures of the run (executions, coverage,
# findings per target) are printed at the end and kept in build/fuzz/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
jobs="${FUZZ_JOBS:-2}"

./scripts/install-deps.sh >/dev/null
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "$(nproc)"

out=build/fuzz
mkdir -p "$out/corpus" "$out/artifacts" "$out/logs"
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

run_one() {
  local name="$1" seconds="$2" out="$3"
  mkdir -p "$out/corpus/$name"
  # -timeout: an input that takes longer than 10 s is a finding (a run-away decoder);
  # -rss_limit_mb: so is one that needs more than 2 GB.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$out/fuzz/qvcore_fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
      "$out/corpus/$name" "fuzz/corpus/$name" >"$out/logs/$name.log" 2>&1
}
export -f run_one

echo "run-fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$out" || status=1

{
  printf '%-18s %12s %10s %8s %8s %s\n' target executions exec/s cov corpus findings
  for name in "${targets[@]}"; do
    log="$out/logs/$name.log"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    corpus=$(find "$out/corpus/$name" "fuzz/corpus/$name" -type f | wc -l)
    findings=$(grep -c '^SUMMARY: ' "$log" || true)
    printf '%-18s %12s %10s %8s %8s %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corpus" "$findings"
  done
} | tee "$out/summary.txt"

if [ "$status" -ne 0 ] || grep -qE '^SUMMARY: ' "$out"/logs/*.log; then
  echo "run-fuzz: FINDINGS; inputs in $out/artifacts/, logs in $out/logs/" >&2
  for log in "$out"/logs/*.log; do
    if grep -qE '^SUMMARY: ' "$log"; then echo "== $log" >&2; grep -E 'ERROR|SUMMARY|#[0-9]+ 0x' "$log" | head -20 >&2; fi
  done
  exit 1
fi
echo "run-fuzz: no findings"
