#!/usr/bin/env bash
# machines/workstation.json with --trace: while the new options are made (step 61), the driver
# registers its strings, reads them in the platform language's best match, asks the drivers for
# controller names and the removable disks for their serial numbers (the stick's USB string
# descriptor, the SATA cartridge drive's ATA identify data), and every one of those calls
# succeeds; the options they make carry the names. The fixed SATA and NVMe disks are not asked.
# With the firmware images (release bootsim) the calls are the same.
set -u
bootsim="$1"; src="$2"; work="$3"
machine="$src/machines/workstation.json"
rm -rf "$work"; mkdir -p "$work"
check() {  # check TRACE REPORT
  python3 - "$1" "$2" <<'PY'
import json, re, sys
step, calls = None, []
for line in open(sys.argv[1]):
    m = re.match(r"\s*proto BootFlowStepHook\.BeforeStep\((\d+)\)", line)
    if m:
        step = int(m.group(1))
        continue
    m = re.match(r"\s*proto (HiiDatabase\.NewPackageList|HiiString\.GetString|ComponentName2?\.GetControllerName|"
                 r"DiskInfo\.Identify|NvmePassThru\.PassThru|UsbIo\.UsbGetStringDescriptor)\((.*)\) = (\S+)(.*)", line)
    if m:
        calls.append((step, m.group(1), m.group(2), m.group(3), m.group(4).strip()))
def at(step, service):
    return [c for c in calls if c[0] == step and c[1] == service]
assert [c[3] for c in at(48, "HiiDatabase.NewPackageList")] == ["EFI_SUCCESS"], calls
strings = at(61, "HiiString.GetString")
assert strings and all(c[3] == "EFI_SUCCESS" and c[2].startswith('"en-US"') for c in strings), strings
names = {c[4] for c in at(61, "ComponentName2.GetControllerName") if c[3] == "EFI_SUCCESS"}
for name in ['"Removable Cartridge Drive"', '"SanDisk Cruzer Blade"', '"Realtek PCIe GbE Family Controller"',
             '"Intel(R) Ethernet Connection I219-LM"']:
    assert name in names, (name, names)
serials = [c for c in calls if c[1] in ("DiskInfo.Identify", "NvmePassThru.PassThru", "UsbIo.UsbGetStringDescriptor")]
assert [(c[0], c[1], c[3]) for c in serials] == [(61, "UsbIo.UsbGetStringDescriptor", "EFI_SUCCESS"),
                                                 (61, "DiskInfo.Identify", "EFI_SUCCESS")], serials

def name_node(text):
    return "VenHw(2D6447EF-3BC9-41A0-AC19-4D51D01B4CE6,%s0000)" % "".join("%02X00" % ord(c) for c in text)
doc = json.load(open(sys.argv[2]))
options = {o["decoded"]["description"]: o["decoded"]["device_paths"] for o in doc["boot_options"]["options"]}
cartridge = options["UEFI: Removable Cartridge Drive, Partition 1"]
assert "Sata(0x1,0xFFFF,0x0)" in cartridge[0] and cartridge[-1] == name_node("RC0T24A0713Z        "), cartridge
stick = options["UEFI: SanDisk Cruzer Blade, Partition 1"]
assert stick[-1] == name_node("4C530001230510112345"), stick
PY
}
run() {  # run NAME BOOTSIM [ARGS...]
  local name="$1" b="$2"; shift 2
  "$b" run "$machine" --trace "$@" >"$work/$name.txt" 2>"$work/$name.err" &&
    "$b" run "$machine" --json "$@" >"$work/$name.json" 2>>"$work/$name.err"
  local rc=$?
  if [ $rc -ne 0 ]; then echo "FAIL $name: exit status $rc"; cat "$work/$name.err"; return 1; fi
  check "$work/$name.txt" "$work/$name.json" || { echo "FAIL: $name"; return 1; }
}
run so "$bootsim" || exit 1

release="${TEST_RELEASE_BOOTSIM:-$src/build/release/tools/bootsim/bootsim}"
firmware="${TEST_FIRMWARE_DIR:-$src/build/firmware}"
if [ ! -x "$release" ] || [ ! -f "$firmware/BootSelectDriver.efi" ] || [ ! -f "$firmware/ImageVerifyDriver.efi" ]; then
  echo "skipped: the --efi run needs build/release and build/firmware"
  exit 77
fi
export BOOTSIM_FIRMWARE_DIR="$firmware"
run efi "$release" --efi || exit 1
