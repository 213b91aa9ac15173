#!/usr/bin/env bash
# The demo: builds what it runs (release preset), then runs a whole tunnel lease and the
# keychain bridge in the macOS sandbox (scripts/demo-scenario.sh). Exits non-zero when any check
# fails. The sandbox needs root: run as root, or sudo is asked for that part.
# Quiet set-up: one line per step; the full output of the installation and the build is in
# build/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh release quorvel-tun-helper quorvel-tun-client macos-sim
# The keychain bridge where GNUstep is at hand (the configuration decides).
if grep -q '^MACTUN_BUILD_KEYCHAIN:BOOL=ON' build/release/CMakeCache.txt; then
  ./scripts/build.sh release QuorvelMacKeychain keychain_bridge_host
fi

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

echo
echo "=== $(./build/release/quorvel-tun-helper version)"
echo "=== a tunnel lease on a simulated Mac (a throwaway namespace; nothing on this machine changes)"
# The client runs as UID 501, which may not be able to enter this checkout (root's home, say): the
# sandbox gives it a copy of the client in /usr/local/bin.
"${as_root[@]}" ./build/release/tools/sandbox/macos-sandbox --program build/release/tools/client/quorvel-tun-client \
  -- ./scripts/demo-scenario.sh build/release
