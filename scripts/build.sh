#!/usr/bin/env bash
# Configures and builds one CMake preset (default: debug), or only the targets named:
#   scripts/build.sh [PRESET [TARGET...]]
# Quiet: one line per step, with the number of build steps; the compiler's output goes to
# build/logs/build-PRESET.log, whose tail is printed when a step fails (the exit status is then
# non-zero). BUILD_VERBOSE=1 shows everything as it comes.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
targets=("${@:2}")
dir=build/$preset
log=build/logs/build-$preset.log
mkdir -p build/logs
: >"$log"

step() {  # step DESCRIPTION COMMAND...: runs COMMAND into the log; on failure its tail
  local what=$1
  shift
  if [ "${BUILD_VERBOSE:-0}" = 1 ]; then
    "$@" 2>&1 | tee -a "$log"
    return "${PIPESTATUS[0]}"
  fi
  if ! "$@" >>"$log" 2>&1; then
    echo "build $preset: $what FAILED; the last lines of $log:" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

echo "build $preset: configure"
step "configure" cmake --preset "$preset"
# What ninja would run, counted beforehand (a dry run changes nothing).
steps=$(ninja -C "$dir" -n "${targets[@]}" 2>>"$log" | sed -nE 's/^\[[0-9]+\/([0-9]+)\].*/\1/p' | tail -n 1)
what=${targets[*]:-every target}
echo "build $preset: ${steps:-0} build steps for $what (log: $log)"
step "the build" cmake --build --preset "$preset" ${targets[@]:+--target "${targets[@]}"}
echo "build $preset: done"
