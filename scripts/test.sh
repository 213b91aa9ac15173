#!/usr/bin/env bash
# The full test run: installs what it needs, then builds and runs every suite.
#   debug  – unit, end-to-end (in the macOS sandbox, as root) and the heavy end-to-end flows
#   asan   – the same without the heavy flows, under AddressSanitizer and UBSan
#   tsan   – the same without the heavy flows, under ThreadSanitizer
#   fuzz   – every libFuzzer target briefly over its seed corpus
#   macos-cross – the helper and the client cross-built for macOS with zig, x86-64 and arm64
#            joined into universal files, with the compile-time checks of the macOS constants;
#            counted as one test
#   workflows – the GitHub workflow files checked with actionlint; counted as one test
# Exits non-zero when any test fails or when a preset ran no test.
# Arguments pick presets, e.g. `scripts/test.sh debug`.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
passed=0
failed=0
presets=("${@}")
((${#presets[@]})) || presets=(debug macos-cross workflows asan tsan fuzz)
for preset in "${presets[@]}"; do
  echo "=== $preset"
  if [ "$preset" = fuzz ]; then
    ./scripts/fuzz-smoke.sh
    continue
  fi
  if [ "$preset" = macos-cross ]; then
    start=$SECONDS
    status=0
    ./scripts/cross-macos.sh || status=$?
    if [ "$status" -ne 0 ]; then
      echo "macos-cross: the Mach-O build failed after $((SECONDS - start)) s"
      echo "tests: $passed passed, $((failed + 1)) failed"
      exit 1
    fi
    cross_result="macos-cross: the Mach-O build passed in $((SECONDS - start)) s"
    echo "$cross_result"
    passed=$((passed + 1))
    continue
  fi
  if [ "$preset" = workflows ]; then
    if ! ./scripts/check-workflows.sh; then
      echo "tests: $passed passed, $((failed + 1)) failed"
      exit 1
    fi
    passed=$((passed + 1))
    continue
  fi
  ./scripts/build.sh "$preset"
  exclude=()
  [ "$preset" = debug ] || exclude=(--label-exclude heavy)
  status=0
  ctest --preset "$preset" --no-tests=error "${exclude[@]}" 2>&1 | tee "$log" || status=$?
  # ctest's summary: "100% tests passed, 0 tests failed out of 123"
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$summary" ]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  if [ "$status" -ne 0 ] || [ -z "$summary" ]; then
    echo "tests: $passed passed, $((failed > 0 ? failed : 1)) failed"
    exit 1
  fi
done
[ -z "${cross_result:-}" ] || echo "$cross_result"
echo "tests: $passed passed, $failed failed"
