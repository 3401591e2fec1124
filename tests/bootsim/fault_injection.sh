#!/usr/bin/env bash
# Every allocation of a boot of the built-in machine, failed in turn: each run ends with an
# outcome (never a crash or a sanitizer report), and its report names the refused allocation.
set -u
bootsim="$1"; work="$3"
rm -rf "$work"; mkdir -p "$work"
"$bootsim" run --json >"$work/normal.json" 2>"$work/normal.err"
count=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["allocations"]["count"])' "$work/normal.json") || {
  echo "FAIL: the normal boot gave no report"; cat "$work/normal.err"; exit 1; }
passed=0; failed=0
# The index is the decimal number typed (a leading 0 is no octal, past 64 bits is refused), and one
# past the last request says that nothing was refused.
"$bootsim" run --json --fail-alloc 010 2>/dev/null |
  python3 -c 'import json,sys; assert [a["index"] for a in json.load(sys.stdin)["allocations"]["failed"]] == [10]' ||
  { echo "FAIL --fail-alloc 010 is not allocation 10"; failed=$((failed+1)); }
for n in 0 0x5 18446744073709551616 -1 ""; do
  "$bootsim" run --fail-alloc "$n" >/dev/null 2>&1; rc=$?
  [ $rc -eq 2 ] || { echo "FAIL --fail-alloc '$n': exit status $rc, expected 2"; failed=$((failed+1)); }
done
"$bootsim" run --fail-alloc $((count + 1)) 2>/dev/null | grep -qF "fault injection refused none" ||
  { echo "FAIL --fail-alloc past the last request is not reported"; failed=$((failed+1)); }
for n in $(seq 1 "$count"); do
  "$bootsim" run --json --fail-alloc "$n" >"$work/run.json" 2>"$work/run.err"
  rc=$?
  if [ $rc -ne 0 ] && [ $rc -ne 1 ] && [ $rc -ne 3 ]; then
    echo "FAIL --fail-alloc $n: exit status $rc"; tail -n 30 "$work/run.err"; failed=$((failed+1)); continue
  fi
  if ! python3 - "$work/run.json" "$n" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
n = int(sys.argv[2])
refused = [a["index"] for a in doc["allocations"]["failed"]]
assert refused == [n], "allocation %d refused, report says %s" % (n, refused)
PY
  then failed=$((failed+1)); continue; fi
  passed=$((passed+1))
done

# Every variable the boot writes, its writes refused in turn (--fail-set-variable, as a full store
# refuses them): each run ends with an outcome, says where the fault was injected, and deletes
# nothing the fault-free boot keeps.
names=$(python3 -c '
import json, sys
seen = []
for v in json.load(open(sys.argv[1]))["variables"]:
    if v["action"] != "deleted" and v.get("by") != "description" and v["name"] not in seen and v["name"].isprintable() and v["name"].isascii():
        seen.append(v["name"])
print("\n".join(seen))' "$work/normal.json")
[ -n "$names" ] || { echo "FAIL: the normal boot wrote no variable"; failed=$((failed+1)); }
while IFS= read -r name; do
  [ -n "$name" ] || continue
  "$bootsim" run --json --trace --fail-set-variable "$name" >"$work/run.json" 2>"$work/run.err"
  rc=$?
  if [ $rc -ne 0 ] && [ $rc -ne 1 ] && [ $rc -ne 3 ]; then
    echo "FAIL --fail-set-variable $name: exit status $rc"; tail -n 30 "$work/run.err"; failed=$((failed+1)); continue
  fi
  if ! python3 - "$work/normal.json" "$work/run.json" "$name" <<'PY'
import json, sys
normal, faulty, name = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), sys.argv[3]
assert "FaultInjected" in json.dumps(faulty), "no injected fault for %s" % name
def deleted(doc):
    return {(v["name"], v["guid"]) for v in doc["variables"] if v["action"] == "deleted"}
extra = deleted(faulty) - deleted(normal)
assert not extra, "refusing %s deleted %s" % (name, sorted(extra))
PY
  then failed=$((failed+1)); continue; fi
  passed=$((passed+1))
done <<<"$names"
"$bootsim" run --fail-set-variable "" >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || { echo "FAIL --fail-set-variable '': exit status $rc, expected 2"; failed=$((failed+1)); }
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
