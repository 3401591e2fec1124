#!/usr/bin/env bash
# Faults of the machine description: a nearly full variable store, unreadable blocks on the
# disk of the first loader, and that disk going silent. Each boot ends with a clear outcome and
# deletes nothing the fault-free boot keeps; a disk fault leads the boot to the next device. A
# fault that names no disk, an empty range or a read error that is no error is refused with
# its JSON path.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
PYTHONPATH="$(dirname "$0")" python3 - "$bootsim" "$src/machines/default.json" "$work" <<'PY'
import json, os, subprocess, sys
from scenario import Scenario
bootsim, base, work = sys.argv[1:4]
scenario = Scenario(bootsim, base, work)
check = scenario.check

def machine(name, faults):
    return scenario.machine(name, lambda doc: doc.update(faults=faults))

def run(path):
    return scenario.run(path, "--trace")

d = json.load(open(base))
NVME = d["disks"][0]["path"]

def deleted(doc):
    return {(v["name"], v["guid"]) for v in doc["variables"] if v["action"] == "deleted"}

_, normal, _ = run(base)
assert normal["outcome"]["image"].endswith("bootmgfw.efi"), normal["outcome"]

def nearly_full_store():
    rc, doc, _ = run(machine("full", {"variable_store_free": 64}))
    assert rc in (0, 1) and doc["outcome"]["kind"] in ("handoff", "returned"), (rc, doc["outcome"])
    assert not [v for v in doc["variables"] if v["name"] == "BootOrder"], "BootOrder written into a full store"
    assert deleted(doc) <= deleted(normal), deleted(doc) - deleted(normal)
check("a nearly full store", nearly_full_store)

for name, faults in [
        ("esp-unreadable", {"disk_read_errors": [{"disk": NVME, "first_lba": "0x800", "blocks": 64}]}),
        ("disk-silent", {"disk_stops_answering": [{"disk": NVME, "after_reads": 0}]}),
        # After the partition table and the volumes were read, before the loader is (the FAT
        # model reads a directory once and adjacent clusters together: about 20 reads in all).
        ("disk-silent-later", {"disk_stops_answering": [{"disk": NVME, "after_reads": 12}]})]:
    def disk_fault(faults=faults, name=name):
        rc, doc, _ = run(machine(name, faults))
        o = doc["outcome"]
        assert rc == 0 and o["kind"] == "handoff" and "NVMe" not in o["image"], (rc, o)
        assert "FaultInjected" in json.dumps(doc), "no fault recorded"
        assert deleted(doc) <= deleted(normal), deleted(doc) - deleted(normal)
    check(name, disk_fault)

def refused():
    for faults, where, text in [
            ({"disk_read_errors": [{"disk": "PciRoot(0x0)/Pci(0x9,0x0)", "first_lba": 0}]},
             "$.faults.disk_read_errors[0].disk", "no disk of the machine has the path"),
            ({"disk_read_errors": [{"disk": NVME, "first_lba": 0, "blocks": 0}]},
             "$.faults.disk_read_errors[0].blocks", "a range of no blocks"),
            ({"disk_read_errors": [{"disk": NVME, "first_lba": 0, "status": "success"}]},
             "$.faults.disk_read_errors[0].status", "a read error needs an error status"),
            ({"disk_stops_answering": [{"disk": NVME, "after_reads": 1}, {"disk": NVME, "after_reads": 2}]},
             "$.faults.disk_stops_answering[1].disk", "stops answering once already"),
            ({"variable_store": 1}, "$.faults.variable_store", "unknown field")]:
        path = machine("bad", faults)
        p = subprocess.run([bootsim, "run", path], capture_output=True, text=True)
        assert p.returncode == 2 and (path + ": " + where) in p.stderr and text in p.stderr, (faults, p.stderr[-400:])
check("malformed faults", refused)

scenario.finish("faults")
PY
