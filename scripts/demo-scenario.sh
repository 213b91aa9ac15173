#!/usr/bin/env bash
# The demo's scenario. Runs inside macos-sandbox (scripts/demo.sh starts it), as root:
#   scripts/demo-scenario.sh BUILD_DIR
# The helper is installed and launchd starts it, as on a Mac; UID 501 leases and activates a
# tunnel with the reference client; the system's own tools show where traffic and DNS go; after
# "stop" the routing tables and DNS must be exactly as before. Exits non-zero when any check fails.
set -euo pipefail

build=$(realpath "${1:?usage: demo-scenario.sh BUILD_DIR}")
helper="$build/quorvel-tun-helper"
client=/usr/local/bin/quorvel-tun-client  # the sandbox's copy (--program): UID 501 can run it
label=com.quorvel.vpn.tunnel-helper
socket=/var/run/com.quorvel.vpn.tunnel/control.sock
journal="/Library/Application Support/QuorvelVPN-Tunnel/recovery.json"
work=$(mktemp -d)  # the sandbox's own /tmp: gone with the sandbox

if [[ "${MACOS_SANDBOX:-}" != 1 ]]; then
  echo "demo-scenario.sh runs inside macos-sandbox; start scripts/demo.sh instead" >&2
  exit 2
fi
if [[ ! -x "$client" ]]; then
  echo "demo-scenario.sh: no $client; start scripts/demo.sh, which gives the sandbox the client" >&2
  exit 2
fi

# The build's programs by name, as an administrator and a user would type them.
PATH="$build:$PATH"

failures=0
lease_pid=
cleanup() {
  if [[ -n "$lease_pid" ]]; then kill "$lease_pid" 2>/dev/null || true; fi
  rm -rf "$work"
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
show() {  # show CMD...: print the command, then its output indented (a failure is shown, not fatal)
  printf '$ %s\n' "$(shell_line "$@")"
  local status=0
  "$@" >"$work/out" 2>&1 || status=$?
  sed 's/^/    /' "$work/out"
  if ((status)); then printf '    (exit status %d)\n' "$status"; fi
}
show_pipeline() {  # show_pipeline LINE: a shell line with a pipe, printed and run as it stands
  printf '$ %s\n' "$1"
  local status=0
  bash -c "$1" >"$work/out" 2>&1 || status=$?
  sed 's/^/    /' "$work/out"
  if ((status)); then printf '    (exit status %d)\n' "$status"; fi
}
show_client() {  # show_client ARGS...: quorvel-tun-client ARGS as UID 501
  printf 'client$ %s\n' "$(shell_line quorvel-tun-client "$@")"
  local status=0
  as_client "$client" "$@" >"$work/out" 2>&1 || status=$?
  sed 's/^/    /' "$work/out"
  if ((status)); then printf '    (exit status %d)\n' "$status"; fi
}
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
as_client() { setpriv --reuid 501 --regid 501 --clear-groups "$@"; }
wait_for() {  # wait_for SECONDS CMD...: polls CMD every 0.1 s
  local tries=$(($1 * 10))
  shift
  until "$@" >/dev/null 2>&1; do
    ((--tries > 0)) || return 1
    sleep 0.1
  done
}

# Every enabled network service, one a line (disabled ones carry a leading "*").
services() { networksetup -listallnetworkservices | tail -n +2 | grep -v '^\*'; }
snapshot() {  # snapshot FILE: routing tables and DNS, as the tools print them
  {
    netstat -rn -f inet
    netstat -rn -f inet6
    while IFS= read -r service; do
      echo "DNS of $service:"
      networksetup -getdnsservers "$service"
    done < <(services)
  } >"$1"
}
dns_is_tunnel() { [[ "$(networksetup -getdnsservers "$1")" == "198.18.0.1" ]]; }
route_interface() {  # route_interface ARGS...: the "interface:" of route -n get ARGS
  route -n get "$@" | awk '$1 == "interface:" {print $2}'
}
lease_says() { grep -q "$1" "$work/lease.log"; }

step "The Mac before: a laptop on Wi-Fi (en0), no tunnel"
show netstat -rn -f inet
show netstat -rn -f inet6
while IFS= read -r service; do show networksetup -getdnsservers "$service"; done < <(services)
snapshot "$work/before"

step "Install the helper as an administrator does; launchd starts it"
say "install copies the executable, writes the launchd job and loads it with launchctl;"
say "launchd then runs \"quorvel-tun-helper serve --uid 501\" as root, and restarts it should it exit."
show quorvel-tun-helper install --uid 501
show ls -l /Library/PrivilegedHelperTools /Library/LaunchDaemons
check "the daemon listens on $socket" wait_for 20 test -S "$socket"
show launchctl print "system/$label"
show ls -l "$(dirname "$socket")"
say "Only UID 501 may connect: the socket is theirs, mode 0600; the daemon checks the peer too."

step "UID 501 asks for the status"
show_client status

step "UID 501 leases a tunnel and activates it (the reference client, in the background)"
# Started directly (not through a function), so that $! is the client itself; line-buffered, so
# that its log shows each exchange as it happens.
printf 'client$ %s &\n' "$(shell_line quorvel-tun-client --verbose lease --activate --seconds 120 --ping-interval 5)"
setpriv --reuid 501 --regid 501 --clear-groups stdbuf -oL "$client" --verbose lease --activate --seconds 120 \
  --ping-interval 5 >"$work/lease.log" 2>&1 &
lease_pid=$!
check "the lease is held" wait_for 30 lease_says "holding the lease"
sed 's/^/    /' "$work/lease.log"
tunnel=$(grep -o '"interface":"utun[0-9]*"' "$work/lease.log" | head -1 | cut -d'"' -f4)
physical=$(grep -o '"physical_interface":"[^"]*"' "$work/lease.log" | head -1 | cut -d'"' -f4)
say "The client holds the descriptor of $tunnel (its packet engine would run on it) and pings every 5 s."

step "While the tunnel is active: traffic and DNS go into $tunnel"
say "New routes: 0/1 and 128.0/1 (IPv4), ::/1 and 8000::/1 (IPv6) into $tunnel, beating the defaults;"
say "scoped defaults (flag I) on $physical keep a way out for the client's own encrypted traffic."
show_pipeline "netstat -rn -f inet | grep -E '^Destination|^default|$tunnel'"
show_pipeline "netstat -rn -f inet6 | grep -E '^Destination|^default.*$physical|$tunnel'"
show route -n get -inet 1.1.1.1
show route -n get -inet -ifscope "$physical" 1.1.1.1
while IFS= read -r service; do show networksetup -getdnsservers "$service"; done < <(services)
check "1.1.1.1 is routed into $tunnel" test "$(route_interface -inet 1.1.1.1)" = "$tunnel"
check "2606:4700:4700::1111 is routed into $tunnel" test "$(route_interface -inet6 2606:4700:4700::1111)" = "$tunnel"
check "scoped to $physical, 1.1.1.1 still leaves through $physical (the client's own traffic)" \
  test "$(route_interface -inet -ifscope "$physical" 1.1.1.1)" = "$physical"
while IFS= read -r service; do check "DNS of \"$service\" is the tunnel's, 198.18.0.1" dns_is_tunnel "$service"; done < <(services)
check "the recovery journal lists the changes while they are in force" test -f "$journal"
say "Another connection of UID 501 sees the tunnel taken:"
show_client status

step "Stop: Ctrl-C on the client sends \"stop\"; the helper undoes everything"
kill -INT "$lease_pid"
lease_status=0
wait "$lease_pid" || lease_status=$?
lease_pid=
sed -n '/interrupted/,$p' "$work/lease.log" | sed 's/^/    /'
check "the client ended its lease cleanly" test "$lease_status" -eq 0

step "The Mac after: routes and DNS exactly as before"
check "$tunnel is gone" wait_for 10 sh -c "! ip link show $tunnel"
snapshot "$work/after"
show diff -u "$work/before" "$work/after"
if cmp -s "$work/before" "$work/after"; then say "    (no difference)"; fi
check "routing tables and DNS are identical to before" cmp -s "$work/before" "$work/after"
check "the recovery journal is gone" test ! -e "$journal"

step "The self-test a person runs on their own Mac after an upgrade (as UID 501)"
say "It does all of the above by itself; its checks:"
self_test=0
as_client "$client" self-test >"$work/self-test" 2>&1 || self_test=$?
grep -E '^  (PASS|FAIL) |^self-test:' "$work/self-test" | sed 's/^/  /'
check "quorvel-tun-client self-test passes" test "$self_test" -eq 0

step "Uninstall the helper: launchctl stops it, its files go"
show quorvel-tun-helper uninstall
check "the installed helper and its job file are gone" \
  test ! -e "/Library/PrivilegedHelperTools/$label" -a ! -e "/Library/LaunchDaemons/$label.plist"
check "the socket is gone" test ! -e "$socket"
say "The daemon's log (launchd keeps its standard error):"
if [[ -s "/var/db/macos-sim/jobs/$label.log" ]]; then
  sed 's/^/    /' "/var/db/macos-sim/jobs/$label.log"
else
  say "    (empty: nothing went wrong)"
fi

echo
if ((failures)); then
  echo "demo: $failures check(s) FAILED"
  exit 1
fi
echo "demo: every check passed"
