#!/usr/bin/env bash
# Every malformed machine description is refused with exit status 2, a message naming the file
# and the JSON path of the fault, and nothing written to the variable directory.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
passed=0; failed=0
for desc in "$src"/tests/machines/malformed/*.json; do
  name=$(basename "$desc" .json)
  expect=$(cat "${desc%.json}.expect")
  nvram="$work/$name-nvram"
  mkdir -p "$nvram"
  out=$("$bootsim" run "$desc" --nvram "$nvram" 2>&1); rc=$?
  if [ $rc -ne 2 ]; then
    echo "FAIL $name: exit status $rc, expected 2"; failed=$((failed+1)); continue
  fi
  if ! grep -qF -- "$desc: $expect" <<<"$out"; then
    echo "FAIL $name: message does not name the file and field"; echo "  expected: $desc: $expect"; echo "  got: $out"
    failed=$((failed+1)); continue
  fi
  if [ -n "$(ls -A "$nvram")" ]; then
    echo "FAIL $name: the variable directory was written"; failed=$((failed+1)); continue
  fi
  passed=$((passed+1))
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
