#!/usr/bin/env bash
# The demo's printed commands, pasted: runs scripts/demo-scenario.sh in a sandbox, takes every
# line it printed after "$ ", and runs them in that order in a fresh sandbox shell (bash reading
# them, as a terminal would). Each must end with the exit status the demo showed for it (0
# unless the demo printed "(exit status N)" under it), and the shell must get to the end.
#   demo_paste_test.sh SOURCE_DIR BUILD_DIR        (77: skipped, not root)
set -euo pipefail
source_dir=$(realpath "$1")
build=$(realpath "$2")
if [[ $(id -u) -ne 0 ]]; then
  echo "the demo's sandbox needs root; skipped"
  exit 77
fi
sandbox=$build/tools/sandbox/macos-sandbox
client=$build/tools/client/quorvel-tun-client
work=$(mktemp -d "$build/demo-paste.XXXXXX")  # below the build tree, which the sandbox shares
trap 'rm -rf "$work"' EXIT
cd "$source_dir"

if ! "$sandbox" --share "$build" --program "$client" -- ./scripts/demo-scenario.sh "$build" \
    >"$work/demo.txt" 2>&1 </dev/null; then
  echo "the demo itself failed:"
  cat "$work/demo.txt"
  exit 1
fi

# The printed commands and the status the demo showed for each.
awk '
  /^\$ / { n++; command[n] = substr($0, 3); expected[n] = 0; next }
  n && /^    \(exit status [0-9]+\)$/ { s = $0; gsub(/[^0-9]/, "", s); expected[n] = s }
  END { for (i = 1; i <= n; i++) printf "%d\t%s\t%s\n", i, expected[i], command[i] }
' "$work/demo.txt" >"$work/commands.tsv"
count=$(wc -l <"$work/commands.tsv")
if ((count < 20)); then
  echo "only $count printed commands found in the demo's output:"
  cat "$work/demo.txt"
  exit 1
fi
while IFS=$'\t' read -r i _ command; do
  printf '%s\n' "$command"
  printf 'echo "@@paste %d $?"\n' "$i"
done <"$work/commands.tsv" >"$work/paste.sh"

status=0
"$sandbox" --share "$build" --program "$client" -- bash "$work/paste.sh" >"$work/paste.txt" 2>&1 </dev/null || status=$?
failed=0
while IFS=$'\t' read -r i expected command; do
  got=$(sed -nE "s/^@@paste $i ([0-9]+)$/\\1/p" "$work/paste.txt")
  if [[ -z "$got" ]]; then
    echo "never ran (the shell ended before it): $command"
    failed=1
  elif [[ "$got" != "$expected" ]]; then
    echo "exit status $got, the demo showed $expected: $command"
    failed=1
  fi
done <"$work/commands.tsv"
if ((failed)); then
  echo "--- the pasted shell's output (shell status $status):"
  cat "$work/paste.txt"
  exit 1
fi
echo "$count printed commands ran as printed in a fresh sandbox shell"
