#!/usr/bin/env bash
# Every allocation of an unchanged second boot of machines/fast-boot.json, failed in turn: each
# run ends with an outcome and names the refused allocation. A refusal outside the image
# verification still hands off to the operating system loader (through the fast path, or through
# the ordinary flow once the fast path gave up) and leaves no buffer behind that neither an
# unfailed fast boot nor an ordinary boot leaves. The image verification fails closed: a refusal
# there may end the boot unbooted, with the refused image in its execution information table.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
export BOOTSIM_IMAGE_CACHE="$(dirname "$work")/image_cache"
machine="$src/machines/fast-boot.json"
failed=0
fail() { echo "FAIL $*"; failed=$((failed+1)); }

# The first boot records the boot device; every later run starts from a copy of its variables.
"$bootsim" run "$machine" --json --nvram "$work/first" >"$work/first.json" 2>"$work/first.err" || {
  echo "FAIL first boot"; cat "$work/first.err"; exit 1; }
second() {  # second NAME [OPTIONS...]
  local name="$1"; shift
  rm -rf "$work/nv-$name"; cp -r "$work/first" "$work/nv-$name"
  "$bootsim" run "$machine" --json --nvram "$work/nv-$name" "$@" >"$work/$name.json" 2>"$work/$name.err"
}
second fast || { fail "unfailed second boot"; exit 1; }
printf '\007\000\000\000\001\000\000\000' >"$work/first/LastBootFailed-b540a530-6978-4da7-91cb-7207d764d262"
second normal || { fail "ordinary second boot"; exit 1; }
rm -f "$work/first/LastBootFailed-b540a530-6978-4da7-91cb-7207d764d262"
count=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["fast_boot"]["took_fast_path"]; print(d["allocations"]["count"])' \
  "$work/fast.json") || { fail "the unfailed second boot is not fast"; exit 1; }

for n in $(seq 1 "$count"); do
  second "fail-$n" --fail-alloc "$n"
  rc=$?
  [ $rc -eq 0 ] || [ $rc -eq 1 ] || { fail "--fail-alloc $n: exit status $rc"; tail -n 20 "$work/fail-$n.err"; continue; }
  python3 - "$work/fail-$n.json" "$n" "$work/fast.json" "$work/normal.json" <<'PY' || fail "--fail-alloc $n"
import json, sys
doc = json.load(open(sys.argv[1]))
n = int(sys.argv[2])
refused = doc["allocations"]["failed"]
assert [a["index"] for a in refused] == [n], refused
if not refused[0]["caller"].startswith("ImageVerifyDriver"):
    assert doc["outcome"]["kind"] == "handoff", (refused, doc["outcome"])
    assert doc["outcome"]["image"].endswith("\\EFI\\os\\loader.efi"), doc["outcome"]
    known = {l["caller"] for f in sys.argv[3:] for l in json.load(open(f))["leaks"]}
    new = [l for l in doc["leaks"] if l["caller"] not in known]
    assert not new, new
PY
done
[ $failed -eq 0 ] && echo "fast boot allocation sweep: $count runs passed"
exit $((failed > 0))
