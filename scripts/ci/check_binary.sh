#!/usr/bin/env bash
# Checks the hardening of a built hid_helper: PIE, full RELRO, a non-executable
# stack, stack protector, _FORTIFY_SOURCE in its compile commands, and that it
# loads no shared object but the C library.
# Usage: check_binary.sh <build dir>
set -euo pipefail
build=${1:?usage: check_binary.sh <build dir>}
binary=$build/bin/hid_helper
fail() { echo "binary check failed: $*" >&2; exit 1; }
[[ -x $binary ]] || fail "$binary is missing"

# Read each table once: grep -q on a pipe would cut readelf off mid-write.
header=$(readelf -hW "$binary")
dynamic=$(readelf -dW "$binary")
segments=$(readelf -lW "$binary")
symbols=$(readelf --dyn-syms -W "$binary")

grep -q 'Type:.*DYN' <<<"$header" || fail "not a position-independent executable"
grep -q 'FLAGS_1).*PIE' <<<"$dynamic" || fail "no PIE flag"
grep -q 'GNU_RELRO' <<<"$segments" || fail "no RELRO segment"
grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "RELRO is partial (no BIND_NOW)"
stack=$(awk '$1 == "GNU_STACK" {print $7}' <<<"$segments")
[[ $stack == RW ]] || fail "stack segment flags are '$stack', not RW"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector"

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | sort | tr '\n' ' ')
for library in $needed; do
  case $library in
    libc.so.6|ld-linux-x86-64.so.2) ;;
    *) fail "links $library; only the C library is allowed" ;;
  esac
done

# _FORTIFY_SOURCE leaves no trace in a binary whose checks were all resolved at
# compile time, so check that every source of the helper was compiled with it.
commands=$build/compile_commands.json
[[ -f $commands ]] || fail "$commands is missing"
python3 - "$commands" <<'PY'
import json, sys
entries = json.load(open(sys.argv[1]))
helper = [e for e in entries if "/foundation/" in e["file"] and "/tests/" not in e["file"]]
if not helper:
    sys.exit("binary check failed: no helper sources in the compile commands")
for e in helper:
    command = e.get("command") or " ".join(e["arguments"])
    for flag in ("-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-O2"):
        if flag not in command:
            sys.exit(f"binary check failed: {e['file']} built without {flag}")
PY
echo "binary checks passed: PIE, full RELRO, non-executable stack, stack protector, _FORTIFY_SOURCE, links only: $needed"
