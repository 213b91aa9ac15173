#!/usr/bin/env bash
# Checks the client library's archive with nm: it defines exactly the functions its header
# declares (all quorvel_tun_*, nothing else global), and it needs nothing of a C++ runtime, so
# a C program links it with the C compiler alone.
#   check-symbols.sh ARCHIVE HEADER
set -euo pipefail
archive=$1
header=$2

defined=$(nm -g --defined-only "$archive" | awk 'NF == 3 {print $3}' | sort)
declared=$(grep -oE '^QUORVEL_TUN_EXPORT [^(]*\bquorvel_tun_[a-z_]+\(' "$header" |
           grep -oE 'quorvel_tun_[a-z_]+\($' | tr -d '(' | sort)
status=0
if [ -z "$declared" ]; then
  echo "no exported function found in $header"
  exit 1
fi
if [ "$defined" != "$declared" ]; then
  echo "the archive's global symbols differ from the header's functions (< archive, > header):"
  diff <(echo "$defined") <(echo "$declared") || true
  status=1
fi
# A sanitizer build's instrumentation calls its own runtime; that comes with the program's link.
runtime=$(nm -u "$archive" | awk 'NF == 2 {print $2}' |
          grep -E '^(_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast|__cxx)' || true)
if [ -n "$runtime" ]; then
  echo "the archive needs the C++ runtime:"
  echo "$runtime"
  status=1
fi
[ "$status" -ne 0 ] || echo "$(wc -l <<<"$defined") symbols, all quorvel_tun_*, no C++ runtime"
exit "$status"
