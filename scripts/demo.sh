#!/usr/bin/env bash
# The demo: builds the release preset, then runs a whole tunnel lease in the macOS sandbox
# (scripts/demo-scenario.sh) and the keychain bridge. Exits non-zero when any check fails.
# The sandbox needs root: run as root, or sudo is asked for that part.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh release

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

echo
echo "=== $(./build/release/quorvel-tun-helper version)"
echo "=== a tunnel lease on a simulated Mac (a throwaway namespace; nothing on this machine changes)"
# The client runs as UID 501, which may not be able to enter this checkout (root's home, say): the
# sandbox gives it a copy of the client in /usr/local/bin.
"${as_root[@]}" ./build/release/tools/sandbox/macos-sandbox --program build/release/tools/client/quorvel-tun-client \
  -- ./scripts/demo-scenario.sh build/release

echo
echo "=== keychain bridge: write, read and delete through the bundle"
./keychain-bridge/demo.sh build/release
