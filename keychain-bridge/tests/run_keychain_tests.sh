#!/usr/bin/env bash
# Runs the keychain bridge checks, each in a throwaway home directory, which holds the keychain
# stand-in's store (and GNUstep's own per-user files).
#   run_keychain_tests.sh suite|no-identifier|processes HOST BUNDLE
#   run_keychain_tests.sh exports NM BUNDLE_EXECUTABLE
set -euo pipefail
mode="$1"

fail() {
  echo "FAIL $*" >&2
  exit 1
}

if [[ "$mode" == exports ]]; then
  nm="$2" module="$3"
  # Only the class may be visible to the host; everything else stays inside the bundle.
  exported="$("$nm" -D --defined-only "$module" | awk '{print $NF}' | sort)"
  [[ "$exported" == "__objc_class_name_QuorvelMacKeychain" ]] ||
    fail "bundle exports more or less than the class: $(echo $exported)"
  echo "ok   bundle exports only __objc_class_name_QuorvelMacKeychain"
  exit 0
fi

host="$2" bundle="$3"
HOME="$(mktemp -d)"
export HOME
trap 'rm -rf "$HOME"' EXIT
store="$HOME/.local/share/quorvel-keychain/default.keychain"

case "$mode" in
  suite)
    "$host" suite "$bundle"
    ;;
  no-identifier)
    "$host" no-identifier "$bundle"
    [[ ! -e "$HOME/.local/share/quorvel-keychain" ]] || fail "a keychain store was created"
    echo "ok   no keychain store created"
    ;;
  processes)
    account=quorvel.smartdns.v1
    [[ "$("$host" write "$bundle" "$account" "written by one process")" == "status 0" ]] ||
      fail "write in the first process"
    got="$("$host" read "$bundle" "$account")"
    [[ "$got" == $'status 0\ndata written by one process' ]] || fail "read in a second process: $got"
    echo "ok   a second process reads what the first wrote"
    mode_bits="$(stat -c %a "$store")"
    [[ "$mode_bits" == 600 ]] || fail "store mode $mode_bits"
    echo "ok   store file has mode 0600"

    # Concurrent writers of different accounts must not lose each other's items.
    accounts=(quorvel.smartdns.v1 quorvel.awg.profiles.v1 quorvel.trusttunnel.profiles.v1 quorvel.naive.profiles.v1)
    pids=()
    for a in "${accounts[@]}"; do
      "$host" hammer "$bundle" "$a" 25 &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || fail "a concurrent writer lost its item"; done
    for a in "${accounts[@]}"; do
      got="$("$host" read "$bundle" "$a")"
      [[ "$got" == $'status 0\ndata '"$a-24" ]] || fail "after concurrent writes, $a holds: $got"
    done
    echo "ok   concurrent writers in four processes keep every item"
    leftovers="$(find "$(dirname "$store")" -name '.default.keychain.*')"
    [[ -z "$leftovers" ]] || fail "temporary files left: $leftovers"
    echo "ok   no temporary files left"

    [[ "$("$host" delete "$bundle" "$account")" == "status 0" ]] || fail "delete"
    [[ "$("$host" read "$bundle" "$account")" == "status -25300" ]] || fail "read after delete in another process"
    echo "ok   delete seen by the next process"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
