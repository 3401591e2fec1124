#!/usr/bin/env bash
# Every message of bootsim starts with "bootsim:", says why a file could not be read (the errno
# text), and an unknown top-level field of a machine description lists the known ones.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
passed=0; failed=0
# check NAME EXPECTED_EXIT EXPECTED_TEXT -- command...: every line on stderr starts with "bootsim: "
# (the sanitizers' own notes aside) and one holds the text.
check() {
  local name="$1" want="$2" text="$3"; shift 4
  "$@" >/dev/null 2>"$work/err"; local rc=$?
  local lines; lines=$(grep -v '^==' "$work/err")
  if [ "$rc" -ne "$want" ]; then
    echo "FAIL $name: exit status $rc, expected $want"; failed=$((failed+1)); return
  fi
  if [ -z "$lines" ] || grep -qv '^bootsim: ' <<<"$lines"; then
    echo "FAIL $name: a message without \"bootsim: \":"; sed 's/^/  /' <<<"$lines"; failed=$((failed+1)); return
  fi
  if ! grep -qF -- "$text" <<<"$lines"; then
    echo "FAIL $name: no \"$text\" in:"; sed 's/^/  /' <<<"$lines"; failed=$((failed+1)); return
  fi
  passed=$((passed+1))
}

check "no subcommand" 2 "bootsim: A subcommand is required (see bootsim --help)" -- "$bootsim"
check "unknown subcommand" 2 "(see bootsim --help)" -- "$bootsim" boot
check "unknown option" 2 "(see bootsim run --help)" -- "$bootsim" run --no-such-option
check "missing argument" 2 "IMAGE is required (see bootsim verify --help)" -- "$bootsim" verify
check "value out of range" 2 "(see bootsim verify --help)" -- "$bootsim" verify x --secure-boot 7
check "missing machine file" 2 "/nonexistent/machine.json: cannot read (No such file or directory)" -- \
  "$bootsim" run /nonexistent/machine.json
printf '{}' >"$work/secret.json"; chmod 000 "$work/secret.json"
if [ "$(id -u)" -ne 0 ]; then
  check "unreadable machine file" 2 "secret.json: cannot read (Permission denied)" -- "$bootsim" run "$work/secret.json"
fi
check "missing disk image" 2 'no-such-disk.img" (No such file or directory)' -- \
  "$bootsim" run "$src/tests/machines/malformed/disk_image_missing.json"
check "missing variable file" 2 "(No such file or directory)" -- \
  "$bootsim" run "$src/tests/machines/malformed/missing_file.json"
check "missing database file" 2 "none.esl: cannot read (No such file or directory)" -- \
  "$bootsim" verify "$src/machines/default.json" --db "$work/none.esl"
check "missing variable for show" 2 "$work/none" -- "$bootsim" show "$work/none"
check "unwritable SMBIOS dump" 2 "dump.bin (No such file or directory)" -- \
  "$bootsim" run "$src/machines/setup-policies.json" --smbios-dump "$work/no/such/dir/dump.bin"

# An unknown top-level field: the nearest known name offered and every known field listed.
printf '{"name": "typo", "variabels": []}' >"$work/typo.json"
check "unknown field offers the nearest" 2 '$.variabels: unknown field (did you mean "variables"?)' -- \
  "$bootsim" run "$work/typo.json"
known=$(grep -v '^==' "$work/err" | sed -n 's/.*the known fields are //p')
for field in name variables disks pci platform faults; do
  if grep -qw -- "$field" <<<"$known"; then passed=$((passed+1)); else
    echo "FAIL the known fields do not list $field: $known"; failed=$((failed+1)); fi
done
printf '{"zzzzzzzz": 1}' >"$work/far.json"
check "a name far from every field: no guess" 2 '$.zzzzzzzz: unknown field; the known fields are ' -- \
  "$bootsim" run "$work/far.json"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
