#!/usr/bin/env bash
# BIOS updates through BIOS Guard: the update machine's four-block package is validated by the
# SMM handler and written by the module (progress 4, 24, 44, 64), the capsule result says so, the
# machine resets and the next boot keeps the new flash (also in --flash-out); the tampered
# package is refused before any block runs and leaves the flash as it was. The default machine
# reads no MSR it lacks. The firmware image runs use the release bootsim (the sanitized one cannot
# run them) and are left out when the release or firmware build is missing.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
release="${TEST_RELEASE_BOOTSIM:-$src/build/release/tools/bootsim/bootsim}"
firmware="${BOOTSIM_FIRMWARE_DIR:-$src/build/firmware}"
[ -x "$release" ] && [ -f "$firmware/BootSelectDriver.efi" ] || release=""
PYTHONPATH="$(dirname "$0")" BOOTSIM_FIRMWARE_DIR="$firmware" python3 - "$bootsim" "$src" "$work" "$release" <<'PY'
import hashlib, json, os, struct, sys
from scenario import Scenario, boots as boots_of
bootsim, src, work, release = sys.argv[1:5]
machines = os.path.join(src, "machines")
scenario = Scenario(bootsim, os.path.join(machines, "bios-guard-update.json"), work)
efi = Scenario(release, scenario.base, work) if release else None
check = scenario.check
REPORT = "39b68c46-f7fb-441b-b6ec-16b0f69821f3"

def package_data(path):
    """The data of every block of a package, in order."""
    p = open(path, "rb").read()
    at, data = struct.unpack_from("<I", p, 0)[0], b""
    while at < len(p):
        script, size = struct.unpack_from("<II", p, at + 28)
        data += p[at + 48 + script:at + 48 + script + size]
        at += 48 + script + size + 524
    return data

def variable(boot, name):
    found = [v for v in boot["variables"] if v["name"] == name and v["guid"] == REPORT]
    assert len(found) == 1, [v["name"] for v in boot["variables"]]
    return bytes.fromhex(found[0]["data"])

def capsule_status(boot):
    result = variable(boot, "Capsule0000")
    assert struct.unpack_from("<I", result, 0)[0] == len(result), result.hex()
    assert variable(boot, "CapsuleLast") == "Capsule0000".encode("utf-16-le"), variable(boot, "CapsuleLast")
    return struct.unpack_from("<Q", result, 40)[0]

def update(runner=scenario, *args):
    out = os.path.join(work, "flash.bin")
    rc, doc, err = runner.run(os.path.join(machines, "bios-guard-update.json"), "--flash-out", out, *args)
    boots = boots_of(doc)
    assert [b["outcome"]["kind"] for b in boots] == ["reset", "handoff"], (rc, [b["outcome"] for b in boots], err[-500:])
    first, second = boots
    (u,) = first["firmware_updates"]
    assert (u["status"], u["abort_reason"], u["instance"], u["index"]) == ("EFI_SUCCESS", None, "BIOS", 1), u
    assert u["progress"] == [4, 24, 44, 64], u["progress"]
    assert [(m["function"], m["status"]) for m in u["smm_messages"]] == [(1, "EFI_SUCCESS"), (0, "EFI_SUCCESS")], u
    assert [(b["result"], b["erased"], b["written"]) for b in u["blocks"]] == [(0, 4096, 4096)] * 4, u["blocks"]
    assert {w["by"] for w in first["flash"]["written"]} == {"bios_guard"}, first["flash"]["written"]
    assert first["flash"]["sha256_before"] != first["flash"]["sha256_after"]
    assert capsule_status(first) == 0
    assert [c["handler"] for c in first["smis"]] == ["bios_guard"] * 4, first["smis"]
    # The flash the next boot starts with is what the update left; so is the file.
    assert second["flash"]["sha256_before"] == first["flash"]["sha256_after"], second["flash"]
    assert second["firmware_updates"] == [], second["firmware_updates"]
    flash = open(out, "rb").read()
    data = package_data(os.path.join(machines, "bios-guard", "update.pkg"))
    assert len(flash) == 1 << 20 and flash[0x80000:0x80000 + len(data)] == data, len(flash)
    assert flash[0x80000 + len(data):] == b"\xff" * (len(flash) - 0x80000 - len(data))
    assert hashlib.sha256(flash).hexdigest() == second["flash"]["sha256_after"]
check("the update", update)
if efi:
    check("the update, firmware images", lambda: update(efi, "--efi"))

def tampered():
    rc, doc, err = scenario.run(os.path.join(machines, "bios-guard-tampered.json"))
    boots = boots_of(doc)
    assert [b["outcome"]["kind"] for b in boots] == ["reset", "handoff"], (rc, [b["outcome"] for b in boots])
    first = boots[0]
    (u,) = first["firmware_updates"]
    assert u["status"] == "EFI_SECURITY_VIOLATION" and u["abort_reason"] == "Bios Guard BIOS Fmp Validate fail!", u
    assert u["blocks"] == [] and u["progress"] == [], u
    assert "signature" in u["smm_messages"][-1]["reason"], u["smm_messages"]
    assert first["flash"]["sha256_before"] == first["flash"]["sha256_after"] and first["flash"]["written"] == []
    assert capsule_status(first) == 0x800000000000001A  # EFI_SECURITY_VIOLATION
check("the tampered package", tampered)

def no_msr_diagnostic():
    for runner, args in [(scenario, [])] + ([(efi, ["--efi"])] if efi else []):
        rc, doc, _ = runner.run(os.path.join(machines, "default.json"), *args)
        for b in boots_of(doc):
            assert not [d for d in b["diagnostics"] if "MSR" in d], b["diagnostics"]
check("the default machine reads no missing MSR", no_msr_diagnostic)

scenario.finish("bios guard update")
PY
