#!/usr/bin/env bash
# machines/trusted-consoles.json: the trusted device driver is told of the setup level and the
# phase at step 14; step 18 asks it for the trusted consoles, connects them (the remote USB
# keyboard through both USB controllers), configures the devices, sets PCD 591 and writes
# "TrustedDeviceSupported"; step 42 hands "TdsToggleState" to both toggle devices in creation
# order and step 44 connects the connect device.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
export BOOTSIM_IMAGE_CACHE="$(dirname "$work")/image_cache"
failed=0

"$bootsim" run "$src/machines/trusted-consoles.json" --json --trace >"$work/run.json" 2>"$work/run.err"
rc=$?
[ $rc -eq 0 ] || { echo "FAIL exit status $rc"; cat "$work/run.err"; failed=$((failed+1)); }
python3 - "$work/run.json" <<'PY' || failed=$((failed+1))
import json, re, sys
doc = json.load(open(sys.argv[1]))
calls = [(c["step"], c["member"], c["arguments"], c["result"]) for c in doc["platform_calls"]
         if c["service"] == "trusted_devices"]
assert (14, "Notify", "its interface", "EFI_SUCCESS") in calls, calls
assert (14, "PhaseSignalled", "", None) in calls, calls
assert (18, "ConsolesWanted", "0x5A", "TRUE") in calls, calls
assert (18, "Configure", "0xFF0B2000, 0x5A9000, 0x5A, 0", "EFI_SUCCESS") in calls, calls
assert (32, "ConsolesDone", "", None) in calls, calls
toggles = [a for s, m, a, r in calls if m == "Toggle"]
assert toggles == ["VenHw(dd9e7534-7762-4698-8c14-f58517a625aa,01), state 0x1",
                   "VenHw(dd9e7534-7762-4698-8c14-f58517a625aa,02), state 0x1"], toggles
assert [s for s, m, a, r in calls if m == "Toggle"] == [42, 42]
assert doc["pcds_set"] == [{"token": 591, "space": "00000000-0000-0000-0000-000000000000", "type": "bool",
                            "value": 1, "result": "EFI_SUCCESS"}], doc["pcds_set"]
supported = [v for v in doc["variables"] if v["name"] == "TrustedDeviceSupported"]
assert supported and supported[0]["data"] == "01" and supported[0]["attributes"] == 2, supported
# The trusted connections of step 18, read from the trace between the step's hook calls.
trace = doc["trace"]
step18 = trace.split("BootFlowStepHook.BeforeStep(18)", 1)[1].split("BootFlowStepHook.BeforeStep(19)", 1)[0]
connects = re.findall(r"ConnectController\((H\d+), NULL, ([^,)]*)", step18)
usb = [h for h, rest in connects if rest.startswith("UsbClass")]
assert len(set(usb)) == 2, connects
assert any(rest.startswith("USB(0x1") for h, rest in connects), connects
assert ("H42", "End") in connects and ("H42", "NULL") in connects, connects  # the panel: its controller, then recursively
step44 = [s for s in doc["steps"] if s["number"] == 44][0]
assert step44["did"] and "connect" in step44["did"], step44
PY

echo "$((failed == 0 ? 1 : 0)) passed, $failed failed"
[ $failed -eq 0 ]
