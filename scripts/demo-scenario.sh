#!/usr/bin/env bash
# The demo's scenario. Runs inside macos-sandbox (scripts/demo.sh starts it), as root:
#   scripts/demo-scenario.sh BUILD_DIR
# The helper is installed and launchd starts it, as on a Mac; UID 501 leases and activates a
# tunnel with the reference client; the system's own tools show where traffic and DNS go; after
# "stop" the routing tables and DNS must be exactly as before; the keychain bridge writes, reads
# and deletes a profile. Exits non-zero when any check fails.
#
# Every line printed after "$ " is run here exactly as printed, in this shell, one after the
# other: pasted in the same order into a shell of the sandbox (its start is printed first), they
# do the same. tests/e2e/demo_paste_test.sh checks that in a fresh sandbox.
set -euo pipefail

build=$(realpath "${1:?usage: demo-scenario.sh BUILD_DIR}")
client=/usr/local/bin/quorvel-tun-client  # the sandbox's copy (--program): UID 501 can run it
label=com.quorvel.vpn.tunnel-helper
socket=/var/run/com.quorvel.vpn.tunnel/control.sock
journal="/Library/Application Support/QuorvelVPN-Tunnel/recovery.json"
# The sandbox's own /tmp, gone with the sandbox; a fixed name, so that the printed lines that
# use it can be pasted.
work=/tmp/demo
keychain_host="$build/keychain-bridge/tests/KeychainBridgeHost.app/KeychainBridgeHost"
keychain_bundle="$build/keychain-bridge/QuorvelMacKeychain.bundle"

if [[ "${MACOS_SANDBOX:-}" != 1 ]]; then
  echo "demo-scenario.sh runs inside macos-sandbox; start scripts/demo.sh instead" >&2
  exit 2
fi
if [[ ! -x "$client" ]]; then
  echo "demo-scenario.sh: no $client; start scripts/demo.sh, which gives the sandbox the client" >&2
  exit 2
fi
mkdir -p "$work"

failures=0
lease_pid=
cleanup() {
  if [[ -n "$lease_pid" ]]; then kill "$lease_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'echo "demo: stopped by a failed command at line $LINENO" >&2' ERR

# Narration, commands with their output, and checks.
if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
say() { printf '%s\n' "$*"; }
shell_line() {  # shell_line WORDS...: the words quoted so that the line, pasted, runs them
  local word line=
  for word in "$@"; do
    if [[ -n "$word" && "$word" != *[!A-Za-z0-9_./:=@%+,-]* ]]; then
      line+=" $word"
    else
      line+=" '${word//\'/\'\\\'\'}'"
    fi
  done
  printf '%s' "${line# }"
}
run() {  # run LINE: prints "$ LINE", runs LINE in this shell as printed, shows its output
  # indented and a failure's status (shown, not fatal)
  printf '$ %s\n' "$1"
  local status=0
  eval "$1" >"$work/.out" 2>&1 </dev/null || status=$?
  sed 's/^/    /' "$work/.out"
  if ((status)); then printf '    (exit status %d)\n' "$status"; fi
  return 0
}
show() { run "$(shell_line "$@")"; }  # show WORDS...: run, with the words quoted
check() {  # check DESCRIPTION CMD...: runs CMD quietly; counts a failure
  local what="$1"
  shift
  if "$@" >/dev/null 2>&1; then
    printf '  ok    %s\n' "$what"
  else
    printf '  FAIL  %s\n' "$what"
    failures=$((failures + 1))
  fi
}

# Every enabled network service, one a line (disabled ones carry a leading "*").
services() { networksetup -listallnetworkservices | tail -n +2 | grep -v '^\*'; }
dns_is_tunnel() { [[ "$(networksetup -getdnsservers "$1")" == "198.18.0.1" ]]; }
route_interface() {  # route_interface ARGS...: the "interface:" of route -n get ARGS
  route -n get "$@" | awk '$1 == "interface:" {print $2}'
}

# Read once, here: a process substitution sets $!, which the printed lines use for the client.
mapfile -t service_list < <(services)
checkout=$(pwd)
relative_build=$(realpath --relative-to="$checkout" "$build")
step "A shell in the sandbox, as this demo uses it"
say "To follow along, start a sandbox shell on the host, in the checkout ($checkout):"
say "    sudo $relative_build/tools/sandbox/macos-sandbox --program $relative_build/tools/client/quorvel-tun-client -- bash"
say "and paste the lines after \"\$ \" in order. The build's programs come by name through PATH; the"
say "client's copy is in /usr/local/bin (UID 501 may not enter the checkout); as_client runs a"
say "command as UID 501, the user the helper serves; working files go to $work."
run "export PATH=$build:\$PATH"
run 'as_client() { setpriv --reuid 501 --regid 501 --clear-groups "$@"; }'
run "mkdir -p $work"
run 'snapshot() { netstat -rn -f inet; netstat -rn -f inet6; networksetup -listallnetworkservices | tail -n +2 | grep -v "^\*" | while IFS= read -r s; do echo "DNS of $s:"; networksetup -getdnsservers "$s"; done; }'

step "The Mac before: a laptop on Wi-Fi (en0), no tunnel"
show netstat -rn -f inet
show netstat -rn -f inet6
for service in "${service_list[@]}"; do show networksetup -getdnsservers "$service"; done
run "snapshot >$work/before"

step "Install the helper as an administrator does; launchd starts it"
say "install copies the executable, writes the launchd job and loads it with launchctl;"
say "launchd then runs \"quorvel-tun-helper serve --uid 501\" as root, and restarts it should it exit."
show quorvel-tun-helper install --uid 501
show ls -l /Library/PrivilegedHelperTools /Library/LaunchDaemons
run "timeout 20 sh -c 'until [ -S $socket ]; do sleep 0.1; done'"
check "the daemon listens on $socket" test -S "$socket"
show launchctl print "system/$label"
show ls -l "$(dirname "$socket")"
say "Only UID 501 may connect: the socket is theirs, mode 0600; the daemon checks the peer too."

step "UID 501 asks for the status"
run "as_client quorvel-tun-client status"

step "UID 501 leases a tunnel and activates it (the reference client, in the background)"
say "setpriv itself rather than as_client, so that \$! is the client; --verbose traces the protocol"
say "on standard error, here into the same log."
run "setpriv --reuid 501 --regid 501 --clear-groups quorvel-tun-client --verbose lease --activate --seconds 120 --ping-interval 5 >$work/lease.log 2>&1 &"
lease_pid=$!
run "timeout 30 sh -c 'until grep -q \"holding the lease\" $work/lease.log; do sleep 0.1; done'"
check "the lease is held" grep -q "holding the lease" "$work/lease.log"
run "cat $work/lease.log"
tunnel=$(grep -o '"interface":"utun[0-9]*"' "$work/lease.log" | head -1 | cut -d'"' -f4)
physical=$(grep -o '"physical_interface":"[^"]*"' "$work/lease.log" | head -1 | cut -d'"' -f4)
say "The client holds the descriptor of $tunnel (its packet engine would run on it) and pings every 5 s."

step "While the tunnel is active: traffic and DNS go into $tunnel"
say "New routes: 0/1 and 128.0/1 (IPv4), ::/1 and 8000::/1 (IPv6) into $tunnel, beating the defaults;"
say "scoped defaults (flag I) on $physical keep a way out for the client's own encrypted traffic."
run "netstat -rn -f inet | grep -E '^Destination|^default|$tunnel'"
run "netstat -rn -f inet6 | grep -E '^Destination|^default.*$physical|$tunnel'"
show route -n get -inet 1.1.1.1
show route -n get -inet -ifscope "$physical" 1.1.1.1
for service in "${service_list[@]}"; do show networksetup -getdnsservers "$service"; done
check "1.1.1.1 is routed into $tunnel" test "$(route_interface -inet 1.1.1.1)" = "$tunnel"
check "2606:4700:4700::1111 is routed into $tunnel" test "$(route_interface -inet6 2606:4700:4700::1111)" = "$tunnel"
check "scoped to $physical, 1.1.1.1 still leaves through $physical (the client's own traffic)" \
  test "$(route_interface -inet -ifscope "$physical" 1.1.1.1)" = "$physical"
for service in "${service_list[@]}"; do check "DNS of \"$service\" is the tunnel's, 198.18.0.1" dns_is_tunnel "$service"; done
check "the recovery journal lists the changes while they are in force" test -f "$journal"
say "Another connection of UID 501 sees the tunnel taken:"
run "as_client quorvel-tun-client status"

step "Stop: SIGINT (Ctrl-C in the client's own terminal) sends \"stop\"; the helper undoes everything"
run 'kill -INT $! && wait $!'
lease_pid=
run "sed -n '/interrupted/,\$p' $work/lease.log"
check "the client ended its lease cleanly" grep -q "the lease is given back" "$work/lease.log"

step "The Mac after: routes and DNS exactly as before"
say "The tunnel interface goes with the last copy of its descriptor (ip: the sandbox's utun is a Linux tun):"
run "timeout 10 sh -c 'while ip link show $tunnel >/dev/null 2>&1; do sleep 0.1; done'"
check "$tunnel is gone" sh -c "! ip link show $tunnel"
run "snapshot >$work/after"
run "diff -u $work/before $work/after && echo '(no difference)'"
check "routing tables and DNS are identical to before" cmp -s "$work/before" "$work/after"
check "the recovery journal is gone" test ! -e "$journal"

step "The self-test a person runs on their own Mac after an upgrade (as UID 501)"
say "It does all of the above by itself, and ends with PASS, or with FAIL and the next step to take:"
run "as_client quorvel-tun-client self-test"
check "quorvel-tun-client self-test passes" grep -q '^self-test: PASS' "$work/.out"

step "Uninstall the helper: launchctl stops it, its files go"
show quorvel-tun-helper uninstall
check "the installed helper and its job file are gone" \
  test ! -e "/Library/PrivilegedHelperTools/$label" -a ! -e "/Library/LaunchDaemons/$label.plist"
check "the socket is gone" test ! -e "$socket"
say "The daemon's log (launchd keeps its standard error; empty when nothing went wrong):"
run "cat /var/db/macos-sim/jobs/$label.log"

step "The keychain bridge: a host application loads the bundle and keeps a profile in the keychain"
if [[ -x "$keychain_host" && -d "$keychain_bundle" ]]; then
  say "KeychainBridgeHost (bundle identifier com.quorvel.vpn.keychain-test-host) loads the bundle named"
  say "after the command and calls execute: on QuorvelMacKeychain; the keychain lives in HOME."
  run "export HOME=$work/home && mkdir -p \$HOME"
  account=quorvel.smartdns.v1
  run "$(shell_line "$keychain_host" write "$keychain_bundle" "$account" '{"servers":["198.18.0.1"]}')"
  run "$(shell_line "$keychain_host" read "$keychain_bundle" "$account")"
  check "the profile reads back as written" grep -q '198.18.0.1' "$work/.out"
  run "$(shell_line "$keychain_host" delete "$keychain_bundle" "$account")"
  run "$(shell_line "$keychain_host" read "$keychain_bundle" "$account")"
  say "(-25300: the item is gone)"
else
  say "(not built here: the keychain bridge needs GNUstep)"
fi

echo
if ((failures)); then
  echo "demo: $failures check(s) FAILED"
  exit 1
fi
echo "demo: every check passed"
