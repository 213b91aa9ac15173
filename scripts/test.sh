#!/usr/bin/env bash
# The full test run: installs what it needs, then builds and runs every suite.
#   debug  – unit, end-to-end (in the macOS sandbox, as root) and the heavy end-to-end flows
#   asan   – the same without the heavy flows, under AddressSanitizer and UBSan
#   tsan   – the same without the heavy flows, under ThreadSanitizer
#   fuzz   – every libFuzzer target briefly over its seed corpus
# Exits non-zero when any test fails or when a preset ran no test.
# Arguments pick presets, e.g. `scripts/test.sh debug`.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
presets=("${@}")
((${#presets[@]})) || presets=(debug asan tsan fuzz)
for preset in "${presets[@]}"; do
  echo "=== $preset"
  if [ "$preset" = fuzz ]; then
    ./scripts/fuzz-smoke.sh
    continue
  fi
  ./scripts/build.sh "$preset"
  exclude=()
  [ "$preset" = debug ] || exclude=(--label-exclude heavy)
  ctest --preset "$preset" --no-tests=error "${exclude[@]}"
done
