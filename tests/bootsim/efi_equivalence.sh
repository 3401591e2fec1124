#!/usr/bin/env bash
# The firmware images and the shared objects boot the test and example machines the same way and
# judge images the same way: the JSON reports of run agree in everything but code addresses, those
# of verify in everything. Runs the release (unsanitized) bootsim, which can run firmware images;
# skipped (77) when the release or firmware build is missing.
set -u
src="$2"; work="$3"
bootsim="${TEST_RELEASE_BOOTSIM:-$src/build/release/tools/bootsim/bootsim}"
firmware="${TEST_FIRMWARE_DIR:-$src/build/firmware}"
if [ ! -x "$bootsim" ] || [ ! -f "$firmware/BootSelectDriver.efi" ] || [ ! -f "$firmware/ImageVerifyDriver.efi" ]; then
  echo "skipped: needs build/release (make release) and build/firmware (make firmware)"
  exit 77
fi
rm -rf "$work"; mkdir -p "$work"
shopt -s nullglob
for machine in "" "$src"/tests/machines/*.json "$src"/machines/*.json; do
  label=${machine:-built-in}
  BOOTSIM_FIRMWARE_DIR="$firmware" "$bootsim" run $machine --json >"$work/so.json" 2>"$work/so.err"
  so=$?
  BOOTSIM_FIRMWARE_DIR="$firmware" "$bootsim" run $machine --efi --json >"$work/efi.json" 2>"$work/efi.err"
  efi=$?
  if [ $so -ne $efi ]; then
    echo "FAIL $label: exit status $so with shared objects, $efi with firmware images"; cat "$work/efi.err"; exit 1
  fi
  python3 - "$work/so.json" "$work/efi.json" "$label" <<'PY' || exit 1
import json, sys
def normal(doc):
    # Code addresses differ between the two forms of a driver; nothing else may.
    if isinstance(doc, dict):
        return {k: normal(v) for k, v in doc.items() if k not in ("drivers", "caller")}
    if isinstance(doc, list):
        return [normal(v) for v in doc]
    return doc
a, b = (normal(json.load(open(p))) for p in sys.argv[1:3])
if a != b:
    for key in a:
        if a.get(key) != b.get(key):
            print("FAIL %s: reports differ in %s" % (sys.argv[3], key))
            print("  shared objects:  %s" % json.dumps(a.get(key))[:400])
            print("  firmware images: %s" % json.dumps(b.get(key))[:400])
    sys.exit(1)
PY
done
passed=1; failed=0

# verify --efi gives the decision, the actions, the digest and the deciding entry that the shared
# object gives. The driver image hashes only what it checks: with Secure Boot and audit mode off
# its report has no digest ("no-digest"), and is otherwise the same.
. "$src/tests/bootsim/image_verify_fixtures.inc"
make_fixtures "$work"
w="$work"
cp "$w/sbsigned.efi" "$w/tampered.efi"
printf '\377' | dd of="$w/tampered.efi" bs=1 seek=1100 conv=notrunc 2>/dev/null
while IFS='|' read -r name expect args; do
  BOOTSIM_FIRMWARE_DIR="$firmware" "$bootsim" verify $args --json >"$work/so.json" 2>"$work/so.err"
  so=$?
  BOOTSIM_FIRMWARE_DIR="$firmware" "$bootsim" verify $args --efi --json >"$work/efi.json" 2>"$work/efi.err"
  efi=$?
  if [ $so -ne $efi ] || [ $so -gt 1 ]; then
    echo "FAIL verify $name: exit status $so with the shared object, $efi with the firmware image"
    cat "$work/so.err" "$work/efi.err"; failed=$((failed+1)); continue
  fi
  if python3 - "$work/so.json" "$work/efi.json" "$name" "$expect" <<'PY'; then
import json, sys
so, efi = (json.load(open(p)) for p in sys.argv[1:3])
name, expect = sys.argv[3:5]
if expect == "no-digest":
    if so["sha256"] is None or efi["sha256"] is not None or "digest_error" not in efi:
        print("FAIL verify %s: expected a digest from the shared object only" % name); sys.exit(1)
    for doc in (so, efi):
        doc.pop("sha256"); doc.pop("digest_error", None)
if so != efi:
    for key in sorted(set(so) | set(efi)):
        if so.get(key) != efi.get(key):
            print("FAIL verify %s: reports differ in %s" % (name, key))
            print("  shared object:  %s" % json.dumps(so.get(key))[:400])
            print("  firmware image: %s" % json.dumps(efi.get(key))[:400])
    sys.exit(1)
PY
    passed=$((passed+1))
  else
    failed=$((failed+1))
  fi
done <<CASES
signer in db|same|$w/sbsigned.efi --db $w/root.esl
image digest in dbx|same|$w/sbsigned.efi --db $w/root.esl --dbx $w/app-sha256.esl
signer in dbx|same|$w/sbsigned.efi --db $w/root.esl --dbx $w/signer.der
certificate hash revoked before the time stamp|same|$w/stamped.efi --db $w/root.esl --dbx $w/signer-hash-2021.esl --dbt $w/tsaroot.esl
root in db revoked by its hash|same|$w/sbsigned.efi --db $w/root.esl --dbx $w/root-hash.esl
root hash revoked after the time stamp|same|$w/stamped.efi --db $w/root.esl --dbx $w/root-hash-2022.esl --dbt $w/tsaroot.esl
audit mode|same|$w/app.efi --audit-mode 1
audit mode, signer in db|same|$w/sbsigned.efi --db $w/root.esl --audit-mode 1
tampered byte|same|$w/tampered.efi --db $w/root.esl
Secure Boot off|no-digest|$w/app.efi --secure-boot 0
CASES
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
