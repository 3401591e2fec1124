#!/usr/bin/env bash
# Allocation sweep of one machine: the boot is run once without faults, then again with one of
# its allocations refused (--fail-alloc N) for each N of the sweep. Every faulty boot must end with
# an outcome and no sanitizer report, name the refused allocation, delete no variable the
# fault-free boot keeps, and keep boot selection memory only from the places the fault-free boot
# keeps it from. (The image verification driver keeps a record of every image it deferred or
# refused; a fault that changes what is trusted changes those records, so its memory is not
# compared.)
#
# Usage: allocation_sweep.sh BOOTSIM MACHINE.json WORKDIR [SAMPLES]
# SAMPLES (default 5) allocations spread evenly over the boot, the first and the last included;
# "all" refuses every allocation in turn; "FIRST-LAST" refuses each of that range.
set -u
bootsim="$1"; machine="$2"; work="$3"; samples="${4:-5}"
rm -rf "$work"; mkdir -p "$work"
"$bootsim" run --json --no-reboot "$machine" >"$work/normal.json" 2>"$work/normal.err"
rc=$?
if [ $rc -ne 0 ] && [ $rc -ne 1 ] && [ $rc -ne 3 ]; then
  echo "FAIL $machine: the fault-free boot gave exit status $rc"; tail -n 20 "$work/normal.err"; exit 1
fi
count=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["allocations"]["count"])' "$work/normal.json") || {
  echo "FAIL $machine: the fault-free boot gave no report"; exit 1; }
indices=$(python3 - "$count" "$samples" <<'PY'
import sys
count, samples = int(sys.argv[1]), sys.argv[2]
if "-" in samples:
    first, last = map(int, samples.split("-"))
    picks = range(first, min(last, count) + 1)
elif samples == "all" or int(samples) >= count:
    picks = range(1, count + 1)
else:
    k = max(int(samples), 2)
    picks = sorted({1 + (count - 1) * i // (k - 1) for i in range(k)})
print(" ".join(map(str, picks)))
PY
)
passed=0; failed=0
for n in $indices; do
  "$bootsim" run --json --no-reboot --fail-alloc "$n" "$machine" >"$work/run.json" 2>"$work/run.err"
  rc=$?
  if [ $rc -ne 0 ] && [ $rc -ne 1 ] && [ $rc -ne 3 ]; then
    echo "FAIL --fail-alloc $n: exit status $rc"; tail -n 30 "$work/run.err"; failed=$((failed+1)); continue
  fi
  if ! python3 - "$work/normal.json" "$work/run.json" "$n" <<'PY'
import json, sys
normal, faulty, n = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), int(sys.argv[3])
problems = []
refused = [a["index"] for a in faulty["allocations"]["failed"]]
if refused != [n]:
    problems.append("allocation %d refused, the report says %s" % (n, refused))
kept = {(a["service"], a["caller"]) for a in normal["leaks"]}
extra = sorted({(a["service"], a["caller"]) for a in faulty["leaks"]
                if not a["caller"].startswith("ImageVerifyDriver+")} - kept)
if extra:
    problems.append("memory kept from places the fault-free boot frees: %s" % extra)
def deleted(doc):
    return {(v["name"], v["guid"]) for v in doc["variables"] if v["action"] == "deleted"}
extra = deleted(faulty) - deleted(normal)
if extra:
    problems.append("variables deleted that the fault-free boot keeps: %s" % sorted(extra))
for p in problems:
    print("FAIL --fail-alloc %d: %s" % (n, p))
sys.exit(1 if problems else 0)
PY
  then failed=$((failed+1)); continue; fi
  passed=$((passed+1))
done
echo "$(basename "$machine"): $passed of $count allocations refused in turn, $failed failed"
[ $failed -eq 0 ]
