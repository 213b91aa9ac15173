#!/usr/bin/env bash
# Runs one end-to-end test program inside a fresh macos-sandbox and then checks that the host
# looks as before: the tool paths, /Library, the simulator's state directory, the interfaces the
# sandbox creates, and the mounts on the paths it covers.
# usage: run-in-sandbox.sh SANDBOX [SANDBOX OPTION...] [--] COMMAND [ARG...]   (77: skipped, not root)
set -euo pipefail
sandbox="$1"
shift
if [[ $(id -u) -ne 0 ]]; then
  echo "end-to-end tests need root (they create namespaces); skipped"
  exit 77
fi

snapshot() {
  local p
  for p in /sbin/ifconfig /sbin/route /usr/sbin/netstat /usr/sbin/networksetup /bin/launchctl \
           /usr/local/bin/simctl /usr/local/bin/macos-sim /Library /var/db/macos-sim /Users; do
    if [[ -e "$p" || -L "$p" ]]; then stat -c '%n %F %s %Y %i %a' "$p"; else echo "$p absent"; fi
  done
  ip -o link show | awk -F': ' '{print $2}' | grep -E '^(en0|en1|utun[0-9]+)(@|$)' || true
  awk '$5 ~ "^/(sbin|bin|usr|var|etc|Library|Users|tmp|run)(/|$)" {print $5, $9}' /proc/self/mountinfo
}

before=$(snapshot)
status=0
"$sandbox" "$@" || status=$?
after=$(snapshot)
if [[ "$before" != "$after" ]]; then
  echo "the sandbox changed the host:"
  diff <(echo "$before") <(echo "$after") || true
  exit 1
fi
exit "$status"
