#!/usr/bin/env bash
# The full test run: installs what it needs, then builds and runs every suite under each preset
# that matters. Exits non-zero when any test fails or when a preset ran no test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
presets=("${@}")
((${#presets[@]})) || presets=(debug asan tsan)
for preset in "${presets[@]}"; do
  echo "=== $preset"
  ./scripts/build.sh "$preset"
  ctest --preset "$preset" --no-tests=error
done
