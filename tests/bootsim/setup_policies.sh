#!/usr/bin/env bash
# machines/setup-policies.json: the platform drivers the Setup-driven steps call are asked what
# Setup says, at their steps; the boot delay spends three virtual seconds; the firmware version
# reaches the SMBIOS table, which dmidecode reads back from bootsim's dump; the RAID controller the
# platform holds is released at step 39 and its volume becomes a boot option. The same with the
# firmware images when built.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
command -v dmidecode >/dev/null || { echo "SKIP: no dmidecode"; exit 77; }
failed=0

report() {  # report TAG BOOTSIM [--efi]: runs the machine and checks its report
  local tag="$1" program="$2"; shift 2
  "$program" run "$src/machines/setup-policies.json" --json --smbios-dump "$work/$tag-smbios.bin" "$@" \
    >"$work/$tag.json" 2>"$work/$tag.err"
  local rc=$?
  [ $rc -eq 0 ] || { echo "FAIL $tag: exit status $rc"; cat "$work/$tag.err"; failed=$((failed+1)); return; }
  python3 - "$work/$tag.json" <<'PY' || { echo "FAIL $tag"; failed=$((failed+1)); }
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
# The RAID controller: connected once the boot flow released it, its volume's partition a boot option.
raid = [s for s in doc["steps"] if s["number"] == 39]
assert raid and raid[0]["did"] == "1 connect", raid
assert any(c["controller"].startswith("PciRoot(0x0)/Pci(0x17,0x0) (") and c["result"] == "EFI_SUCCESS"
           for c in doc["connected"]), doc["connected"]
paths = [p for o in doc["boot_options"]["options"] for p in o["decoded"]["device_paths"]]
assert any(p.startswith("HD(1,GPT,4DAE3F82-5B9C-4017-82D6-7F8091A2B3C4,") for p in paths), paths
PY
}

report shared "$bootsim"
cp "$work/shared-smbios.bin" "$work/smbios.bin"
release="${TEST_RELEASE_BOOTSIM:-$src/build/release/tools/bootsim/bootsim}"
firmware="${TEST_FIRMWARE_DIR:-$src/build/firmware}"
if [ -x "$release" ] && [ -f "$firmware/BootSelectDriver.efi" ] && [ -f "$firmware/ImageVerifyDriver.efi" ]; then
  BOOTSIM_FIRMWARE_DIR="$firmware" report efi "$release" --efi
  cmp -s "$work/shared-smbios.bin" "$work/efi-smbios.bin" || { echo "FAIL efi: another SMBIOS table"; failed=$((failed+1)); }
fi

dmidecode --from-dump "$work/smbios.bin" -t 0 >"$work/bios.txt" 2>&1 || { echo "FAIL dmidecode"; failed=$((failed+1)); }
grep -q "Version: QZTMRK42.0032.2024.0411.1139" "$work/bios.txt" || { echo "FAIL version"; cat "$work/bios.txt"; failed=$((failed+1)); }
grep -q "Vendor: Korvanthe" "$work/bios.txt" || { echo "FAIL vendor"; failed=$((failed+1)); }
dmidecode --from-dump "$work/smbios.bin" -t 1 | grep -q "Product Name: Laptop 14" || { echo "FAIL type 1"; failed=$((failed+1)); }

# The boot options as the operating system's efibootmgr reads them from the variable directory:
# network first in the default group order; with Setup byte 0xF3C set, no network option at all.
if command -v efibootmgr >/dev/null; then
  python3 - "$src/machines/setup-policies.json" "$work/network-last.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
for v in d["variables"]:
    if v["name"] == "Setup":
        v["set"]["0xF3C"] = 1
json.dump(d, open(sys.argv[2], "w"))
PY
  for variant in "$src/machines/setup-policies.json" "$work/network-last.json"; do
    tag=$(basename "$variant" .json)
    rm -rf "$work/nv-$tag"; mkdir -p "$work/nv-$tag"
    "$bootsim" run "$variant" --nvram "$work/nv-$tag" >/dev/null 2>"$work/nv-$tag.err" ||
      { echo "FAIL $tag: exit status $?"; failed=$((failed+1)); }
    EFIVARFS_PATH="$work/nv-$tag/" efibootmgr -v >"$work/efibootmgr-$tag.txt" 2>&1
  done
  first=$(sed -n 's/^BootOrder: \([0-9A-F]*\).*/\1/p' "$work/efibootmgr-setup-policies.txt")
  grep -q "^Boot$first\* UEFI: Network Card" "$work/efibootmgr-setup-policies.txt" ||
    { echo "FAIL network option not first"; cat "$work/efibootmgr-setup-policies.txt"; failed=$((failed+1)); }
  ! grep -q "Network Card\|MAC(" "$work/efibootmgr-network-last.txt" ||
    { echo "FAIL network option kept with 0xF3C"; cat "$work/efibootmgr-network-last.txt"; failed=$((failed+1)); }
  grep -q "^BootOrder: " "$work/efibootmgr-network-last.txt" || { echo "FAIL no BootOrder"; failed=$((failed+1)); }
fi

# Without platform.smbios there is nothing to dump: a clear refusal.
"$bootsim" run --smbios-dump "$work/none.bin" >/dev/null 2>"$work/none.err"
[ $? -eq 2 ] && grep -q "no platform.smbios" "$work/none.err" || { echo "FAIL dump without SMBIOS"; failed=$((failed+1)); }

echo "$((failed == 0 ? 1 : 0)) passed, $failed failed"
[ $failed -eq 0 ]
