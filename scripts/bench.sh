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

# Pinning: MACTUN_BENCH_CPUS (a taskset list, default "1,2") holds every process of the figures
# (the bench, its tools, the daemon, the clients and the echoes) on those cores, so that a machine
# loaded by others disturbs them less; the load is printed at the start and the end all the same.
cpus="${MACTUN_BENCH_CPUS:-1,2}"
pin=(taskset -c "$cpus")

echo "=== machine"
echo "cpu: $(lscpu | sed -n 's/^Model name: *//p') x $(nproc); kernel $(uname -r); $(g++ --version | head -n 1)"
echo "commit: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . 2>/dev/null || echo ' (with changes)'); pinned to cores $cpus"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "=== runner overhead"
runs=$("${pin[@]}" "$build/bench/runner_bench" --benchmark_filter=RunnerVersusBareSpawn --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_(median|mean|min|max) ' || true)
echo "$runs"
counter() { sed -n "s/.*_$1 .*[ ]$2=\([0-9.]*\).*/\1/p" <<<"$runs"; }
ratio=$(counter median ratio)
cpu_ratio=$(counter median cpu_ratio)
verdict=$(awk -v r="$cpu_ratio" 'BEGIN { print (r != "" && r <= 1.02) ? "met" : "MISSED" }')
echo "RESULT | runner: CPU time of Run / bare spawn of /bin/true, median of 5 | ${cpu_ratio}x | <= 1.02x | $verdict"
verdict=$(awk -v r="$ratio" 'BEGIN { print (r != "" && r <= 1.02) ? "met" : "MISSED" }')
echo "RESULT | runner: wall time of Run / bare spawn of /bin/true, median of 5 | ${ratio}x | <= 1.02x | $verdict"

echo "=== size"
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
strip -o "$stripped" "$build/quorvel-tun-helper"
bytes=$(stat -c %s "$stripped")
verdict=$(awk -v b="$bytes" 'BEGIN { print (b <= 512 * 1024) ? "met" : "MISSED" }')
echo "RESULT | stripped size of the release helper | $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1024 }') KiB) | <= 512 KiB | $verdict"

echo "=== whole process, in the sandbox"
if [ "$(id -u)" -ne 0 ]; then
  echo "the sandbox needs root: run again with sudo for the daemon's figures"
  exit 0
fi
"${pin[@]}" "$build/tools/sandbox/macos-sandbox" -- "$build/bench/helper-bench" "$build/quorvel-tun-helper" "$@"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
