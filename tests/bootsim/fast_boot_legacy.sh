#!/usr/bin/env bash
# machines/fast-boot-legacy.json: the first boot boots the legacy SATA disk through the CSM and
# records it; the second boots it directly from the fast path. A changed drive serial number
# sends the boot back to the ordinary flow unless the policy checks no drive (storage none), a
# changed BBS description unless the policy does not compare it; storage all connects every
# storage controller and stays fast. A changed serial is another disk to the ordinary flow too:
# its option (whose device name is the serial) is replaced by a new one, numbered after the
# options of its group, so the first UEFI option boots. The same with
# the firmware images when built.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
export BOOTSIM_IMAGE_CACHE="$(dirname "$work")/image_cache"
machine="$src/machines/fast-boot-legacy.json"
failed=0
fail() { echo "FAIL $*"; failed=$((failed+1)); }

variant() {  # variant OUT [storage MODE] [serial TEXT] [description TEXT]
  python3 - "$machine" "$@" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
out, args = sys.argv[2], sys.argv[3:]
for key, value in zip(args[::2], args[1::2]):
    if key == "storage":
        m["platform"]["fast_boot"]["storage"] = value
    elif key == "serial":
        next(d for d in m["disks"] if d["path"].endswith("Sata(0x1,0xFFFF,0x0)"))["disk_info"]["serial"] = value
    elif key == "check":
        m["platform"]["fast_boot"]["check_legacy_description"] = value == "on"
    elif key == "spares":  # entries nothing boots, one per priority at the top of the range
        for i, p in enumerate([0xFFFB, 0xFFFC, 0xFFFD, 0xFFFE, 0xFFFF]):
            m["platform"]["legacy_bios"]["bbs"].append({"index": 3 + i, "device_type": "cdrom", "bus": 0, "device": "0x17",
                "function": 0, "class": "0x01", "sub_class": "0x06", "boot_priority": p, "description": "Spare %d" % i})
    elif key == "description":
        next(e for e in m["platform"]["legacy_bios"]["bbs"] if e["index"] == 1)["description"] = value
json.dump(m, open(out, "w"))
PY
}

boots() {  # boots NAME MACHINE NVRAM EXPECT_FIRST EXPECT_LAST [OPTIONS...]: fast, normal or any-device
  local name="$1" desc="$2" nv="$3" first="$4" last="$5"; shift 5
  "$bootsim" run "$desc" --json --nvram "$nv" "$@" >"$work/$name.json" 2>"$work/$name.err" || {
    fail "$name: exit status $?"; cat "$work/$name.err"; return; }
  python3 - "$work/$name.json" "$first" "$last" <<'PY' || fail "$name"
import json, sys
doc = json.load(open(sys.argv[1]))
boots = doc["boots"] if "boots" in doc else [doc]
for b, want in ((boots[0], sys.argv[2]), (boots[-1], sys.argv[3])):
    assert b["outcome"]["kind"] == "handoff", b["outcome"]
    if want == "any-device":  # the ordinary flow, which may find another first device
        assert not b["fast_boot"]["took_fast_path"] and b["outcome"]["step"] == 84, b["outcome"]
        continue
    assert b["outcome"]["image"] == "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x1,0xFFFF,0x0)", b["outcome"]
    fb = b["fast_boot"]
    if want == "fast":
        assert fb["took_fast_path"] and b["outcome"]["step"] == 22, (fb, b["outcome"])
        assert not fb["policy"]["uefi_boot"] and fb["path"] == b["outcome"]["image"], fb
        assert {"value": 0xFB, "width": 2} in [{"value": p["value"], "width": p["width"]} for p in b["post_codes"]]
        assert fb["hooks"] == {"before_launch": 1, "at_handover": 1}, fb["hooks"]
    else:
        assert not fb["took_fast_path"] and b["outcome"]["step"] == 84, (fb, b["outcome"])
        assert not any(p["value"] == 0xFB for p in b["post_codes"]), b["post_codes"]
PY
}

form() {  # form TAG [--efi]
  local tag="$1"; shift
  boots "$tag-two" "$machine" "$work/$tag-nv" normal fast --boots 2 "$@"
  python3 - "$work/$tag-two.json" <<'PY' || fail "$tag-two records"
import json, sys
first = json.load(open(sys.argv[1]))["boots"][0]
created = {v["name"] for v in first["variables"] if v["action"] == "created"}
assert {"LastBoot", "FastBootOption", "FastBootHddSerial"} <= created, created
PY
  # Each change starts from the two boots' variables.
  variant "$work/$tag-serial.machine.json" serial WD-REPLACED0002
  cp -r "$work/$tag-nv" "$work/$tag-nv-serial"
  boots "$tag-serial" "$work/$tag-serial.machine.json" "$work/$tag-nv-serial" any-device any-device "$@"
  python3 - "$work/$tag-serial.json" <<'PY' || fail "$tag-serial options"
import json, sys
b = json.load(open(sys.argv[1]))
b = b["boots"][-1] if "boots" in b else b
changes = {v["name"]: v["action"] for v in b["variables"]}
assert changes.get("Boot0007") == "deleted", changes
options = b["boot_options"]["options"]
names = [o["decoded"]["description"] for o in options]
new = next(o["name"] for o in options if o["decoded"]["description"] == "Legacy SATA Disk")
assert changes.get(new) == "created", (new, changes)
assert names.index("Legacy SATA Disk") == names.index("SATA DVD-ROM") + 1, names
assert names[0] == "Windows Boot Manager" and b["outcome"]["option"] == options[0]["name"], (names, b["outcome"])
PY
  variant "$work/$tag-description.machine.json" description "Legacy SATA Disk (new)"
  cp -r "$work/$tag-nv" "$work/$tag-nv-description"
  boots "$tag-description" "$work/$tag-description.machine.json" "$work/$tag-nv-description" normal normal "$@"
  variant "$work/$tag-unchecked.machine.json" description "Legacy SATA Disk (new)" check off
  cp -r "$work/$tag-nv" "$work/$tag-nv-unchecked"
  boots "$tag-unchecked" "$work/$tag-unchecked.machine.json" "$work/$tag-nv-unchecked" fast fast "$@"

  # The legacy launch moves every other BBS entry one place down (0xFFFC and above to 0xFFFC,
  # 0xFFFF stays) and puts the disk first; the legacy boot event it registers clears the
  # "LastBootFailed" the policy armed.
  variant "$work/$tag-shift.machine.json" spares on
  boots "$tag-shift" "$work/$tag-shift.machine.json" "$work/$tag-nv-shift" normal fast --boots 2 "$@"
  python3 - "$work/$tag-shift.json" <<'PY' || fail "$tag-shift priorities"
import json, sys
first, second = json.load(open(sys.argv[1]))["boots"]
assert first["outcome"]["legacy"]["priorities"] == [2, 0, 1, 0xFFFB, 0xFFFC, 0xFFFD, 0xFFFE, 0xFFFF], first["outcome"]["legacy"]
assert second["outcome"]["legacy"]["priorities"] == [3, 0, 2, 0xFFFC, 0xFFFC, 0xFFFC, 0xFFFC, 0xFFFF], second["outcome"]["legacy"]
assert second["fast_boot"]["policy"]["record_usable"], second["fast_boot"]
failed = [v["data"] for v in second["variables"] if v["name"] == "LastBootFailed"]
assert failed == ["00000000"], failed
PY

  variant "$work/$tag-none.machine.json" storage none
  boots "$tag-none" "$work/$tag-none.machine.json" "$work/$tag-nv-none" normal fast --boots 2 "$@"
  python3 - "$work/$tag-none.json" <<'PY' || fail "$tag-none records"
import json, sys
first = json.load(open(sys.argv[1]))["boots"][0]
assert "FastBootHddSerial" not in {v["name"] for v in first["variables"]}, first["variables"]
PY
  variant "$work/$tag-none-serial.machine.json" storage none serial WD-REPLACED0002
  boots "$tag-none-serial" "$work/$tag-none-serial.machine.json" "$work/$tag-nv-none" fast fast "$@"
  variant "$work/$tag-all.machine.json" storage all
  boots "$tag-all" "$work/$tag-all.machine.json" "$work/$tag-nv-all" normal fast --boots 2 "$@"
}

form shared
release="${TEST_RELEASE_BOOTSIM:-$src/build/release/tools/bootsim/bootsim}"
firmware="${TEST_FIRMWARE_DIR:-$src/build/firmware}"
if [ -x "$release" ] && [ -f "$firmware/BootSelectDriver.efi" ] && [ -f "$firmware/ImageVerifyDriver.efi" ]; then
  bootsim="$release"
  export BOOTSIM_FIRMWARE_DIR="$firmware"
  form efi --efi
fi

[ $failed -eq 0 ] && echo "legacy fast boot: all checks passed"
exit $((failed > 0))
