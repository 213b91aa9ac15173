#!/usr/bin/env bash
# A long fuzzing run of the given targets (default: all), one after another, each for the given
# number of seconds in one libFuzzer process, under the fuzz preset's address and undefined-
# behaviour sanitizers. Afterwards the inputs that add coverage are merged into the regression
# corpus fuzz/corpus/<target>/ (libFuzzer's -merge=1: the seeds already there stay, only new
# coverage is added), which scripts/fuzz-smoke.sh and the test run replay.
# Logs, the grown corpus and any crashing input stay under build/fuzz/deep/<target>/.
#
#   scripts/fuzz-deep.sh SECONDS_PER_TARGET [TARGET...]
#   e.g. taskset -c 5 scripts/fuzz-deep.sh 900 control_request netstat_routes
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 SECONDS_PER_TARGET [TARGET...]" >&2; exit 2; }
shift
targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets

options_for() {
  case "$1" in
    control_request) echo "-max_len=8192" ;;
    *) echo "" ;;
  esac
}

failed=0
for target in "${targets[@]}"; do
  binary="build/fuzz/fuzz/fuzz_$target"
  work="build/fuzz/deep/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  status=0
  # shellcheck disable=SC2046  # the options are separate words
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" $(options_for "$target") \
    "$work/corpus" "fuzz/corpus/$target" >"$work/log" 2>&1 || status=$?
  if ((status != 0)); then
    failed=1
    echo "--- fuzz_$target failed (exit status $status); end of $work/log:" >&2
    tail -n 40 "$work/log" >&2
    continue
  fi
  # shellcheck disable=SC2046
  "$binary" -merge=1 $(options_for "$target") "fuzz/corpus/$target" "$work/corpus" >"$work/merge.log" 2>&1
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$work/log" | tail -n 1 || true)
  echo "$target: executions $executions, exec/s $rate, last: $last, corpus now $(ls "fuzz/corpus/$target" | wc -l) files"
done
exit "$failed"
