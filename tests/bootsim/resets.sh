#!/usr/bin/env bash
# Resets start the next boot: the memory type information of a new machine resets its first boot
# once and the boot after it changes nothing; a later change is only saved; a platform's reset
# request resets once; a machine that resets every boot stops at --max-resets; --no-reboot stops
# at the first reset; a refused write of the new information never starts a reset loop.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
PYTHONPATH="$(dirname "$0")" python3 - "$bootsim" "$src/machines/memory-tuning.json" "$work" <<'PY'
import json, os, struct, subprocess, sys, uuid
from scenario import Scenario, boots as boots_of
bootsim, base, work = sys.argv[1:4]
scenario = Scenario(bootsim, base, work)
machine, check = scenario.machine, scenario.check

def run(path, *args):
    rc, doc, _ = scenario.run(path, *args)
    return rc, boots_of(doc), doc["outcome"]

MTI = "4c19049f-4137-4dd3-9c10-8b97a83ffdfa"

def changes(boot, name):
    return [v["action"] for v in boot["variables"] if v["name"] == name]

def first_boot_resets_once():
    rc, boots, outcome = run(base)
    assert rc == 0 and outcome["kind"] == "handoff", (rc, outcome)
    assert [b["outcome"]["kind"] for b in boots] == ["reset", "handoff"], [b["outcome"] for b in boots]
    assert [b["started_by"] for b in boots] == ["power-on", "reset"]
    reset = boots[0]["outcome"]
    assert reset["reset_type"] == 0 and reset["step"] == 84, reset
    assert "gMemoryInfoReadyProtocolGuid" in (reset["event"] or ""), reset
    assert changes(boots[0], "MemoryTypeInformation") == ["created"], boots[0]["variables"]
    assert changes(boots[1], "MemoryTypeInformation") == [], boots[1]["variables"]
check("a new machine", first_boot_resets_once)

def no_reboot():
    rc, boots, outcome = run(base, "--no-reboot")
    assert rc == 3 and len(boots) == 1 and outcome["kind"] == "reset", (rc, outcome)
    assert "--no-reboot" in outcome["reason"], outcome
check("--no-reboot", no_reboot)

def later_growth_is_saved():
    nvram = os.path.join(work, "later")
    rc, boots, _ = run(base, "--nvram", nvram, "--boots", "2")
    assert [b["outcome"]["kind"] for b in boots] == ["reset", "handoff", "handoff"], [b["outcome"] for b in boots]
    assert changes(boots[2], "MemoryTypeInformation") == []
    def grow(d):
        d["memory"]["in_use"][0]["pages"] = 400
    rc, boots, outcome = run(machine("grown", grow), "--nvram", nvram)
    assert rc == 0 and len(boots) == 1, (rc, [b["outcome"] for b in boots])
    assert changes(boots[0], "MemoryTypeInformation") == ["changed"], boots[0]["variables"]
check("a growth on a later boot", later_growth_is_saved)

def refused_write_no_loop():
    rc, boots, outcome = run(base, "--fail-set-variable", "MemoryTypeInformation")
    assert rc == 0 and len(boots) == 1 and outcome["kind"] == "handoff", (rc, [b["outcome"] for b in boots])
check("a refused write", refused_write_no_loop)

def with_reset_request(d):
    d["platform"]["reset_request"] = {"variable": "PendingChange"}
    del d["platform"]["memory_type_information"]

def reset_request_once():
    nvram = os.path.join(work, "request")
    os.makedirs(nvram)
    guid = "5d1a4b67-3c2e-4f81-9a07-6e52c813b49d"
    open(os.path.join(nvram, "PendingChange-" + guid), "wb").write(struct.pack("<I", 7) + b"\x01")
    rc, boots, _ = run(machine("request", with_reset_request), "--nvram", nvram)
    assert [b["outcome"]["kind"] for b in boots] == ["reset", "handoff"], [b["outcome"] for b in boots]
    assert changes(boots[0], "PendingChange") == ["deleted"]
    calls = [c for c in boots[0]["platform_calls"] if c["service"] == "reset_request"]
    assert [c["member"] for c in calls] == ["RequestReset"], boots[0]["platform_calls"]
check("a reset request", reset_request_once)

def reset_loop_stops():
    # The platform driver cannot delete its pending change (the store refuses the write): it asks
    # for a reset every boot.
    def always(d):
        with_reset_request(d)
        d["variables"].append({"name": "PendingChange", "guid": "5d1a4b67-3c2e-4f81-9a07-6e52c813b49d",
                               "attributes": "NV|BS|RT", "u8": 1})
    rc, boots, outcome = run(machine("loop", always), "--max-resets", "2", "--fail-set-variable", "PendingChange")
    assert rc == 3 and len(boots) == 3 and outcome["kind"] == "reset", (rc, len(boots), outcome)
    assert "reset loop" in outcome["reason"] and "--max-resets 2" in outcome["reason"], outcome
check("a reset loop", reset_loop_stops)

def a_deleted_first_boot_variable_stays_deleted():
    def given(d):
        with_reset_request(d)
        d["variables"].append({"name": "PendingChange", "guid": "5d1a4b67-3c2e-4f81-9a07-6e52c813b49d",
                               "attributes": "NV|BS|RT", "u8": 1})
    nvram = os.path.join(work, "given")
    rc, boots, outcome = run(machine("given", given), "--nvram", nvram, "--boots", "2")
    assert rc == 0 and [b["outcome"]["kind"] for b in boots] == ["reset", "handoff", "handoff"], \
        (rc, [b["outcome"] for b in boots])
    assert changes(boots[0], "PendingChange") == ["deleted"] and changes(boots[2], "PendingChange") == []
check("a deleted first-boot variable", a_deleted_first_boot_variable_stays_deleted)

for bad in (["--max-resets", "-1"], ["--max-resets", "x"], ["--max-resets", "2", "--no-reboot"]):
    rc = subprocess.run([bootsim, "run", base, *bad], capture_output=True).returncode
    if rc != 2:
        scenario.failed += 1
        print("FAIL %s: exit status %d, expected 2" % (bad, rc))
scenario.finish("resets")
PY
