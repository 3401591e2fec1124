#!/usr/bin/env bash
# --plot writes the boot as a timeline: valid XML, SVG, one bar per step that spent virtual time,
# a status code mark per status code and the outcome; a file that cannot be written is refused
# with the reason.
set -u
bootsim="$1"; work="$3"
rm -rf "$work"; mkdir -p "$work"
failed=0
"$bootsim" run --json --plot "$work/boot.svg" >"$work/boot.json" 2>/dev/null
python3 - "$work/boot.svg" "$work/boot.json" <<'PY' || failed=$((failed+1))
import json, sys
import xml.etree.ElementTree as ET
svg = ET.parse(sys.argv[1]).getroot()
doc = json.load(open(sys.argv[2]))
ns = "{http://www.w3.org/2000/svg}"
assert svg.tag == ns + "svg", svg.tag
bars = [r for r in svg.iter(ns + "rect") if r.get("class") == "step"]
timed = [s for s in doc["steps"] if s["duration_us"] > 0]
assert len(bars) == len(timed) and timed, (len(bars), len(timed))
assert any("ConnectAllStep" in (b.find(ns + "title").text or "") for b in bars)
marks = [l for l in svg.iter(ns + "line") if l.get("class") == "status"]
assert len(marks) == len(doc["status_codes"]), (len(marks), len(doc["status_codes"]))
assert [l for l in svg.iter(ns + "line") if l.get("class") == "outcome"], "no outcome mark"
PY
out=$("$bootsim" run --plot "$work/missing/boot.svg" 2>&1 >/dev/null); rc=$?
[ $rc -eq 2 ] && grep -qF "bootsim: --plot $work/missing/boot.svg: cannot write the file (No such file or directory)" <<<"$out" ||
  { echo "FAIL an unwritable --plot file: status $rc, $out"; failed=$((failed+1)); }
echo "plot checks: $failed failed"
[ $failed -eq 0 ]
