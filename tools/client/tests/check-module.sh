#!/usr/bin/env bash
# What Swift's importer gets from the C interface, checked with clang since Debian has no Swift:
#   - the Objective-C translation of the docs' Swift sample compiles with -fmodules against the
#     module map, with nullability, conversion and enum-switch warnings as errors;
#   - the annotations are in effect: a null or a nullable pointer where the library needs one,
#     and a switch that misses a status, are errors;
#   - quorvel_tun_status is a closed enum with Swift names for its cases;
#   - a plain C99 compiler without the features still takes the header (-pedantic).
#   check-module.sh INCLUDE_DIR SAMPLE.m
set -euo pipefail
include=$1
sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clang_objc=(clang -x objective-c -fmodules -fmodules-cache-path="$work/modules" -fsyntax-only -I "$include"
            -Wall -Wextra -Werror -Wnullability-completeness -Wnullable-to-nonnull-conversion -Wswitch-enum)
status=0

if ! "${clang_objc[@]}" "$sample" 2>"$work/err"; then
  echo "the Swift sample's translation does not compile:"; cat "$work/err"; status=1
fi

# Each snippet must fail, with the diagnostic named.
check_refused() {
  local name=$1 expected=$2 body=$3
  printf '@import QuorvelTunClient;\nvoid f(quorvel_tun_connection *_Nullable maybe, quorvel_tun_connection *c, quorvel_tun_status s);\nvoid f(quorvel_tun_connection *_Nullable maybe, quorvel_tun_connection *c, quorvel_tun_status s) {\n(void)maybe; (void)c; (void)s;\n%s\n}\n' "$body" >"$work/snippet.m"
  if "${clang_objc[@]}" "$work/snippet.m" 2>"$work/err"; then
    echo "accepted, but must be refused: $name"; status=1
  elif ! grep -q -- "$expected" "$work/err"; then
    echo "refused without [$expected]: $name"; cat "$work/err"; status=1
  fi
}
check_refused "NULL as a request line" "-Wnonnull" 'quorvel_tun_send_line(c, NULL);'
check_refused "a nullable connection where one is needed" "-Wnullable-to-nonnull-conversion" 'quorvel_tun_socket(maybe);'
check_refused "NULL as the out-parameter of connect" "-Wnonnull" 'quorvel_tun_connect(NULL, NULL);'
check_refused "a switch that misses a status" "-Wswitch" 'switch (s) { case QUORVEL_TUN_OK: break; }'

# (An imported module's declarations are not in the dump: the header is read directly here.)
ast=$(printf '#include "quorvel_tun_client.h"\n' |
      clang -x objective-c -fsyntax-only -I "$include" -Xclang -ast-dump - 2>/dev/null || true)
grep -q 'EnumExtensibilityAttr.* Closed' <<<"$ast" || { echo "quorvel_tun_status is not a closed enum"; status=1; }
grep -q 'SwiftNameAttr.*"noSocket"' <<<"$ast" || { echo "the status codes have no Swift names"; status=1; }

for compiler in gcc clang; do
  for standard in c99 c11; do
    if ! printf '#include "quorvel_tun_client.h"\nint main(void) { return quorvel_tun_version_number() == QUORVEL_TUN_VERSION_NUMBER ? 0 : 1; }\n' |
        "$compiler" -x c -std="$standard" -pedantic -Wall -Wextra -Werror -fsyntax-only -I "$include" - 2>"$work/err"; then
      echo "the header is refused by $compiler -std=$standard -pedantic:"; cat "$work/err"; status=1
    fi
  done
done
[ "$status" -ne 0 ] || echo "the module, its nullability and its closed enum are as Swift needs them"
exit "$status"
