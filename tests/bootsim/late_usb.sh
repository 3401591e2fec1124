#!/usr/bin/env bash
# A USB stick marked "late" comes up only when the boot device selection asks the USB stack
# (platform.usb_stack) before it enumerates boot devices (step 53): nothing names the stick
# before that call, and the boot options made afterwards include it. Without a USB stack a late
# stick is refused with its JSON path.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
export BOOTSIM_IMAGE_CACHE="$(dirname "$work")/image_cache"
failed=0
fail() { echo "FAIL $*"; failed=$((failed+1)); }

python3 - "$src/machines/default.json" "$work" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
stick = next(d for d in m["disks"] if "USB(" in d["path"])
stick["late"] = True
m["platform"]["usb_stack"] = {}
json.dump(m, open(sys.argv[2] + "/late.json", "w"))
del m["platform"]["usb_stack"]
json.dump(m, open(sys.argv[2] + "/no-stack.json", "w"))
PY

"$bootsim" run "$work/late.json" --json --trace >"$work/late.out" 2>"$work/late.err"
[ $? -eq 0 ] || { fail "late: exit status"; tail -3 "$work/late.err"; }
python3 - "$work/late.out" <<'PY' || fail "late"
import json, sys
doc = json.load(open(sys.argv[1]))
stick = "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)"
calls = [(c["step"], c["member"]) for c in doc["platform_calls"] if c["service"] == "usb_stack"]
assert (53, "BeforeEnumeration") in calls, calls
lines = doc["trace"].splitlines()
asked = next(i for i, l in enumerate(lines) if "DeviceConnectionList.BeforeEnumeration" in l)
assert all(stick not in l for l in lines[:asked]), "the stick was there before the USB stack was asked"
paths = [o["decoded"]["device_paths"][0] for o in doc["boot_options"]["options"] if o["decoded"]]
assert any(p.startswith(stick + "/HD(1,MBR,") for p in paths), paths
PY

"$bootsim" run "$work/no-stack.json" >/dev/null 2>"$work/no-stack.err"
rc=$?
[ $rc -eq 2 ] && grep -q '\$.disks\[1\].late' "$work/no-stack.err" || { fail "no stack: exit $rc"; cat "$work/no-stack.err"; }

[ $failed -eq 0 ] && echo "late USB: all checks passed"
exit $((failed > 0))
