#!/usr/bin/env bash
# A long fuzzing run of the given targets (default: all), one after another, each in one libFuzzer
# process under the fuzz preset's address and undefined-behaviour sanitizers, until it has run
# 10^8 inputs (FUZZ_RUNS overrides) or used the given number of CPU seconds, whichever comes first.
# CPU time, not wall time, so that a run sharing its core with other work still gets its due. Afterwards the inputs that add coverage are merged into the regression
# corpus fuzz/corpus/<target>/ (libFuzzer's -merge=1: the seeds already there stay, only new
# coverage is added), which scripts/fuzz-smoke.sh and the test run replay.
# Logs, the grown corpus and any crashing input stay under build/fuzz/deep/<target>/.
#
#   scripts/fuzz-deep.sh CPU_SECONDS_PER_TARGET [TARGET...]
#   e.g. taskset -c 5 scripts/fuzz-deep.sh 7200 control_request netstat_routes
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 CPU_SECONDS_PER_TARGET [TARGET...]" >&2; exit 2; }
runs="${FUZZ_RUNS:-100000000}"
shift
targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  local fields
  read -r -a fields <"/proc/$1/stat" || return 1
  # Fields 14 and 15 (utime, stime) in clock ticks; the command name in field 2 has no blanks here.
  echo $(((fields[13] + fields[14]) / $(getconf CLK_TCK)))
}

# Interrupts the fuzzer once it has used its CPU time; libFuzzer ends a run on SIGINT cleanly,
# with its final statistics. The watch looks every few seconds: the bound is long, not exact.
stop_after_cpu() {
  local pid="$1" limit="$2" used  # $3: the file that keeps the last reading
  while kill -0 "$pid" 2>/dev/null; do
    used=$(cpu_seconds "$pid") || return 0
    echo "$used" >"$3"
    if ((used >= limit)); then kill -INT "$pid" 2>/dev/null; return 0; fi
    sleep 5
  done
}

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
  "$binary" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" $(options_for "$target") \
    "$work/corpus" "fuzz/corpus/$target" >"$work/log" 2>&1 &
  fuzzer=$!
  stop_after_cpu "$fuzzer" "$seconds" "$work/cpu-seconds" &
  watch=$!
  start=$(date +%s)
  wait "$fuzzer" || status=$?
  kill "$watch" 2>/dev/null || true
  wait "$watch" 2>/dev/null || true
  wall=$(($(date +%s) - start))
  cpu=$(cat "$work/cpu-seconds" 2>/dev/null || echo 0)
  # libFuzzer leaves with -interrupted_exitcode (72) when the CPU bound stopped it.
  if ((status == 72)) && grep -q 'run interrupted' "$work/log"; then status=0; fi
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
  echo "$target: executions $executions, exec/s $rate, wall $wall s, cpu $cpu s, last: $last, corpus now $(ls "fuzz/corpus/$target" | wc -l) files"
done
exit "$failed"
