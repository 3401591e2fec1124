#!/usr/bin/env bash
# Every example machine of tests/machines boots: bootsim exits 0, 1 or 3, its JSON report parses
# and names the machine, its outcome agrees with the exit status, and a second boot on the same
# variable directory works too and loads every variable file the first wrote. A machine whose
# disks are a raw image file (made here with mkfs.fat) boots as well.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
# Built disk images are kept beside the work directory, so reruns skip sgdisk's delays.
export BOOTSIM_IMAGE_CACHE="$(dirname "$work")/image_cache"
passed=0; failed=0

boot() {  # boot NAME DESCRIPTION NVRAM
  local name="$1" desc="$2" nvram="$3" rc
  "$bootsim" run "$desc" --json --nvram "$nvram" >"$work/$name.json" 2>"$work/$name.err"
  rc=$?
  case $rc in
    0|1|3) ;;
    *) echo "FAIL $name: exit status $rc"; cat "$work/$name.err"; return 1;;
  esac
  python3 - "$work/$name.json" "$rc" "$desc" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
rc = int(sys.argv[2])
want = json.load(open(sys.argv[3])).get("name")
kind = doc["outcome"]["kind"]
expected = {"handoff": 0, "reset": 3, "halt": 3}.get(kind, 1)
assert expected == rc, "outcome %s with exit status %d" % (kind, rc)
assert doc["machine"] == want, "report names %r, the description %r" % (doc["machine"], want)
# The second boot reads what the first wrote, the description's own variables included.
assert not doc["variable_files_refused"], doc["variable_files_refused"]
PY
}

for desc in "$src"/tests/machines/*.json; do
  name=$(basename "$desc" .json)
  if boot "$name" "$desc" "$work/$name-nvram" && boot "$name-again" "$desc" "$work/$name-nvram"; then
    passed=$((passed+1))
  else
    echo "FAIL $name"; failed=$((failed+1))
  fi
done

# A disk from a raw image file: a superfloppy with the removable-media loader.
raw="$work/raw"
mkdir -p "$raw"
if mkfs.fat -C -n RAWDISK "$raw/stick.img" 8192 >/dev/null 2>&1 || /usr/sbin/mkfs.fat -C -n RAWDISK "$raw/stick.img" 8192 >/dev/null 2>&1; then
  cat >"$raw/raw_image.json" <<'EOF'
{
  "name": "raw-image",
  "disks": [
    {"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x4,0x0)", "removable": true, "image": "stick.img"},
    {"path": "PciRoot(0x0)/Pci(0x1D,0x0)/Pci(0x0,0x0)/NVMe(0x1,00-00-00-00-00-00-00-01)", "image": "stick.img", "read_only": true}
  ]
}
EOF
  if boot raw-image "$raw/raw_image.json" "$work/raw-nvram"; then passed=$((passed+1)); else echo "FAIL raw-image"; failed=$((failed+1)); fi
else
  echo "FAIL raw-image: mkfs.fat could not make the image"; failed=$((failed+1))
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
