#!/usr/bin/env bash
# The boot after a capsule update request: the update variables go up to the first gap, the
# capsule driver is told once, the capsule tables group capsules by GUID, only reserved memory
# tagged for release comes back, and the support variables and the policy protocol are published.
# The boot after it finds no capsules. A capsule file whose header disagrees with its bytes is
# refused with its JSON path.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
PYTHONPATH="$(dirname "$0")" python3 - "$bootsim" "$src/machines/capsule-update.json" "$work" <<'PY'
import json, os, struct, subprocess, sys
from scenario import Scenario, boots as boots_of
bootsim, base, work = sys.argv[1:4]
scenario = Scenario(bootsim, base, work)
machine, check = scenario.machine, scenario.check

def run(path, *args):
    rc, doc, _ = scenario.run(path, *args)
    return rc, boots_of(doc)

FIRMWARE = "39b68c46-f7fb-441b-b6ec-16b0f69821f3"
OTHER = "6dcbd5ed-e82d-4c44-bda1-7194199ad92a"

def actions(boot, prefix):
    return sorted((v["name"], v["action"]) for v in boot["variables"] if v["name"].startswith(prefix))

def capsule_tables(boot):
    return {t["guid"]: t["capsules"] for t in boot["configuration_tables"] if t["capsules"] is not None}

def calls(boot, service):
    return [(c["member"], c["step"]) for c in boot["platform_calls"] if c["service"] == service]

def the_example():
    rc, boots = run(base)
    assert rc == 0 and len(boots) == 1 and boots[0]["outcome"]["kind"] == "handoff", (rc, [b["outcome"] for b in boots])
    b = boots[0]
    assert actions(b, "CapsuleUpdateData") == [("CapsuleUpdateData", "deleted"), ("CapsuleUpdateData1", "deleted"),
                                               ("CapsuleUpdateData2", "deleted")], actions(b, "CapsuleUpdateData")
    assert capsule_tables(b) == {FIRMWARE: 2}, capsule_tables(b)
    assert calls(b, "capsule_done") == [("CapsuleDone", 80)], b["platform_calls"]
    assert calls(b, "before_boot_hook") == [("BeforeBoot", 81)], b["platform_calls"]
    assert b["memory_released"] == [{"base": 0xFE800000, "size": 0x200000}], b["memory_released"]
    published = {v["name"]: (v["action"], v["attributes"], v["data"]) for v in b["variables"]
                 if v["guid"] == "8be4df61-93ca-11d2-aa0d-00e098032b8c"}
    assert published["BootOptionSupport"] == ("created", 6, struct.pack("<I", 0x313).hex()), published
    assert published["OsIndicationsSupported"] == ("created", 6, struct.pack("<Q", 0x1F).hex()), published
    policy = [p for p in b["installed_protocols"] if p["protocol"] == "gEfiBootManagerPolicyProtocolGuid"]
    assert len(policy) == 1, b["installed_protocols"]
check("the example", the_example)

def a_gap_ends_the_deletion():
    def without_1(d):
        d["variables"] = [v for v in d["variables"] if v["name"] != "CapsuleUpdateData1"]
    rc, boots = run(machine("gap", without_1))
    assert rc == 0, rc
    assert actions(boots[0], "CapsuleUpdateData") == [("CapsuleUpdateData", "deleted")], actions(boots[0], "CapsuleUpdateData")
check("without CapsuleUpdateData1", a_gap_ends_the_deletion)

def the_next_boot_has_no_capsules():
    rc, boots = run(base, "--boots", "2", "--nvram", os.path.join(work, "two"))
    assert rc == 0 and len(boots) == 2, (rc, len(boots))
    second = boots[1]
    assert actions(second, "CapsuleUpdateData") == [], actions(second, "CapsuleUpdateData")
    assert capsule_tables(second) == {}, capsule_tables(second)
check("the boot after the update", the_next_boot_has_no_capsules)

def the_jumper_lock_down_clears_first():
    # With PCD 394 the start of the boot clears the update and resets; the boot after it starts
    # without capsules, so the clean-up step finds nothing left to do.
    def lock_down(d):
        d["pcds"] = [{"token": 394, "type": "bool", "value": True}]
    rc, boots = run(machine("lock-down", lock_down), "--nvram", os.path.join(work, "lock"))
    assert rc == 0 and [b["outcome"]["kind"] for b in boots] == ["reset", "handoff"], (rc, [b["outcome"] for b in boots])
    first, second = boots
    assert first["outcome"]["step"] == 3, first["outcome"]
    assert len(actions(first, "CapsuleUpdateData")) == 3 and calls(first, "capsule_done") == [("CapsuleDone", 3)], \
        (actions(first, "CapsuleUpdateData"), first["platform_calls"])
    assert capsule_tables(first) == {FIRMWARE: 2}, capsule_tables(first)
    assert actions(second, "CapsuleUpdateData") == [] and capsule_tables(second) == {}, second["variables"]
check("jumper lock-down in flash-update mode", the_jumper_lock_down_clears_first)

def refused(name, capsule, expect):
    path = os.path.join(work, name + ".cap")
    open(path, "wb").write(capsule)
    def with_file(d):
        d["platform"]["capsules"] = [{"capsule_file": path}]
    p = subprocess.run([bootsim, "run", machine(name, with_file)], capture_output=True, text=True)
    assert p.returncode == 2, (p.returncode, p.stderr[-500:])
    assert "$.platform.capsules[0].capsule_file: the capsule " + expect in p.stderr, p.stderr[-500:]

def header(image_size, header_size=28):
    return bytes.fromhex("ed d5 cb 6d 2c e8 44 4c bd a1 71 94 19 9a d9 2a") + struct.pack("<III", header_size, 0, image_size)

def bad_capsule_files():
    refused("short", header(28)[:20], "is 20 bytes, shorter than a capsule header")
    refused("image-size", header(40) + b"\0" * 4, "has CapsuleImageSize 40, not its 32 bytes")
    refused("header-size", header(32, 36) + b"\0" * 4, "has HeaderSize 36, outside the header and the capsule")
    refused("header-too-small", header(32, 8) + b"\0" * 4, "has HeaderSize 8, outside the header and the capsule")
check("malformed capsule files", bad_capsule_files)

scenario.finish("capsule update")
PY
