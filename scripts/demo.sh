#!/usr/bin/env bash
# The demo. For now: build the helper and show what it reports about itself.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh release
echo "\$ quorvel-tun-helper version"
./build/release/quorvel-tun-helper version
echo
echo "=== keychain bridge: write, read and delete through the bundle"
./keychain-bridge/demo.sh build/release
