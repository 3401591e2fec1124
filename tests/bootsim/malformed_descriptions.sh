#!/usr/bin/env bash
# Every malformed machine description is refused with exit status 2, a message naming the file
# and the JSON path of the fault, and nothing written to the variable directory.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
passed=0; failed=0
# Inputs too large to keep in the tree, made here: a number of a million digits, and nesting a
# hundred thousand levels deep (refused at the limit, in memory linear in the input).
gen="$work/generated"; mkdir -p "$gen"
python3 - "$gen" <<'PY'
import sys
d = sys.argv[1]
open(d + "/number_million_digits.json", "w").write('{"name": "digits", "boot_mode": ' + "9" * 1000000 + "}\n")
open(d + "/number_million_digits.expect", "w").write("$.boot_mode: a number out of range\n")
depth = 100000
open(d + "/nested_100000_levels.json", "w").write('{"name": "deep", "platform": ' + "[" * depth + "]" * depth + "}\n")
open(d + "/nested_100000_levels.expect", "w").write("$.platform" + "[0]" * 255 + ": nested deeper than 256 levels\n")
PY
# A FIFO as a disk image: refused at once like any file that is not a regular one, never waited on.
mkfifo "$gen/fifo.img"
printf '{"disks": [{"path": "Pci(0x1,0x0)", "image": "fifo.img"}]}\n' >"$gen/disk_image_fifo.json"
printf '%s\n' "\$.disks[0].image: \"$gen/fifo.img\" is not a regular file" >"$gen/disk_image_fifo.expect"
for desc in "$src"/tests/machines/malformed/*.json "$gen"/*.json; do
  name=$(basename "$desc" .json)
  expect=$(cat "${desc%.json}.expect")
  nvram="$work/$name-nvram"
  mkdir -p "$nvram"
  out=$(timeout 60 "$bootsim" run "$desc" --nvram "$nvram" 2>&1); rc=$?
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
