#!/usr/bin/env bash
# machines/os-driver-option.json: a Driver0000 as efibootmgr -r writes it (the hard drive node of
# the system partition, then the file) is loaded and started by the driver option pass: the path
# as it stands is not found, the partition's full path loads; the boot then goes on to the hand-off.
# The same with the firmware images when they are built.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
export BOOTSIM_IMAGE_CACHE="$(dirname "$work")/image_cache"
failed=0

check() {  # check NAME [bootsim options]
  local name="$1"; shift
  "$bootsim" run "$src/machines/os-driver-option.json" --json "$@" >"$work/$name.json" 2>"$work/$name.err"
  local rc=$?
  [ $rc -eq 0 ] || { echo "FAIL $name: exit status $rc"; cat "$work/$name.err"; failed=$((failed+1)); return; }
  python3 - "$work/$name.json" <<'PY' || { echo "FAIL $name"; failed=$((failed+1)); }
import json, sys
doc = json.load(open(sys.argv[1]))
short = "HD(1,GPT,c3f1a8b2-47d5-4e6c-9b0a-1d2e3f4a5b6c,0x800,0x82000)/\\EFI\\drivers\\storagefilter.efi"
full = "PciRoot(0x0)/Pci(0x1D,0x0)/Pci(0x0,0x0)/NVMe(0x1,11-2A-B0-71-5B-38-25-00)/" + short
driver = [(i["path"], i["load"], i["start"]) for i in doc["option_images"] if i["option"] == "Driver0000"]
assert driver == [(short, "EFI_NOT_FOUND", None), (full, "EFI_SUCCESS", "EFI_SUCCESS")], driver
assert doc["outcome"]["kind"] == "handoff", doc["outcome"]
assert doc["outcome"]["image"].endswith("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), doc["outcome"]
PY
}

check shared
# The firmware images run in the release (unsanitized) build of bootsim.
release="${TEST_RELEASE_BOOTSIM:-$src/build/release/tools/bootsim/bootsim}"
firmware="${TEST_FIRMWARE_DIR:-$src/build/firmware}"
if [ -x "$release" ] && [ -f "$firmware/BootSelectDriver.efi" ] && [ -f "$firmware/ImageVerifyDriver.efi" ]; then
  bootsim="$release"
  export BOOTSIM_FIRMWARE_DIR="$firmware"
  check efi --efi
fi
[ $failed -eq 0 ] || exit 1
echo "os-driver-option: passed"
