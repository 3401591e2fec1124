#!/usr/bin/env bash
# Legacy boot through the CSM on machines/legacy-desktop.json, with both driver forms: two boots
# hand off to the legacy SATA disk (its sector-0 digest in outcome.legacy); a disk without boot
# signature fails with EFI_DEVICE_ERROR and the UEFI loader boots next; a disk made with sfdisk
# and syslinux's mbr.bin gives the digest dd and sha256sum give; a mkfs.fat superfloppy boots as
# a USB floppy; and the network card's option ROM under the network ROM policies 1, 0 and 3 (with
# the external ROM class policy refusing its UEFI driver).
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
export BOOTSIM_IMAGE_CACHE="$(dirname "$work")/image_cache"
mbr=/usr/lib/syslinux/mbr/mbr.bin
for tool in sfdisk mkfs.fat sha256sum; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done
[ -f "$mbr" ] || { echo "SKIP: no $mbr (syslinux-common)"; exit 77; }
failed=0
fail() { echo "FAIL $*"; failed=$((failed+1)); }
machine="$src/machines/legacy-desktop.json"

# The raw disks, made once: a legacy disk as a user makes one, and a USB floppy.
truncate -s 16M "$work/legacy.img"
printf 'label: dos\n,,L,*\n' | sfdisk -q "$work/legacy.img" >/dev/null || fail "sfdisk"
dd if="$mbr" of="$work/legacy.img" bs=440 count=1 conv=notrunc status=none
legacy_digest=$(dd if="$work/legacy.img" bs=512 count=1 status=none | sha256sum | cut -d' ' -f1)
truncate -s 1440K "$work/floppy.img"
mkfs.fat -n FLOPPY "$work/floppy.img" >/dev/null || fail "mkfs.fat"
floppy_digest=$(dd if="$work/floppy.img" bs=512 count=1 status=none | sha256sum | cut -d' ' -f1)

# variant NAME PYTHON-STATEMENTS: machines/legacy-desktop.json changed by the statements (m is
# the description, sata the legacy disk, setup the Setup bytes), written to $work/NAME.json.
variant() {
  python3 - "$machine" "$work/$1.json" "$work" "$2" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
work = sys.argv[3]
sata = next(d for d in m["disks"] if "Sata(0x1" in d["path"])
setup = next(v for v in m["variables"] if v["name"] == "Setup")["set"]
exec(sys.argv[4])
json.dump(m, open(sys.argv[2], "w"))
PY
}

run() {  # run TAG DESCRIPTION ARGS...: the JSON report in $work/TAG.out, exit status 0 wanted
  local tag="$1" desc="$2"; shift 2
  "$bootsim" run "$desc" --json "$@" >"$work/$tag.out" 2>"$work/$tag.err"
  local rc=$?
  [ $rc -eq 0 ] || { fail "$tag: exit status $rc"; tail -5 "$work/$tag.err"; return 1; }
}

check() {  # check TAG PYTHON: the assertions, with doc (the report) and boots (its boots)
  python3 - "$work/$1.out" "$legacy_digest" "$floppy_digest" "$2" <<'PY' || fail "$1"
import json, sys
doc = json.load(open(sys.argv[1]))
legacy_digest, floppy_digest = sys.argv[2], sys.argv[3]
boots = doc["boots"] if "boots" in doc else [doc]
def rom(b):
    roms = [r for r in b["option_roms"] if r["function"] == "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)"]
    assert len(roms) == 1, b["option_roms"]
    return roms[0]
def pxe_options(b):
    return [o for o in b["boot_options"]["options"] if o["decoded"] and
            o["decoded"]["device_paths"][0].startswith("BBS(0x80")]
exec(sys.argv[4])
PY
}

form() {  # form TAG [--efi]
  local tag="$1"; shift

  # Two boots: the legacy disk both times, its sector 0 the same; the PXE agent's ROM shadowed
  # (network ROM policy 1), its UEFI driver refused, a legacy option for it.
  run "$tag-two" "$machine" --boots 2 --nvram "$work/$tag-nv" "$@" && check "$tag-two" '
for b in boots:
    o = b["outcome"]
    assert o["kind"] == "handoff" and o["legacy"] is not None, o
    l = o["legacy"]
    assert l["bbs_index"] == 0 and l["device_type"] == "hard-disk", l
    assert l["device"] == "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x1,0xFFFF,0x0)", l
    assert len(l["boot_sector_sha256"]) == 64 and l["priorities"][0] == 0, l
    assert [(a["kind"], a["result"]) for a in b["boot_attempts"]] == [("legacy", "handoff")], b["boot_attempts"]
    r = rom(b)
    assert [d["allowed"] for d in r["uefi_drivers"]] == [False], r
    assert r["legacy"]["policy"] == "EFI_SUCCESS" and r["legacy"]["shadowed"], r
    assert [e["device_type"] for e in r["legacy"]["bbs_entries"]] == ["bev"], r
    assert r["legacy"]["bbs_entries"][0]["description"] == "PXE Boot Agent v2.1", r
    assert len(pxe_options(b)) == 1, b["boot_options"]
assert boots[0]["outcome"]["legacy"]["boot_sector_sha256"] == boots[1]["outcome"]["legacy"]["boot_sector_sha256"]
assert boots[0]["outcome"]["option"] == boots[1]["outcome"]["option"]
'

  # Without a boot signature the legacy boot fails; the PXE agent finds no server; the first UEFI
  # option boots.
  run "$tag-unsigned" "$work/unsigned.json" "$@" && check "$tag-unsigned" '
b = boots[0]
attempts = [(a["kind"], a["result"]) for a in b["boot_attempts"]]
assert attempts[0] == ("legacy", "EFI_DEVICE_ERROR"), attempts
assert attempts[-1] == ("uefi", "handoff"), attempts
assert b["outcome"]["legacy"] is None and b["outcome"]["image"].endswith("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), b["outcome"]
'

  # A disk made with sfdisk and mbr.bin: the digest of what dd reads from it.
  run "$tag-sfdisk" "$work/sfdisk.json" "$@" && check "$tag-sfdisk" '
l = boots[0]["outcome"]["legacy"]
assert l is not None and l["boot_sector_sha256"] == legacy_digest, (l, legacy_digest)
'

  # A USB floppy (a mkfs.fat superfloppy) on a machine without other disks: its UEFI option finds
  # no loader, its legacy option boots.
  run "$tag-floppy" "$work/floppy.json" "$@" && check "$tag-floppy" '
l = boots[0]["outcome"]["legacy"]
assert l is not None and l["device_type"] == "floppy" and l["boot_sector_sha256"] == floppy_digest, l
'

  # Network ROM policy 0: neither the UEFI driver nor the legacy ROM; no PXE option.
  run "$tag-net0" "$work/net0.json" "$@" && check "$tag-net0" '
b = boots[0]
r = rom(b)
assert [d["allowed"] for d in r["uefi_drivers"]] == [False], r
assert r["legacy"]["policy"] == "EFI_UNSUPPORTED" and not r["legacy"]["shadowed"], r
assert r["legacy"]["bbs_entries"] == [] and pxe_options(b) == [], (r, b["boot_options"])
'

  # Network ROM policy 3 (both): the legacy ROM is shadowed and the UEFI driver may run; a card's
  # driver is deferred until End of DXE and then loaded from its path and started. With the
  # external ROM class policy at 1 the image verification driver refuses it then.
  run "$tag-net3" "$work/net3.json" "$@" && check "$tag-net3" '
r = rom(boots[0])
drivers = [(d["allowed"], d["load"], d["released_load"], d["released_start"]) for d in r["uefi_drivers"]]
assert drivers == [(True, "EFI_ACCESS_DENIED", "EFI_SUCCESS", "EFI_SUCCESS")], r
assert r["legacy"]["shadowed"], r
'
  run "$tag-net3-external" "$work/net3-external.json" "$@" && check "$tag-net3-external" '
b = boots[0]
r = rom(b)
drivers = [(d["allowed"], d["load"], d["released_load"], d["released_start"]) for d in r["uefi_drivers"]]
assert drivers == [(True, "EFI_ACCESS_DENIED", "EFI_SECURITY_VIOLATION", None)], r
assert r["legacy"]["shadowed"] and len(pxe_options(b)) == 1, r
calls = [(c["service"], c["member"], c["arguments"]) for c in b["platform_calls"]]
assert ("load_policy_settings", "SetClassPolicy", "external_rom, 1") in calls, calls
'
}

variant unsigned 'sata["mbr"]["boot_signature"] = False'
variant sfdisk '
for k in ("mbr", "size"):
    sata.pop(k)
sata["image"] = work + "/legacy.img"'
variant floppy '
m["disks"] = []
m["disks"].append({"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x4,0x0)", "removable": True, "image": work + "/floppy.img"})
m["platform"]["legacy_bios"]["bbs"] = [{"index": 0, "device_type": "floppy", "device": "0x14", "class": "0x0C",
    "sub_class": "0x03", "boot_priority": 0, "description": "USB Floppy",
    "device_path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x4,0x0)"}]'
variant net0 'setup["0xD85"] = 0'
variant net3 'setup["0xD85"] = 3'
variant net3-external '
setup["0xD85"] = 3
m["platform"]["load_policy_settings"] = {"external_rom": 1}'

form shared
# The firmware images run in the release (unsanitized) build of bootsim.
release="${TEST_RELEASE_BOOTSIM:-$src/build/release/tools/bootsim/bootsim}"
firmware="${TEST_FIRMWARE_DIR:-$src/build/firmware}"
if [ -x "$release" ] && [ -f "$firmware/BootSelectDriver.efi" ] && [ -f "$firmware/ImageVerifyDriver.efi" ]; then
  bootsim="$release"
  export BOOTSIM_FIRMWARE_DIR="$firmware"
  form efi --efi
fi

[ $failed -eq 0 ] && echo "legacy boot: all checks passed"
exit $((failed > 0))
