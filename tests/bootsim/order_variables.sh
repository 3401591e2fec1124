#!/usr/bin/env bash
# The order variables of boot option maintenance: bootsim show decodes the legacy device order
# variables as groups, "DefaultBootOrder", "NewOptionPolicy" and the absent-device marker of a
# load option, naming malformed data with its offset; bootsim run lists the boot options as the
# boot left them and decodes every variable it changed; a second boot of the built-in machine
# changes no non-volatile variable the first one wrote.
set -u
bootsim="$(realpath "$1")"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"; cd "$work" || exit 1
failed=0
fail() { echo "FAIL $*"; failed=$((failed+1)); }
lo=a56074db-65fe-45f7-bd21-2d2bdd8e9652
g=8be4df61-93ca-11d2-aa0d-00e098032b8c
python3 - "$lo" "$g" <<'PY'
import struct, sys
lo, g = sys.argv[1], sys.argv[2]
attrs = struct.pack('<I', 3)
def group(t, entries): return struct.pack('<IH', t, 2 + 2 * len(entries)) + b''.join(struct.pack('<H', e) for e in entries)
open('LegacyDevOrder-' + lo, 'wb').write(attrs + group(2, [3, 0xFF05]) + group(3, [1]))
open('OldLegacyDevOrder-' + lo, 'wb').write(attrs + group(2, [3]) + struct.pack('<IH', 1, 40) + b'\0\0')
open('Cut', 'wb').write(group(2, [3]) + b'\x01\0')
open('Odd', 'wb').write(struct.pack('<IH', 2, 3) + b'\0\0\0')
open('Policy', 'wb').write(b'\x02')
open('PolicyLong', 'wb').write(b'\x02\x00')
marker = bytes([1, 4, 20, 0]) + bytes.fromhex('e775e299a075374ba2e6c5385e6c00cb') + bytes([0x7f, 0xff, 4, 0])
bbs = bytes([5, 1, 9, 0, 2, 0, 0, 0, 0]) + bytes([0x7f, 0xff, 4, 0])
paths = marker + bbs
open('Boot0002-' + g, 'wb').write(struct.pack('<I', 7) + struct.pack('<IH', 1, len(paths)) + b'H\0\0\0' + paths +
                                  struct.pack('<I', 0x4F470000))
PY
"$bootsim" show --json "LegacyDevOrder-$lo" >ldo.json 2>/dev/null || fail "a good legacy order gave status $?"
python3 - ldo.json <<'PY' || failed=$((failed+1))
import json, sys
d = json.load(open(sys.argv[1]))
assert d["kind"] == "legacy-device-order", d
assert d["groups"] == [
    {"type": 2, "type_name": "hard-disk", "entries": [{"bbs_index": 3, "disabled": False}, {"bbs_index": 5, "disabled": True}]},
    {"type": 3, "type_name": "cd-rom", "entries": [{"bbs_index": 1, "disabled": False}]}], d["groups"]
PY
check_error() {  # file name ("" for an efivarfs file) expected-offset in the data
  if [ -n "$2" ]; then "$bootsim" show --json --name "$2" "$1" >err.json 2>/dev/null
  else "$bootsim" show --json "$1" >err.json 2>/dev/null; fi
  [ $? -eq 1 ] || fail "$1: malformed data should give status 1"
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert "error" in d and d["offset"]==int(sys.argv[2]), d' \
    err.json "$3" || fail "$1: error at offset $3"
}
check_error "OldLegacyDevOrder-$lo" "" 12                  # a group length past the end
check_error Cut DefaultLegacyDevOrder 8                   # a group header cut off
check_error Odd LegacyDevOrder 4                          # a length that is no whole entry
check_error PolicyLong NewOptionPolicy 1
"$bootsim" show --json --name NewOptionPolicy Policy >pol.json || fail "NewOptionPolicy 2 gave status $?"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["value"]==2 and d["placement"]=="last", d' pol.json \
  || failed=$((failed+1))
"$bootsim" show --json "Boot0002-$g" >marked.json || fail "a marked group header gave status $?"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["absent_device_marker"] is True and d["firmware_tag"]=="group", d' \
  marked.json || failed=$((failed+1))

"$bootsim" run --json --boots 2 "$src/machines/default.json" >two.json 2>two.err
case $? in 0|1) ;; *) fail "two boots of the built-in machine: status $?"; cat two.err;; esac
python3 - two.json <<'PY' || failed=$((failed+1))
import json, sys
d = json.load(open(sys.argv[1]))
first, second = d["boots"]
nv = lambda b: [v for v in b["variables"] if v["attributes"] & 1]
created = {v["name"] for v in nv(first)}
assert {"Boot0001", "BootOrder"} <= created, created
order = first["boot_options"]["boot_order"]
assert order["kind"] == "order" and order["options"][0] == "0001", order
names = [o["name"] for o in first["boot_options"]["options"]]
assert names == ["Boot" + n for n in order["options"]], names
assert all(o["decoded"]["kind"] == "load-option" for o in first["boot_options"]["options"])
for v in first["variables"]:
    assert v["decoded"]["name"] == v["name"], v
assert nv(second) == [], "the second boot changed %s" % [(v["action"], v["name"]) for v in nv(second)]
assert second["boot_options"] == first["boot_options"]
PY

# The example machines: a first boot that follows the platform's order file, and stored legacy
# groups with a new OS loader placed by NewOptionPolicy. Neither second boot changes anything.
"$bootsim" run --json --boots 2 "$src/machines/desktop-first-boot.json" >first-boot.json 2>first-boot.err
case $? in 0|1) ;; *) fail "desktop-first-boot: status $?"; cat first-boot.err;; esac
"$bootsim" run --json --boots 2 "$src/machines/desktop-legacy-groups.json" >groups.json 2>groups.err
case $? in 0|1) ;; *) fail "desktop-legacy-groups: status $?"; cat groups.err;; esac
python3 - first-boot.json groups.json <<'PY' || failed=$((failed+1))
import json, sys
def boots(f):
    d = json.load(open(f))
    first, second = d["boots"]
    changed = [(v["action"], v["name"]) for v in second["variables"] if v["attributes"] & 1]
    assert changed == [], "%s: the second boot changed %s" % (f, changed)
    return first
first = boots(sys.argv[1])
options = [o["decoded"] for o in first["boot_options"]["options"]]
kinds = []
for o in options:
    p = o["device_paths"][0]
    kinds.append(("legacy " + p.split("(")[1].split(",")[0]) if p.startswith("BBS(") else
                 "shell" if p.startswith("VenMedia(") else "usb" if "USB(" in p else "disk")
# Legacy hard disk on SATA port 1, UEFI hard drives, USB, CD on SATA port 2, USB floppy, the shell.
assert kinds == ["legacy HD", "disk", "disk", "usb", "usb", "legacy CDROM", "legacy Floppy", "shell"], kinds
assert options[0]["description"] == "Legacy SATA Disk"
group = lambda t, e: {"type": t, "type_name": {1: "floppy", 2: "hard-disk", 3: "cd-rom"}[t],
                      "entries": [{"bbs_index": i, "disabled": d} for i, d in e]}
assert first["boot_options"]["legacy_dev_order"]["groups"] == [
    group(2, [(1, False)]), group(3, [(2, False)]), group(1, [(0, False)])], first["boot_options"]["legacy_dev_order"]
groups = boots(sys.argv[2])
options = groups["boot_options"]["options"]
header = options[0]["decoded"]
assert header["firmware_tag"] == "group" and len(header["members"]) == 2, header
assert [o["name"] for o in options].count(options[0]["name"]) == 1
assert groups["boot_options"]["legacy_dev_order"]["groups"] == [group(2, [(3, False), (5, True)])]
assert groups["boot_options"]["default_legacy_dev_order"]["groups"] == [group(2, [(3, False), (5, False)])]
assert options[-1]["decoded"]["description"] == "Windows Boot Manager", [o["decoded"]["description"] for o in options]
PY
exit $((failed > 0))
