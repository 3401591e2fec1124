#!/usr/bin/env bash
# The firmware images and the shared objects boot the built-in machine the same way: the JSON
# reports agree in everything but code addresses. Runs the release (unsanitized) bootsim, which
# can run firmware images; skipped (77) when the release or firmware build is missing.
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
for machine in "" "$src"/tests/machines/*.json; do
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
echo "1 passed, 0 failed"
