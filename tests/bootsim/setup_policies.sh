#!/usr/bin/env bash
# machines/setup-policies.json: the platform drivers the Setup-driven steps call are asked what
# Setup says, at their steps; the boot delay spends three virtual seconds; the firmware version
# reaches the SMBIOS table, which dmidecode reads back from bootsim's dump.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
command -v dmidecode >/dev/null || { echo "SKIP: no dmidecode"; exit 77; }
failed=0

"$bootsim" run "$src/machines/setup-policies.json" --json --smbios-dump "$work/smbios.bin" >"$work/run.json" \
  2>"$work/run.err"
rc=$?
[ $rc -eq 0 ] || { echo "FAIL exit status $rc"; cat "$work/run.err"; failed=$((failed+1)); }
python3 - "$work/run.json" <<'PY' || failed=$((failed+1))
import json, sys
doc = json.load(open(sys.argv[1]))
calls = [(c["step"], c["service"], c["member"], c["arguments"]) for c in doc["platform_calls"]]
assert (3, "platform_setup_action", "Action", "1, 1, 0") in calls, calls
assert (3, "platform_setup_action", "Action", "1, 0, 0") in calls, calls
assert (54, "pre_enumeration_hook", "BeforeEnumeration", "") in calls, calls
assert (35, "console_hook", "BeforeConsoles", "at TPL_CALLBACK") in calls, calls
start = {s["number"]: s["virtual_us"] for s in doc["steps"]}
assert 3_000_000 <= start[34] - start[33] < 3_100_000, (start[33], start[34])
changes = doc["smbios_changes"]
assert changes == [{"type": 0, "handle": 0, "string": 2, "before": "0.0",
                    "after": "QZTMRK42.0032.2024.0411.1139"}], changes
names = {v["name"] for v in doc["variables"]}
assert "JumperLockDown" in names, names
PY

dmidecode --from-dump "$work/smbios.bin" -t 0 >"$work/bios.txt" 2>&1 || { echo "FAIL dmidecode"; failed=$((failed+1)); }
grep -q "Version: QZTMRK42.0032.2024.0411.1139" "$work/bios.txt" || { echo "FAIL version"; cat "$work/bios.txt"; failed=$((failed+1)); }
grep -q "Vendor: Korvanthe" "$work/bios.txt" || { echo "FAIL vendor"; failed=$((failed+1)); }
dmidecode --from-dump "$work/smbios.bin" -t 1 | grep -q "Product Name: Laptop 14" || { echo "FAIL type 1"; failed=$((failed+1)); }

# Without platform.smbios there is nothing to dump: a clear refusal.
"$bootsim" run --smbios-dump "$work/none.bin" >/dev/null 2>"$work/none.err"
[ $? -eq 2 ] && grep -q "no platform.smbios" "$work/none.err" || { echo "FAIL dump without SMBIOS"; failed=$((failed+1)); }

echo "$((failed == 0 ? 1 : 0)) passed, $failed failed"
[ $failed -eq 0 ]
