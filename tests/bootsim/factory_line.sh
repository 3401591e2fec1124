#!/usr/bin/env bash
# machines/factory-line.json over one variable directory: the first boot closes the manufacturing
# window (the chipset register loses bits 15 and 22) and resets at step 4, the second clears the
# built-in image setting and resets at step 5, the third hands off. The variables keep the
# closed window. The same with the firmware images when built.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
export BOOTSIM_IMAGE_CACHE="$(dirname "$work")/image_cache"
failed=0
fail() { echo "FAIL $*"; failed=$((failed+1)); }

form() {  # form TAG [--efi]
  local tag="$1"; shift
  local nv="$work/$tag-nvram"
  mkdir -p "$nv"
  "$bootsim" run "$src/machines/factory-line.json" --boots 3 --nvram "$nv" --json "$@" >"$work/$tag.json" \
    2>"$work/$tag.err" || { fail "$tag: exit status $?"; cat "$work/$tag.err"; return; }
  python3 - "$work/$tag.json" "$nv" <<'PY' || fail "$tag"
import json, os, sys
doc = json.load(open(sys.argv[1]))
nv = sys.argv[2]
boots = doc["boots"]
first, second, third = boots[0], boots[1], boots[2]
assert (first["outcome"]["kind"], first["outcome"]["step"]) == ("reset", 4), first["outcome"]
assert first["outcome"]["reset_type"] == 0, first["outcome"]
reg = first["io_registers"][0]
assert reg["port"] == 0x1854 and reg["initial"] == 0x00C08000, reg
assert [(w["value"], w["step"]) for w in reg["writes"]] == [(0x00800000, 4)], reg["writes"]
assert (second["outcome"]["kind"], second["outcome"]["step"]) == ("reset", 5), second["outcome"]
assert second["io_registers"][0]["writes"] == [], second["io_registers"]
assert third["outcome"]["kind"] == "handoff", third["outcome"]
assert all(b["outcome"]["kind"] == "handoff" for b in boots[2:]), [b["outcome"]["kind"] for b in boots]

def var(name, guid):
    path = os.path.join(nv, name + "-" + guid)
    return open(path, "rb").read()[4:] if os.path.exists(path) else None
assert var("SecureBootSetup", "7b59104a-c00d-4158-87ff-f04d6396a915")[:3] == b"\x01\x01\x01"
assert var("OemSecurebootStatus", "ca23243b-7cfa-4825-a862-8856c2c01def") == b"\x00"
assert var("FactoryLineKey", "c2f4eacd-c369-4da2-8f9b-4d4c2b662c1f") is None
assert var("Setup", "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9")[0xF3F] == 0
PY
}

form shared

# Without the closing request the window stays open: the key variable has the board's own name.
python3 - "$src/machines/factory-line.json" "$work/open-window.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["variables"] = [v for v in d["variables"] if v["name"] != "OemManufactureKey"]
json.dump(d, open(sys.argv[2], "w"))
PY
mkdir -p "$work/open-nvram"
"$bootsim" run "$work/open-window.json" --nvram "$work/open-nvram" >/dev/null 2>"$work/open.err" ||
  { fail "open window: exit status $?"; cat "$work/open.err"; }
[ -f "$work/open-nvram/FactoryLineKey-c2f4eacd-c369-4da2-8f9b-4d4c2b662c1f" ] || fail "open window: no FactoryLineKey"
[ ! -e "$work/open-nvram/#Wd4Pz!kq8Rb&Ty5Hx!-c2f4eacd-c369-4da2-8f9b-4d4c2b662c1f" ] || fail "open window: default name"
release="${TEST_RELEASE_BOOTSIM:-$src/build/release/tools/bootsim/bootsim}"
firmware="${TEST_FIRMWARE_DIR:-$src/build/firmware}"
if [ -x "$release" ] && [ -f "$firmware/BootSelectDriver.efi" ] && [ -f "$firmware/ImageVerifyDriver.efi" ]; then
  bootsim="$release"
  export BOOTSIM_FIRMWARE_DIR="$firmware"
  form efi --efi
fi

[ $failed -eq 0 ] && echo "factory line: all checks passed"
exit $((failed > 0))
