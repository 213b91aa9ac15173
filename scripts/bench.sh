#!/usr/bin/env bash
# The performance figures of docs/performance.md, run by hand (never part of the tests):
#   - in-process (Google Benchmark): runner::Run of /bin/true against a bare posix_spawn and
#     waitpid of it, timed side by side in one loop;
#   - the stripped size of the release helper;
#   - whole-process, inside a macos-sandbox as root: start-up and footprint of the daemon, "ping"
#     round trips with 1 and 16 clients, the lease cycle against the tool runs the simulator
#     logged, and the start-up recovery of a complete journal (bench/sandbox, helper-bench).
# Figures that meet their goal end in "met", the others in "MISSED". Extra arguments go to
# helper-bench (for example --cycles 20 or --only ping).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh bench >/dev/null
build=build/bench

echo "=== machine"
echo "cpu: $(lscpu | sed -n 's/^Model name: *//p') x $(nproc); kernel $(uname -r); $(g++ --version | head -n 1)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "=== runner overhead"
"$build/bench/runner_bench" --benchmark_filter=RunnerVersusBareSpawn --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_(median|mean) ' || true
ratio=$("$build/bench/runner_bench" --benchmark_filter=RunnerVersusBareSpawn --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | sed -n 's/.*_median .*ratio=\([0-9.]*\).*/\1/p')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r != "" && r <= 1.15) ? "met" : "MISSED" }')
echo "RESULT | runner overhead: Run / bare spawn of /bin/true, median of 5 | ${ratio}x | <= 1.15x | $verdict"

echo "=== size"
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
strip -o "$stripped" "$build/quorvel-tun-helper"
bytes=$(stat -c %s "$stripped")
verdict=$(awk -v b="$bytes" 'BEGIN { print (b < 2 * 1024 * 1024) ? "met" : "MISSED" }')
echo "RESULT | stripped size of the release helper | $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.2f", b / 1048576 }') MiB) | < 2 MiB | $verdict"

echo "=== whole process, in the sandbox"
if [ "$(id -u)" -ne 0 ]; then
  echo "the sandbox needs root: run again with sudo for the daemon's figures"
  exit 0
fi
"$build/tools/sandbox/macos-sandbox" -- "$build/bench/helper-bench" "$build/quorvel-tun-helper" "$@"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
