#!/usr/bin/env bash
# The built-in machine boots, its JSON report has the documented fields, and two runs on one
# variable directory are two boots of one machine: the second sees what the first wrote.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
failed=0
fail() { echo "FAIL $*"; failed=$((failed+1)); }

"$bootsim" run --json --nvram "$work/nvram" >"$work/first.json" 2>"$work/first.err"
rc=$?
case $rc in 0|1|3) ;; *) fail "first boot: exit status $rc"; cat "$work/first.err";; esac
python3 - "$work/first.json" "$rc" "$src/docs/bootsim-run.md" <<'PY' || failed=$((failed+1))
import json, re, sys
doc = json.load(open(sys.argv[1]))
rc = int(sys.argv[2])
# The fields are those the JSON table of the documentation lists (trace only with --trace).
table = open(sys.argv[3]).read().split("## The JSON report", 1)[1]
documented = set(re.findall(r"^\| `(\w+)` \|", table, re.M)) - {"trace"}
assert set(doc) == documented, "undocumented %s, missing %s" % (set(doc) - documented, documented - set(doc))
kind = doc["outcome"]["kind"]
assert kind in ("handoff", "returned", "reset", "halt"), kind
assert {"handoff": 0, "returned": 1, "reset": 3, "halt": 3}[kind] == rc, (kind, rc)
if kind == "handoff":
    assert "option" in doc["outcome"] and "image" in doc["outcome"]
for s in doc["steps"]:
    assert isinstance(s["number"], int) and isinstance(s["virtual_us"], int)
    assert isinstance(s["duration_us"], int), s
    assert re.fullmatch(r"[A-Z][A-Za-z0-9]+", s["name"]), s
assert [s["number"] for s in doc["steps"]] == list(range(1, len(doc["steps"]) + 1))
assert next(s for s in doc["steps"] if s["name"] == "ConnectAllStep")["duration_us"] > 0
# The default machine's boot: the hand-off names its option, description and image.
reason = doc["outcome"]["reason"]
assert kind == "handoff" and '"Windows Boot Manager"' in reason and "bootmgfw.efi" in reason, reason
for v in doc["variables"]:
    assert {"name", "guid", "attributes", "action", "data"} <= v.keys(), v
    bytes.fromhex(v["data"])
for c in doc["status_codes"]:
    assert {"type", "value"} <= c.keys()
    # Every code of the default boot is one the status code definitions name, part by part.
    assert re.fullmatch(r"EFI_[A-Z0-9_]+ \| EFI_[A-Z0-9_]+", c["name"]), c
    assert c["type_name"] == "EFI_PROGRESS_CODE", c
assert any(c["name"] == "EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT" for c in doc["status_codes"])
assert doc["dispatched"] == [{"driver": d, "load": "EFI_SUCCESS", "start": "EFI_SUCCESS"}
                             for d in ("ImageVerifyDriver", "BootSelectDriver")], doc["dispatched"]
assert isinstance(doc["allocations"]["count"], int)
assert isinstance(doc["leaks"], list)
# The default boot loses no memory; what it keeps is held by something, and named by function.
assert doc["leaks"] == [], doc["leaks"]
assert doc["retained"], "the drivers keep their work buffers and handle lists"
# The drivers' callers by function; the platform's own models (the emulated xHCI bus driver's
# device context array, held by its bus-master mapping) by module and offset.
ours = [a for a in doc["retained"] if a["caller"].startswith(("BootSelectDriver", "ImageVerifyDriver"))]
assert ours, doc["retained"]
for a in doc["retained"]:
    if a in ours:
        assert re.fullmatch(r"(BootSelectDriver|ImageVerifyDriver)![A-Za-z_][\w:<>.]*\+0x[0-9a-f]+", a["caller"]), a
    else:
        assert re.fullmatch(r"[\w.+-]+\+0x[0-9a-f]+", a["caller"]) and a["held_by"].startswith("a bus-master mapping"), a
    assert a["held_by"], a
names = [v["name"] for v in doc["variables"] if v["action"] == "created"]
assert "Timeout" in names, "the first boot creates Timeout: %s" % names
# The description's own non-volatile variables are new to the --nvram store: the first boot
# writes them there, and the report says so.
by = {v["name"]: v["by"] for v in doc["variables"] if v["action"] == "created"}
assert all(by.get(n) == "description" for n in ("Setup", "SaSetup", "PchSetup")), by
assert by["Timeout"] == "firmware", by
PY
[ -f "$work/nvram/Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c" ] || fail "Timeout was not written back to the directory"

"$bootsim" run --json --nvram "$work/nvram" >"$work/second.json" 2>"$work/second.err"
python3 - "$work/second.json" <<'PY' || failed=$((failed+1))
import json, sys
doc = json.load(open(sys.argv[1]))
touched = [v for v in doc["variables"] if v["name"] == "Timeout"]
assert not touched, "the second boot found Timeout and left it alone: %s" % touched
PY

# A variable the directory holds replaces the one the description gives, and is kept.
printf '\007\000\000\000fr-FR\000' >"$work/nvram/PlatformLang-8be4df61-93ca-11d2-aa0d-00e098032b8c"
"$bootsim" run --nvram "$work/nvram" >/dev/null 2>&1
[ "$(tail -c 6 "$work/nvram/PlatformLang-8be4df61-93ca-11d2-aa0d-00e098032b8c" | tr -d '\0')" = "fr-FR" ] ||
  fail "the description's PlatformLang was written over the stored one"

# Files of a variable directory that are no variables (an efivarfs directory can hold such) are
# named in both reports with the reason, and left as they were.
g=8be4df61-93ca-11d2-aa0d-00e098032b8c
mkdir -p "$work/junk"
printf 'x' >"$work/junk/ab"
printf '\007\000' >"$work/junk/Short-$g"
printf '\006\000\000\000\001' >"$work/junk/Volatile-$g"
mkdir "$work/junk/sub-$g"
touch "$work/junk/$(printf 'bad\377')-$g"  # a name with no UTF-8 form
"$bootsim" run --json --nvram "$work/junk" >"$work/junk.json" 2>/dev/null
python3 - "$work/junk.json" <<'PY' || failed=$((failed+1))
import json, sys
doc = json.load(open(sys.argv[1]))
refused = {p["file"]: p["reason"] for p in doc["variable_files_refused"]}
g = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
assert set(refused) == {"ab", "Short-" + g, "Volatile-" + g, "sub-" + g, "bad\ufffd-" + g}, refused
assert "Name-GUID" in refused["ab"] and "four attribute bytes" in refused["Short-" + g], refused
assert doc["variables_not_saved"] is None, doc["variables_not_saved"]
PY
"$bootsim" run --nvram "$work/junk" 2>/dev/null | grep -qF "variable file refused: Short-$g: shorter than the four attribute bytes" ||
  fail "the text report does not name a refused variable file"
[ "$(od -An -tx1 "$work/junk/Short-$g" | tr -d ' ')" = "0700" ] || fail "a refused variable file was changed"

# A driver that does not load is named with the status, beside the outcome it leads to.
mkdir -p "$work/bad-drivers"
echo "not an object file" >"$work/bad-drivers/ImageVerifyDriver.so"
echo "not an object file" >"$work/bad-drivers/BootSelectDriver.so"
BOOTSIM_DRIVER_DIR="$work/bad-drivers" "$bootsim" run 2>/dev/null | grep "^drivers:" |
  grep -qF "drivers: ImageVerifyDriver not loaded (LoadImage: EFI_LOAD_ERROR), BootSelectDriver not loaded" ||
  fail "drivers that did not load are not named in the report"

# A variable directory that cannot take the variables is refused before the boot (exit 2, the
# directory named), not found out after it with the variables lost; a missing one is made.
touch "$work/plain"
while IFS='|' read -r dir text; do
  out=$("$bootsim" run --nvram "$dir" 2>&1 >/dev/null); rc=$?
  [ $rc -eq 2 ] && grep -qF -- "$text" <<<"$out" || fail "--nvram '$dir': exit status $rc, message: $out"
done <<EOF
|--nvram needs a directory name
$work/plain|--nvram $work/plain: not a directory
$work/missing/nvram|--nvram $work/missing/nvram: does not exist, and cannot be made
EOF
[ ! -e "$work/missing" ] || fail "a refused --nvram made a directory"
"$bootsim" run --nvram "$work/new/" >/dev/null 2>&1
[ -f "$work/new/Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c" ] || fail "a missing --nvram directory was not made"

# --boots 2 without --nvram: the second boot runs on what the first wrote, kept in a scratch
# directory under $TMPDIR that is gone afterwards; a TMPDIR that cannot take it is refused.
mkdir -p "$work/tmp"
TMPDIR="$work/tmp" "$bootsim" run --boots 2 --json >"$work/boots.json" 2>/dev/null
python3 - "$work/boots.json" <<'PY' || fail "--boots 2 did not boot twice on one variable store"
import json, sys
boots = json.load(open(sys.argv[1]))["boots"]
assert len(boots) == 2, len(boots)
created = lambda b: [v["name"] for v in b["variables"] if v["action"] == "created"]
assert "Timeout" in created(boots[0]) and "Timeout" not in created(boots[1]), (created(boots[0]), created(boots[1]))
PY
[ -z "$(ls -A "$work/tmp")" ] || fail "--boots left its scratch variable directory behind"
out=$(TMPDIR="$work/no-such-dir" "$bootsim" run --boots 2 2>&1); rc=$?
[ $rc -eq 2 ] && grep -qF "directory in $work/no-such-dir" <<<"$out" || fail "an unusable TMPDIR: exit $rc, $out"

# Steps and authenticated images come from the description's step hook and authentication log:
# the built-in machine has both, a machine without them reports neither (null, and a line that
# says so), and bootsim adds no platform service of its own.
python3 - "$work/first.json" <<'PY' || fail "the built-in machine's report has no steps or images"
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["steps"] and doc["steps"][0]["number"] == 1, doc["steps"][:1]
assert doc["images"], doc["images"]
PY
echo '{"name": "bare"}' >"$work/bare.json"
"$bootsim" run --json "$work/bare.json" >"$work/bare-report.json" 2>/dev/null
python3 - "$work/bare-report.json" <<'PY' || fail "a machine without a step hook or an authentication log reports them"
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["steps"] is None and doc["images"] is None, (doc["steps"], doc["images"])
PY
"$bootsim" run "$work/bare.json" 2>/dev/null | grep -qF "steps: not recorded (the machine has no platform.step_hook)" ||
  fail "the text report of a machine without a step hook does not say so"

# The text report leads with the outcome.
"$bootsim" run >"$work/report.txt" 2>/dev/null
sed -n 2p "$work/report.txt" | grep -q '^outcome: ' || fail "the report does not lead with the outcome"

echo "run checks: $failed failed"
[ $failed -eq 0 ]
