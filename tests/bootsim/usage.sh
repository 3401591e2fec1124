#!/usr/bin/env bash
# Command-line behaviour: help for every subcommand, version, unknown options and input files that
# are no plain files refused with 2.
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
check "verify --help" 0 "$bootsim" verify --help
check "hash --help" 0 "$bootsim" hash --help
check "no subcommand" 2 "$bootsim"
check "unknown option" 2 "$bootsim" run --no-such-option
check "missing machine file" 2 "$bootsim" run /nonexistent/machine.json
check "boots out of range" 2 "$bootsim" run --boots 0
# Input files that are not plain files: refused with 2 and a message naming the file (a directory
# once aborted the process; an endless device was read until memory ran out).
work="$3"; rm -rf "$work"; mkdir -p "$work/dir"
check_input() {  # description, expected message, command...
  local what="$1" text="$2"; shift 2
  local out rc
  out=$(timeout 60 "$@" 2>&1); rc=$?
  if [ $rc -ne 2 ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $what: exit status $rc, expected 2 and \"$text\" in: $out"; failed=$((failed+1))
  fi
}
check_input "hash of a directory" "$work/dir: is a directory" "$bootsim" hash "$work/dir"
check_input "verify of a directory" "$work/dir: is a directory" "$bootsim" verify "$work/dir"
check_input "database that is a directory" "$work/dir: is a directory" "$bootsim" verify "$1" --db "$work/dir"
check_input "hash of an endless device" "/dev/zero: larger than 256 MiB" "$bootsim" hash /dev/zero
check_input "raw variable from an endless device" "/dev/zero: larger than 256 MiB" "$bootsim" show --name BootOrder /dev/zero
check_input "machine from an endless device" "/dev/zero: larger than 256 MiB" "$bootsim" run /dev/zero
# Drivers that are not where they are looked for: named, with the variable that moves them.
check_input "firmware images missing" "$work/dir/ImageVerifyDriver.efi (build it with: make firmware, or set BOOTSIM_FIRMWARE_DIR)" \
  env BOOTSIM_FIRMWARE_DIR="$work/dir" "$bootsim" run --efi
check_input "firmware image missing for verify" "$work/dir/ImageVerifyDriver.efi (build it with: make firmware, or set BOOTSIM_FIRMWARE_DIR)" \
  env BOOTSIM_FIRMWARE_DIR="$work/dir" "$bootsim" verify --efi "$1"
check_input "shared objects missing" "$work/dir/ImageVerifyDriver.so (build it with: make release, or set BOOTSIM_DRIVER_DIR)" \
  env BOOTSIM_DRIVER_DIR="$work/dir" "$bootsim" run
# A description read from a pipe (process substitution) is read like a file.
"$bootsim" run <(cat "$2/machines/default.json") --json >/dev/null 2>&1; rc=$?
case $rc in 0|1|3) ;; *) echo "FAIL description from a pipe: exit status $rc"; failed=$((failed+1));; esac
"$bootsim" --version | grep -qE '^[0-9]+\.[0-9]+\.[0-9]+' || { echo "FAIL version text"; failed=$((failed+1)); }
echo "usage checks: $failed failed"
[ $failed -eq 0 ]
