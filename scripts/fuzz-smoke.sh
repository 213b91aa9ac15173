#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset) and runs every target at once, each for the given
# number of seconds (default 20), first replaying every input of its regression corpus in
# fuzz/corpus/<target>/ (seeds and what long runs kept), then growing a scratch corpus.
# Exits non-zero when any target crashes, leaks, trips a sanitizer or one of its property checks,
# or runs no input at all. Logs, grown corpora and crashing inputs are kept under
# build/fuzz/runs/<target>/ for a look afterwards.
#
#   scripts/fuzz-smoke.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [SECONDS_PER_TARGET]" >&2; exit 2; }

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets

runs=build/fuzz/runs
rm -rf "$runs"
targets=()
for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done

# Extra options per target: request lines must be able to run past the 4096-byte line limit.
options_for() {
  case "$1" in
    control_request | request_decoder) echo "-max_len=8192" ;;
    *) echo "" ;;
  esac
}

declare -A pids
for target in "${targets[@]}"; do
  binary="build/fuzz/fuzz/fuzz_$target"
  [[ -x "$binary" ]] || { echo "missing fuzz target $binary" >&2; exit 1; }
  mkdir -p "$runs/$target/corpus"
  # shellcheck disable=SC2046  # the options are separate words
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$runs/$target/" $(options_for "$target") \
    "$runs/$target/corpus" "fuzz/corpus/$target" >"$runs/$target/log" 2>&1 &
  pids[$target]=$!
done

failed=0
printf '%-18s %12s %8s %8s %8s\n' target executions cov ft corpus
for target in "${targets[@]}"; do
  status=0
  wait "${pids[$target]}" || status=$?
  log="$runs/$target/log"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # The last status line carries the final coverage: "#N ... cov: C ft: F corp: U/S ...".
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-18s %12s %8s %8s %8s\n' "$target" "${executions:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  if ((status != 0)) || [[ -z "$executions" || "$executions" == 0 ]]; then
    failed=1
    echo "--- fuzz_$target failed (exit status $status); end of $log:" >&2
    tail -n 40 "$log" >&2
    ls "$runs/$target"/crash-* "$runs/$target"/leak-* "$runs/$target"/timeout-* "$runs/$target"/oom-* 2>/dev/null >&2 || true
  fi
done
exit "$failed"
