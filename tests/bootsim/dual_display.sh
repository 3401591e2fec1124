#!/usr/bin/env bash
# machines/dual-display.json: the integrated graphics start the saved HDMI output only (the other
# two have nothing attached), the marked card starts both of its outputs, the graphics setting is
# clamped to the platform's maximum and handed to it, "NBGopPlatformData" is written and the
# integrated screen is cleared. The same machine with the HDMI monitor unplugged, booted on the
# same variables, forgets the saved output.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
export BOOTSIM_IMAGE_CACHE="$(dirname "$work")/image_cache"
failed=0

"$bootsim" run "$src/machines/dual-display.json" --json --nvram "$work/nvram" >"$work/first.json" 2>"$work/first.err"
rc=$?
[ $rc -eq 0 ] || { echo "FAIL first boot: exit status $rc"; cat "$work/first.err"; failed=$((failed+1)); }
python3 - "$work/first.json" <<'PY' || failed=$((failed+1))
import json, sys
doc = json.load(open(sys.argv[1]))
igpu = "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010300)"
card = "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)/AcpiAdr(0x8001030%d)"
outputs = {g["path"]: g for g in doc["graphics"]}
assert sorted(outputs) == sorted([igpu, card % 0, card % 1]), sorted(outputs)
assert outputs[igpu]["frame_buffer_black"], outputs[igpu]
assert not outputs[card % 0]["frame_buffer_black"], "only the integrated screen is cleared"
variables = {v["name"]: v for v in doc["variables"]}
setup = bytes.fromhex(variables["Setup"]["data"])
assert int.from_bytes(setup[0xD79:0xD7D], "little") == 5, setup[0xD79:0xD7D]
assert variables["NBGopPlatformData"]["data"] == "0100" and variables["NBGopPlatformData"]["attributes"] == 2
assert "KvtGopOutputDp" not in variables, "the saved output exists and stays"
calls = [(c["service"], c["member"], c["arguments"]) for c in doc["platform_calls"]]
assert ("gop_platform", "SetValue", "5") in calls, calls
PY

# The HDMI monitor unplugged: no graphics output has the saved path any more.
python3 - "$src/machines/dual-display.json" "$work/unplugged.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
for p in d["pci"]:
    if p["kind"] == "display" and p.get("device") == 2:
        for o in p["outputs"]:
            if o["adr"] == "0x80010300":
                o["attached"] = False
d["name"] = "dual-display-unplugged"
json.dump(d, open(sys.argv[2], "w"), indent=2)
PY
"$bootsim" run "$work/unplugged.json" --json --nvram "$work/nvram" >"$work/second.json" 2>"$work/second.err"
rc=$?
[ $rc -eq 0 ] || { echo "FAIL second boot: exit status $rc"; cat "$work/second.err"; failed=$((failed+1)); }
python3 - "$work/second.json" <<'PY' || failed=$((failed+1))
import json, sys
doc = json.load(open(sys.argv[1]))
deleted = [v for v in doc["variables"] if v["name"] == "KvtGopOutputDp"]
assert deleted and deleted[0]["action"] == "deleted", doc["variables"]
assert not any(g["path"].startswith("PciRoot(0x0)/Pci(0x2,0x0)") for g in doc["graphics"]), doc["graphics"]
assert not any(v["name"] == "Setup" for v in doc["variables"]), "the clamped setting was kept"
PY

echo "$((failed == 0 ? 1 : 0)) passed, $failed failed"
[ $failed -eq 0 ]
