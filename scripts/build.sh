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
# How many targets: those named, or every program and library of the preset. (A dry run of
# ninja cannot count the steps: it stops at the check of CMake's globs.)
if ((${#targets[@]})); then
  count=${#targets[@]}
else
  count=$(ninja -C "$dir" -t targets all 2>>"$log" |
          grep -cE ': [A-Z]+_(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)_LINKER' || true)
fi
echo "build $preset: $count targets${targets[*]:+ (${targets[*]})}; log: $log"
step "the build" cmake --build --preset "$preset" ${targets[@]:+--target "${targets[@]}"}
steps=$(grep -vE 'Re-checking globbed|Re-running CMake' "$log" | sed -nE 's/^\[[0-9]+\/([0-9]+)\].*/\1/p' | tail -n 1)
echo "build $preset: done (${steps:-no} compile and link steps)"
