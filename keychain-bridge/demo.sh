#!/usr/bin/env bash
# Shows the keychain bridge at work: a host application loads the bundle, then writes, reads and
# deletes one profile blob through it. The keychain lives in a throwaway home directory.
#   keychain-bridge/demo.sh [BUILD_DIR]      (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}/keychain-bridge"
host="$build/tests/KeychainBridgeHost.app/KeychainBridgeHost"
bundle="$build/QuorvelMacKeychain.bundle"
if [[ ! -x "$host" ]]; then
  echo "keychain bridge not built in $build (GNUstep missing?)" >&2
  exit 1
fi
HOME="$(mktemp -d)"
export HOME
trap 'rm -rf "$HOME"' EXIT

account=quorvel.smartdns.v1
step() {
  echo "\$ KeychainBridgeHost $*"
  "$host" "$1" "$bundle" "${@:2}" | sed 's/^/  /'
}
echo "The host application (bundle identifier com.quorvel.vpn.keychain-test-host) loads"
echo "$bundle and calls execute: on QuorvelMacKeychain."
step write "$account" '{"servers":["198.18.0.1"]}'
step read "$account"
step delete "$account"
step read "$account"
echo "(-25300: the item is gone)"
