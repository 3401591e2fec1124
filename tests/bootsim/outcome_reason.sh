#!/usr/bin/env bash
# The outcome says why the boot ended where it did: the option, its description and image of a
# hand-off; the last option tried and how it ended, or that there is none, when the boot returns;
# the step and the cause of a reset. Text and JSON give the same reason.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
python3 - "$bootsim" "$src" "$work" <<'PY'
import json, os, subprocess, sys
bootsim, src, work = sys.argv[1:4]
failed = 0

def derived(name, edit):
    d = json.load(open(os.path.join(src, "machines/default.json")))
    edit(d)
    path = os.path.join(work, name + ".json")
    json.dump(d, open(path, "w"))
    return path

def nothing_to_boot(d):
    d["disks"] = []
    d["network"] = []
    d["firmware_volumes"] = []

cases = [
    # machine, outcome kind, words the reason holds
    (os.path.join(src, "machines/default.json"), "handoff",
     ['Boot0002 "Windows Boot Manager"', "\\EFI\\Microsoft\\Boot\\bootmgfw.efi"]),
    (os.path.join(src, "machines/workstation-secure-boot.json"), "returned",
     ["was the last boot option tried", "returned EFI_ACCESS_DENIED"]),
    (derived("nothing-to-boot", nothing_to_boot), "returned",
     ['Boot0001 "UEFI: Built-in EFI Shell" was the last boot option tried: LoadImage of VenMedia(']),
    (os.path.join(src, "machines/memory-tuning.json"), "reset",
     ["step 84 BootStep", "reset the machine", "memory type information changed"]),
]
for path, kind, words in cases:
    p = subprocess.run([bootsim, "run", "--json", "--no-reboot", path], capture_output=True, text=True)
    try:
        outcome = json.loads(p.stdout)["outcome"]
    except ValueError:
        print("FAIL %s: no JSON (status %d): %s" % (path, p.returncode, p.stderr[-1000:])); failed += 1; continue
    reason = outcome.get("reason", "")
    if outcome["kind"] != kind or not all(w in reason for w in words):
        print("FAIL %s: %s, reason %r" % (path, outcome["kind"], reason)); failed += 1
    text = subprocess.run([bootsim, "run", "--no-reboot", path], capture_output=True, text=True).stdout
    why = [l[5:] for l in text.splitlines() if l.startswith("why: ")]
    if not why or not reason.endswith(why[0]):
        print("FAIL %s: the text report's reason %r differs from %r" % (path, why, reason)); failed += 1
sys.exit(1 if failed else 0)
PY
