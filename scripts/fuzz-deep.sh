#!/usr/bin/env bash
# A long fuzzing run of the given targets (default: all), one after another, each in one libFuzzer
# process under the fuzz preset's address and undefined-behaviour sanitizers, until it has run
# 10^8 inputs (FUZZ_RUNS overrides) or used the given number of CPU seconds, whichever comes first.
# CPU time, not wall time, so that a run sharing its core with other work still gets its due.
# FUZZ_PROCESSES=N runs N processes of the target at once on one shared corpus (libFuzzer's
# processes pick up each other's new inputs from it), each bounded to CPU_SECONDS/N and 10^8/N
# inputs: the same depth in a fraction of the wall time. Afterwards the inputs that add coverage are merged into the regression
# corpus fuzz/corpus/<target>/ (libFuzzer's -merge=1: the seeds already there stay, only new
# coverage is added), which scripts/fuzz-smoke.sh and the test run replay.
# Logs, the grown corpus and any crashing input stay under build/fuzz/deep/<target>/.
#
#   scripts/fuzz-deep.sh CPU_SECONDS_PER_TARGET [TARGET...]
#   e.g. taskset -c 5 scripts/fuzz-deep.sh 7200 control_request netstat_routes
#        FUZZ_PROCESSES=3 taskset -c 5-7 scripts/fuzz-deep.sh 7200 control_request
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 CPU_SECONDS_PER_TARGET [TARGET...]" >&2; exit 2; }
runs="${FUZZ_RUNS:-100000000}"
processes="${FUZZ_PROCESSES:-1}"
[[ "$processes" =~ ^[1-9][0-9]*$ ]] || { echo "FUZZ_PROCESSES must be a positive number" >&2; exit 2; }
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

# One of libFuzzer's final statistics from a log; 0 when the process died before printing them.
final_stat() {
  local value
  value=$(sed -n "s/^stat::$1: *//p" "$2" | tail -n 1)
  echo "${value:-0}"
}

failed=0
for target in "${targets[@]}"; do
  binary="build/fuzz/fuzz/fuzz_$target"
  work="build/fuzz/deep/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  start=$(date +%s)
  fuzzers=() watches=()
  for ((p = 0; p < processes; p++)); do
    # shellcheck disable=SC2046  # the options are separate words
    # A time-out of one minute per input: a hang is still caught, but not a shared machine that
    # stops every process for half a minute (seen: two processes "timed out" at the same instant
    # on inputs that take half a second).
    "$binary" -runs=$((runs / processes)) -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/" $(options_for "$target") \
      "$work/corpus" "fuzz/corpus/$target" >"$work/log.$p" 2>&1 &
    fuzzers+=($!)
    stop_after_cpu "$!" $((seconds / processes)) "$work/cpu-seconds.$p" &
    watches+=($!)
  done
  status=0 executions=0 rate=0 cpu=0
  for ((p = 0; p < processes; p++)); do
    one=0
    wait "${fuzzers[p]}" || one=$?
    kill "${watches[p]}" 2>/dev/null || true
    wait "${watches[p]}" 2>/dev/null || true
    # libFuzzer leaves with -interrupted_exitcode (72) when the CPU bound stopped it.
    if ((one == 72)) && grep -q 'run interrupted' "$work/log.$p"; then one=0; fi
    if ((one != 0)); then
      status=$one
      echo "--- fuzz_$target process $p failed (exit status $one); end of $work/log.$p:" >&2
      tail -n 40 "$work/log.$p" >&2
    fi
    executions=$((executions + $(final_stat number_of_executed_units "$work/log.$p")))
    rate=$((rate + $(final_stat average_exec_per_sec "$work/log.$p")))
    cpu=$((cpu + $(cat "$work/cpu-seconds.$p" 2>/dev/null || echo 0)))
  done
  wall=$(($(date +%s) - start))
  if ((status != 0)); then
    failed=1
    continue
  fi
  # shellcheck disable=SC2046
  "$binary" -merge=1 $(options_for "$target") "fuzz/corpus/$target" "$work/corpus" >"$work/merge.log" 2>&1
  last=$(grep -hE '^#[0-9]+' "$work"/log.* | tail -n 1 || true)
  echo "$target: $processes process(es), executions $executions, exec/s $rate, wall $wall s, cpu $cpu s, last: $last, corpus now $(ls "fuzz/corpus/$target" | wc -l) files"
done
exit "$failed"
