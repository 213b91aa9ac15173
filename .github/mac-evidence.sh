#!/bin/bash
# Captures, into directory $1, what the read commands that the helper runs answer on this Mac:
# each file holds the command's standard output and standard error together, as the helper
# reads them, and then one line "[exit status N]".
set -u
dir=$1
mkdir -p "$dir"
capture() {
  local name=$1
  shift
  { "$@"; echo "[exit status $?]"; } > "$dir/$name.txt" 2>&1
}
capture netstat-rn-inet /usr/sbin/netstat -rn -f inet
capture netstat-rn-inet6 /usr/sbin/netstat -rn -f inet6
capture route-get-inet /sbin/route -n get -inet 1.1.1.1
capture route-get-inet6 /sbin/route -n get -inet6 2606:4700:4700::1111
# The scoped look-up through the physical interface, and one through an interface that is not there.
interface=$(/sbin/route -n get -inet 1.1.1.1 2>/dev/null | awk '/interface:/ { print $2 }')
capture route-get-inet-ifscope /sbin/route -n get -inet -ifscope "${interface:-en0}" 1.1.1.1
capture route-get-inet-ifscope-missing /sbin/route -n get -inet -ifscope utun999 1.1.1.1
capture route-get-inet6-nothing /sbin/route -n get -inet6 -ifscope lo0 2001:db8::1
capture networksetup-listallnetworkservices /usr/sbin/networksetup -listallnetworkservices
# The enabled services: every line after the legend that is not marked disabled with "*".
/usr/sbin/networksetup -listallnetworkservices | tail -n +2 | grep -v '^\*' | while IFS= read -r service; do
  capture "networksetup-getdnsservers-${service//[^A-Za-z0-9]/_}" /usr/sbin/networksetup -getdnsservers "$service"
done
capture launchctl-print /bin/launchctl print system/com.quorvel.vpn.tunnel-helper
