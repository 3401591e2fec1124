#!/usr/bin/env bash
# Command-line behaviour: help for every subcommand, version, unknown options refused with 2.
set -u
bootsim="$1"
failed=0
check() {  # description, expected status, command...
  local what="$1" want="$2"; shift 2
  "$@" >/dev/null 2>&1; local rc=$?
  if [ $rc -ne "$want" ]; then echo "FAIL $what: exit status $rc, expected $want"; failed=$((failed+1)); fi
}
check "--help" 0 "$bootsim" --help
check "--version" 0 "$bootsim" --version
check "run --help" 0 "$bootsim" run --help
check "show --help" 0 "$bootsim" show --help
check "no subcommand" 2 "$bootsim"
check "unknown option" 2 "$bootsim" run --no-such-option
check "missing machine file" 2 "$bootsim" run /nonexistent/machine.json
check "boots out of range" 2 "$bootsim" run --boots 0
"$bootsim" --version | grep -qE '^[0-9]+\.[0-9]+\.[0-9]+' || { echo "FAIL version text"; failed=$((failed+1)); }
echo "usage checks: $failed failed"
[ $failed -eq 0 ]
