#!/usr/bin/env bash
# machines/legacy-usb-network.json on an empty store: the malformed Boot0002 and the firmware
# option of the stick that left port 2 (Boot0001: its port now holds the other stick) are
# deleted; the stored OS-written option and the legacy group keep their bytes, and every other
# Boot#### change is a new device option. The boot order lists the ESP option and the group,
# whose members bind the SATA drive and the floppy (the legacy order's hard disk group holds BBS
# entries 0 and 1). With the firmware images (release bootsim) the report is the same but for
# code addresses.
set -u
bootsim="$1"; src="$2"; work="$3"
machine="$src/machines/legacy-usb-network.json"
rm -rf "$work"; mkdir -p "$work/so" "$work/efi"
check() {  # check REPORT
  python3 - "$1" "$machine" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
stored = {v["name"]: v for v in json.load(open(sys.argv[2]))["variables"]}
options = [v for v in doc["variables"] if v["name"].startswith("Boot") and len(v["name"]) == 8 and v["name"] != "BootNext"]
deleted = sorted(v["name"] for v in options if v["action"] == "deleted")
assert deleted == ["Boot0001", "Boot0002"], deleted
for v in options:
    if v["action"] != "deleted":
        assert v["action"] == "created" and v["name"] not in stored, "%s %s" % (v["action"], v["name"])
order = doc["boot_options"]["boot_order"]["options"]
assert "0000" in order and "0003" in order, order
names = {o["name"]: o["decoded"] for o in doc["boot_options"]["options"]}
assert names["Boot0000"]["description"] == "debian", names["Boot0000"]
group = names["Boot0003"]
assert group["firmware_tag"] == "group", group
assert [m["description"] for m in group["members"]] == ["SATA: Legacy Disk", "Floppy Drive"], group["members"]
legacy = doc["boot_options"]["legacy_dev_order"]["groups"]
disks = [g for g in legacy if g["type_name"] == "hard-disk"]
assert [e["bbs_index"] for e in disks[0]["entries"]] == [0, 1], legacy
# The new options of the two sticks carry their serial numbers as device names.
sticks = sorted(d["device_paths"][-1] for d in names.values() if "USB(0x3,0x0)" in d["device_paths"][0])
assert sticks == ["VenHw(2D6447EF-3BC9-41A0-AC19-4D51D01B4CE6,41004100300031000000)",
                  "VenHw(2D6447EF-3BC9-41A0-AC19-4D51D01B4CE6,42004200300032000000)"], sticks
PY
}
"$bootsim" run "$machine" --json --nvram "$work/so" >"$work/so.json" 2>"$work/so.err"
rc=$?
if [ $rc -ne 0 ]; then echo "FAIL: exit status $rc"; cat "$work/so.err"; exit 1; fi
check "$work/so.json" || { echo "FAIL: the shared objects' report"; exit 1; }

release="${TEST_RELEASE_BOOTSIM:-$src/build/release/tools/bootsim/bootsim}"
firmware="${TEST_FIRMWARE_DIR:-$src/build/firmware}"
if [ ! -x "$release" ] || [ ! -f "$firmware/BootSelectDriver.efi" ] || [ ! -f "$firmware/ImageVerifyDriver.efi" ]; then
  echo "skipped: the --efi comparison needs build/release and build/firmware"
  exit 77
fi
BOOTSIM_FIRMWARE_DIR="$firmware" "$release" run "$machine" --json >"$work/so-release.json" 2>/dev/null
BOOTSIM_FIRMWARE_DIR="$firmware" "$release" run "$machine" --efi --json >"$work/efi.json" 2>"$work/efi.err"
rc=$?
if [ $rc -ne 0 ]; then echo "FAIL --efi: exit status $rc"; cat "$work/efi.err"; exit 1; fi
check "$work/efi.json" || { echo "FAIL: the firmware images' report"; exit 1; }
python3 - "$work/so-release.json" "$work/efi.json" <<'PY'
import json, sys
def normal(doc):
    if isinstance(doc, dict):
        return {k: normal(v) for k, v in doc.items() if k not in ("drivers", "caller")}
    if isinstance(doc, list):
        return [normal(v) for v in doc]
    return doc
a, b = (normal(json.load(open(p))) for p in sys.argv[1:3])
for key in a:
    assert a.get(key) == b.get(key), "reports differ in %s" % key
PY
