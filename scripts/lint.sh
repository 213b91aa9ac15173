#!/usr/bin/env bash
# Checks the naming scheme written in .clang-tidy: clang-tidy (identifier naming, function size)
# over the helper's library and entry point, with the compile commands of a configured build,
# then the acronym rule, which clang-tidy cannot express, over every C++ file of the project.
# usage: scripts/lint.sh [BUILD_DIR]   (default build/debug, configured here when it is not)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
[ -f "$build/compile_commands.json" ] || cmake --preset debug >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
# The file pattern is matched against absolute paths: anchored on our two directories, not on the
# checkout's own path, which may hold any character.
run-clang-tidy -quiet -j "${LINT_JOBS:-$(nproc)}" -p "$build" \
  -extra-arg=-Wno-unknown-warning-option \
  '/(internal/mactun|cmd/quorvel-tun-helper)/[^/]+\.cpp$' >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  # Only the findings and their notes, without the colours.
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^[^ ].*:[0-9]+:[0-9]+: (error|warning|note):' | sort -u >&2 || true
  echo "lint: clang-tidy found names or functions outside the scheme (.clang-tidy)" >&2
  exit 1
fi
python3 - internal cmd tools tests bench fuzz keychain-bridge <<'PY'
import pathlib, re, sys
# An acronym of up to three letters is written in capitals inside a name: UniqueFD, allowedUID.
acronyms = r"(?:Fd|Uid|Gid|Pid|Mtu|Dns|Ip|Ipv4|Ipv6|Id|Tcp|Udp|Url|Io)s?"
inside = re.compile(r"(?<=[a-z0-9])" + acronyms + r"(?=[A-Z0-9_]|$)")
leading = re.compile(r"^" + acronyms + r"(?=[A-Z0-9])")
# Comments, strings and character literals are text, not names.
text = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
name = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
bad = 0
for top in sys.argv[1:]:
    for path in sorted(pathlib.Path(top).rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".mm", ".c"} or not path.is_file():
            continue
        source = path.read_text(errors="replace")
        code = text.sub(lambda m: "\n" * m.group(0).count("\n"), source)
        for number, line in enumerate(code.splitlines(), 1):
            for word in set(name.findall(line)):
                if inside.search(word) or leading.search(word):
                    print(f"{path}:{number}: {word}: write an acronym of up to three letters in capitals", file=sys.stderr)
                    bad += 1
sys.exit(1 if bad else 0)
PY
echo "lint: names and function sizes follow .clang-tidy"
