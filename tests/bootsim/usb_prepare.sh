#!/usr/bin/env bash
# machines/usb-prepare.json: step 13 prepares the root-bus xHCI and EHCI controllers for the USB
# stack (the xHCI range below 4 GiB, mapped through the IOMMU, legacy ownership and SMI enables
# cleared), raises the USB SMI with its request, and the xHCI driver then runs at once on the
# reserved range and makes the keyboard; the same with the firmware images. With xHCI
# preparation off, the driver waits its second for the BIOS to let go.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
export BOOTSIM_IMAGE_CACHE="$(dirname "$work")/image_cache"
failed=0
fail() { echo "FAIL $*"; failed=$((failed+1)); }

check() {  # $1: report, $2: form
python3 - "$1" "$2" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
p = doc["usb_preparation"]
assert p is not None, "no usb_preparation"
assert [x["path"] for x in p["xhci"]] == ["PciRoot(0x0)/Pci(0x14,0x0)"], p["xhci"]
assert [e["path"] for e in p["ehci"]] == ["PciRoot(0x0)/Pci(0x1A,0x0)"], p["ehci"]
x = p["xhci"][0]
assert x["pages"] == 572 and x["base"] != 0 and x["base"] + x["pages"] * 4096 <= 1 << 32, x
assert x["mapped"] and x["device_address"] != x["base"], x
assert x["legacy"]["capability"] & 0x01010000 == 0 and x["legacy"]["control_status"] & 0xE011 == 0, x["legacy"]
assert x["usb3x_protocols"] == 1 and x["debug_offset"] != 0, x
assert p["ehci"][0]["buffer"] != 0 and p["done_virtual_us"] is not None, p
smis = [s for s in doc["smis"] if s["handler"] == "usb"]
assert len(smis) == 1 and smis[0]["command"] == 0x43 and smis[0]["data"] == 1 and smis[0]["step"] == 13, doc["smis"]
assert smis[0]["took"]["request"] == "36000002" + "0" * 54, smis[0]
drivers = {d["path"]: d for d in p["xhci_drivers"]}
root = drivers["PciRoot(0x0)/Pci(0x14,0x0)"]
assert root["running"] and root["reserved_memory"] and root["handoff_wait_us"] == 0, root
assert root["devices"] >= 1 and root["dcbaap"] == x["device_address"], root
PY
}

"$bootsim" run "$src/machines/usb-prepare.json" --json >"$work/native.json" 2>"$work/native.err"
[ $? -eq 0 ] || { fail "native: exit status"; tail -3 "$work/native.err"; }
check "$work/native.json" native || fail "native report"

# The firmware images run in the release (unsanitized) bootsim, when it and the images are built.
release="${TEST_RELEASE_BOOTSIM:-$src/build/release/tools/bootsim/bootsim}"
firmware="${TEST_FIRMWARE_DIR:-$src/build/firmware}"
if [ -x "$release" ] && [ -f "$firmware/BootSelectDriver.efi" ]; then
  BOOTSIM_FIRMWARE_DIR="$firmware" "$release" run "$src/machines/usb-prepare.json" --json --efi >"$work/efi.json" \
    2>"$work/efi.err"
  rc=$?
  if [ $rc -eq 0 ]; then
    check "$work/efi.json" efi || fail "efi report"
  else
    fail "efi: exit status $rc"; tail -3 "$work/efi.err"
  fi
else
  echo "firmware images not checked: needs build/release and build/firmware"
fi

python3 - "$src/machines/usb-prepare.json" "$work/no-xhci.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
m["platform"]["usb_stack"]["xhci"] = False
json.dump(m, open(sys.argv[2], "w"))
PY
"$bootsim" run "$work/no-xhci.json" --json >"$work/no-xhci.out" 2>"$work/no-xhci.err" || fail "no-xhci: exit status"
python3 - "$work/no-xhci.out" <<'PY' || fail "no-xhci report"
import json, sys
doc = json.load(open(sys.argv[1]))
p = doc["usb_preparation"]
assert p["xhci"] == [], p["xhci"]
root = {d["path"]: d for d in p["xhci_drivers"]}["PciRoot(0x0)/Pci(0x14,0x0)"]
assert root["handoff_timed_out"] and root["handoff_wait_us"] >= 1000000, root
assert root["running"] and not root["reserved_memory"], root
PY

"$bootsim" run "$src/machines/usb-prepare.json" >"$work/text.out" 2>&1 || fail "text: exit status"
grep -q "usb preparation (1 xHCI, 1 EHCI)" "$work/text.out" || fail "text: no usb preparation lines"
grep -q "step 13: command 0x43 data 0x1 -> usb" "$work/text.out" || fail "text: no smi line"

echo "$((failed == 0 ? 1 : 0)) passed, $failed failed"
[ $failed -eq 0 ]
