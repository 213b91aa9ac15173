#!/usr/bin/env bash
# Checks the client library's archive with nm: it defines exactly the functions its header
# declares (all quorvel_tun_*, nothing else global), and it needs nothing of a C++ runtime, so
# a C program links it with the C compiler alone.
#   check-symbols.sh ARCHIVE HEADER [PREFIX]
# PREFIX: what the object format puts before a C name ("_" on macOS, none on Linux). NM: the nm
# to use (llvm-nm reads the Mach-O archives of the cross build).
set -euo pipefail
archive=$1
header=$2
prefix=${3:-}
nm=${NM:-nm}

# nm -g: a defined symbol has three fields (value, type, name), an undefined one two.
defined=$("$nm" -g "$archive" | awk -v p="$prefix" 'NF == 3 && substr($3, 1, length(p)) == p {print substr($3, length(p) + 1); next}
                                                     NF == 3 {print $3}' | sort)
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
runtime=$("$nm" -u "$archive" | awk '{print $NF}' |
          grep -E "^${prefix}(_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast|__cxx)" || true)
if [ -n "$runtime" ]; then
  echo "the archive needs the C++ runtime:"
  echo "$runtime"
  status=1
fi
[ "$status" -ne 0 ] || echo "$(wc -l <<<"$defined") symbols, all quorvel_tun_*, no C++ runtime"
exit "$status"
