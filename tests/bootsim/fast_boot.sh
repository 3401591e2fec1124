#!/usr/bin/env bash
# machines/fast-boot.json: the first boot takes the ordinary flow and records the boot device,
# the second boots it directly (steps end at 22, the launch progress code, POST code 0xFB, the
# trace message, the same image, a small fraction of the first boot's virtual time). A boot with
# a USB stick added, with "BootNext", or after a failed boot takes the ordinary flow, and two
# unchanged boots later the path is fast again. The same with the firmware images when built.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
export BOOTSIM_IMAGE_CACHE="$(dirname "$work")/image_cache"
machine="$src/machines/fast-boot.json"
failed=0
fail() { echo "FAIL $*"; failed=$((failed+1)); }

run() {  # run NAME DESCRIPTION NVRAM [OPTIONS...]: one JSON report in $work/NAME.json
  local name="$1" desc="$2" nvram="$3"; shift 3
  "$bootsim" run "$desc" --json --nvram "$nvram" "$@" >"$work/$name.json" 2>"$work/$name.err"
  local rc=$?
  [ $rc -eq 0 ] || { fail "$name: exit status $rc"; cat "$work/$name.err"; return 1; }
}

check() {  # check NAME EXPECT: EXPECT is fast, normal or normal-recording
  python3 - "$work/$1.json" "$2" <<'PY' || { fail "$1"; return 1; }
import json, sys
doc = json.load(open(sys.argv[1]))
boots = doc["boots"] if "boots" in doc else [doc]
b = boots[-1]
want = sys.argv[2]
fb = b["fast_boot"]
assert b["outcome"]["kind"] == "handoff", b["outcome"]
assert b["outcome"]["image"].endswith("\\EFI\\os\\loader.efi"), b["outcome"]["image"]
if want == "fast":
    assert fb["took_fast_path"] and fb["flow_active"], fb
    assert b["outcome"]["step"] == 22 and b["steps"][-1]["number"] == 22, b["outcome"]
    assert any(s["value"] == 0x03090001 for s in b["status_codes"]), "launch progress code"
    assert {"value": 0xFB, "width": 2} in [{"value": p["value"], "width": p["width"]} for p in b["post_codes"]], b["post_codes"]
    msgs = [t for t in b["trace_messages"] if t["master"] == 72 and t["channel"] == 14]
    assert len(msgs) == 1 and msgs[0]["text"].startswith("POSTCODE = <000000FB>"), b["trace_messages"]
    assert msgs[0]["severity"] == 4 and msgs[0]["origin"] == "8f4b8f82-9b91-4028-86e6-f4db7d4c1dff", msgs[0]
    assert fb["hooks"] == {"before_launch": 1, "at_handover": 1}, fb["hooks"]
else:
    assert not fb["took_fast_path"], fb
    assert b["outcome"]["step"] == 84, b["outcome"]
    assert not any(p["value"] == 0xFB for p in b["post_codes"]), b["post_codes"]
    assert b["trace_messages"] == [], b["trace_messages"]
PY
}

form() {  # form NAME [--efi]
  local tag="$1"; shift
  local nv="$work/$tag-nvram"

  run "$tag-two" "$machine" "$nv" --boots 2 "$@" || return
  python3 - "$work/$tag-two.json" <<'PY' || fail "$tag-two"
import json, sys
doc = json.load(open(sys.argv[1]))
first, second = doc["boots"]
created = {v["name"] for v in first["variables"] if v["action"] == "created"}
assert {"LastBoot", "FastBootOption"} <= created, created
assert not first["fast_boot"]["took_fast_path"] and first["outcome"]["step"] == 84
assert second["fast_boot"]["took_fast_path"], second["fast_boot"]
assert second["outcome"]["image"] == first["outcome"]["image"]
assert second["outcome"]["option"] == first["outcome"]["option"] == "Boot0001"
assert second["outcome"]["virtual_us"] * 100 <= first["outcome"]["virtual_us"], \
    (second["outcome"]["virtual_us"], first["outcome"]["virtual_us"])
assert second["leaks"] == [] or all(l["caller"].split("+")[0] for l in second["leaks"])
PY
  check "$tag-two" fast

  # A USB stick added: the hardware changed, the ordinary flow boots; the next boot records
  # anew and the one after it is fast again.
  python3 - "$machine" "$work/$tag-stick.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
m["disks"].append({"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)", "removable": True, "size": "64 MiB",
                   "mbr": {"partitions": [{"type": "fat16", "fat": {"bits": 16, "files": []}}]}})
json.dump(m, open(sys.argv[2], "w"))
PY
  run "$tag-stick-1" "$work/$tag-stick.json" "$nv" "$@" && check "$tag-stick-1" normal
  run "$tag-stick-2" "$work/$tag-stick.json" "$nv" "$@" && check "$tag-stick-2" normal
  run "$tag-stick-3" "$work/$tag-stick.json" "$nv" "$@" && check "$tag-stick-3" fast

  # "BootNext" names the same option: the ordinary flow takes it. The boot front end that boots
  # "BootNext" and deletes it is not part of this machine; the test removes it as it would.
  printf '\007\000\000\000\001\000' >"$nv/BootNext-8be4df61-93ca-11d2-aa0d-00e098032b8c"
  run "$tag-next-1" "$work/$tag-stick.json" "$nv" "$@" && check "$tag-next-1" normal
  rm -f "$nv/BootNext-8be4df61-93ca-11d2-aa0d-00e098032b8c"
  run "$tag-next-2" "$work/$tag-stick.json" "$nv" --boots 2 "$@" && check "$tag-next-2" fast

  # The launch through the boot front end; with a hotkey pressed the front end returns and the
  # ordinary flow boots.
  python3 - "$machine" "$work/$tag-machine-front.json" "$work/$tag-machine-hotkey.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
m["platform"]["fast_boot"]["launch"] = "front-end"
m["platform"]["front_end"] = {}
json.dump(m, open(sys.argv[2], "w"))
m["platform"]["front_end"] = {"hotkey": True}
json.dump(m, open(sys.argv[3], "w"))
PY
  run "$tag-front" "$work/$tag-machine-front.json" "$work/$tag-front-nvram" --boots 2 "$@" && \
    python3 - "$work/$tag-front.json" <<'PY' || fail "$tag-front"
import json, sys
first, second = json.load(open(sys.argv[1]))["boots"]
assert not first["fast_boot"]["took_fast_path"] and first["outcome"]["step"] == 84, first["outcome"]
assert second["fast_boot"]["took_fast_path"] and second["outcome"]["step"] == 22, second["outcome"]
assert second["outcome"]["image"] == first["outcome"]["image"]
assert second["outcome"]["option"] == "Boot0001", second["outcome"]
calls = [(c["service"], c["arguments"], c["result"]) for c in second["platform_calls"] if c["service"] == "front_end"]
assert calls == [("front_end", "fast boot launch", "launching")], calls
assert second["fast_boot"]["hooks"] == {"before_launch": 0, "at_handover": 0}, second["fast_boot"]["hooks"]
assert {"value": 0xFB, "width": 2} in [{"value": p["value"], "width": p["width"]} for p in second["post_codes"]]
PY
  run "$tag-hotkey" "$work/$tag-machine-hotkey.json" "$work/$tag-hotkey-nvram" --boots 2 "$@" && \
    python3 - "$work/$tag-hotkey.json" <<'PY' || fail "$tag-hotkey"
import json, sys
first, second = json.load(open(sys.argv[1]))["boots"]
assert not second["fast_boot"]["took_fast_path"] and second["outcome"]["step"] == 84, second["outcome"]
assert second["outcome"]["kind"] == "handoff" and second["outcome"]["image"] == first["outcome"]["image"]
calls = [c["result"] for c in second["platform_calls"] if c["service"] == "front_end"]
assert calls[0] == "a hotkey was pressed: back to the boot flow", calls
assert not any(p["value"] == 0xFB for p in second["post_codes"]), second["post_codes"]
PY

  # Partial USB support: the fast path hands the USB stack the policy's reduced list, clears
  # state byte 47 and sets it to 1 at the hand-off; when the fast path gives up (a hotkey in the
  # front end) the list and the byte it found come back exactly.
  python3 - "$machine" "$work/$tag-machine-partial.json" "$work/$tag-machine-partial-hotkey.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
usb = next(p for p in m["pci"] if p["kind"] == "usb_host")
usb["devices"] = [{"port": 1}, {"port": 2, "protocol": 2, "product": "USB Mouse"}]
m["platform"]["usb_stack"] = {"device_list": ["ffff ffff ff ff ff 00 0000000000000000"],
                              "connection_state": {"mode": 0, "enable": 5}}
m["platform"]["fast_boot"].update({"usb": "partial", "usb_partial_devices": ["ffff ffff 03 01 01 00 0000000000000000"]})
json.dump(m, open(sys.argv[2], "w"))
m["platform"]["fast_boot"]["launch"] = "front-end"
m["platform"]["front_end"] = {"hotkey": True}
json.dump(m, open(sys.argv[3], "w"))
PY
  run "$tag-partial" "$work/$tag-machine-partial.json" "$work/$tag-partial-nvram" --boots 2 "$@" && \
    python3 - "$work/$tag-partial.json" <<'PY' || fail "$tag-partial"
import json, sys
first, second = json.load(open(sys.argv[1]))["boots"]
everything, keyboards = "ffffffffffffff000000000000000000", "ffffffff030101000000000000000000"
assert first["usb_stack"] == {"connection_state": {"mode": 0, "enable": 5}, "device_list": [everything],
                              "preparation_done": first["usb_stack"]["preparation_done"]}, first["usb_stack"]
assert second["fast_boot"]["took_fast_path"], second["fast_boot"]
assert second["usb_stack"]["connection_state"] == {"mode": 0, "enable": 1}, second["usb_stack"]
assert second["usb_stack"]["device_list"] == [keyboards], second["usb_stack"]
calls = [c["arguments"] for c in second["platform_calls"] if c["service"] == "usb_stack" and c["member"] == "DeviceList"]
assert calls == ["NULL, 0, TRUE", "list, 1, TRUE", "list, 1, FALSE"], calls
PY
  run "$tag-partial-hotkey" "$work/$tag-machine-partial-hotkey.json" "$work/$tag-partial-hotkey-nvram" --boots 2 "$@" && \
    python3 - "$work/$tag-partial-hotkey.json" <<'PY' || fail "$tag-partial-hotkey"
import json, sys
first, second = json.load(open(sys.argv[1]))["boots"]
everything = "ffffffffffffff000000000000000000"
assert not second["fast_boot"]["took_fast_path"] and second["outcome"]["kind"] == "handoff", second["outcome"]
assert second["usb_stack"]["connection_state"] == {"mode": 0, "enable": 5}, second["usb_stack"]
# The saved list with its spare slot (the count read plus one) is what comes back.
assert second["usb_stack"]["device_list"] == [everything, "00" * 16], second["usb_stack"]
calls = [c["arguments"] for c in second["platform_calls"] if c["service"] == "usb_stack" and c["member"] == "DeviceList"]
assert calls[:4] == ["NULL, 0, TRUE", "list, 1, TRUE", "list, 1, FALSE", "list, 2, FALSE"], calls
PY

  # Serial ports behind the ISA bridge and on a PCI serial controller, whose classes the policy
  # keeps out of the filtered PCI connection. Every terminal is a possible console, so the first
  # boot keeps both as "ConOut"; with "ConOut" and "ConIn" cleared after it, the fast boot brings
  # the Super I/O port and the PCI one up (their terminals in "ConOutDev") only when the policy
  # asks for serial ports.
  python3 - "$machine" "$work/$tag-machine-serial.json" "$work/$tag-machine-no-serial.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
bridge = next(i for i, p in enumerate(m["pci"]) if p["kind"] == "function" and p["class"] == "0x06" and p["sub_class"] == "0x01")
m["pci"][bridge] = {"kind": "isa_bridge", "device": "0x1F", "devices": [{"hid": "PNP0303"}, {"hid": "PNP0F03"}, {"hid": "PNP0501"}]}
m["pci"].append({"kind": "function", "device": "0x1A", "class": "0x07", "sub_class": "0x00", "prog_if": "0x02", "embedded": True})
m["platform"]["fast_boot"].update({"serial": True, "ps2": True, "skip_classes": [
    {"class": "0x06", "sub_class": "0x01"}, {"class": "0x07", "sub_class": "0x00"}]})
json.dump(m, open(sys.argv[2], "w"))
m["platform"]["fast_boot"]["serial"] = False
json.dump(m, open(sys.argv[3], "w"))
PY
  for variant in serial no-serial; do
    local snv="$work/$tag-$variant-nvram"
    run "$tag-$variant-1" "$work/$tag-machine-$variant.json" "$snv" "$@" || continue
    rm -f "$snv"/ConOut-8be4df61-93ca-11d2-aa0d-00e098032b8c "$snv"/ConIn-8be4df61-93ca-11d2-aa0d-00e098032b8c
    run "$tag-$variant-2" "$work/$tag-machine-$variant.json" "$snv" "$@" && \
      python3 - "$work/$tag-$variant-1.json" "$work/$tag-$variant-2.json" "$variant" <<'PY' || fail "$tag-$variant"
import json, struct, sys
first, second = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
on = sys.argv[3] == "serial"
def node(t, s, payload): return bytes([t, s]) + struct.pack("<H", 4 + len(payload)) + payload
root = node(2, 1, struct.pack("<II", 0x0A0341D0, 0))
terminal = node(3, 14, struct.pack("<IQBBB", 0, 115200, 8, 1, 1)) + node(3, 10, bytes.fromhex("5347c1e0bef9d2119a0c0090273fc14d"))
sio_serial = root + node(1, 1, bytes([0, 0x1F])) + node(2, 1, struct.pack("<II", 0x050141D0, 0)) + terminal
pci_serial = root + node(1, 1, bytes([0, 0x1A])) + terminal
def value(boot, name):
    v = [v for v in boot["variables"] if v["name"] == name and v["action"] != "deleted"]
    return bytes.fromhex(v[-1]["data"]) if v else b""
assert not first["fast_boot"]["took_fast_path"] and second["fast_boot"]["took_fast_path"], second["fast_boot"]
for path in (sio_serial, pci_serial):
    assert path in value(first, "ConOut"), value(first, "ConOut").hex()
    assert (path in value(second, "ConOutDev")) == on, (sys.argv[3], value(second, "ConOutDev").hex())
PY
  done

  # The last boot failed on the way.
  printf '\007\000\000\000\001\000\000\000' >"$nv/LastBootFailed-b540a530-6978-4da7-91cb-7207d764d262"
  run "$tag-failed-1" "$work/$tag-stick.json" "$nv" "$@" && check "$tag-failed-1" normal
  run "$tag-failed-2" "$work/$tag-stick.json" "$nv" --boots 2 "$@" && check "$tag-failed-2" fast
}

form shared
# The firmware images run in the release (unsanitized) build of bootsim.
release="${TEST_RELEASE_BOOTSIM:-$src/build/release/tools/bootsim/bootsim}"
firmware="${TEST_FIRMWARE_DIR:-$src/build/firmware}"
if [ -x "$release" ] && [ -f "$firmware/BootSelectDriver.efi" ] && [ -f "$firmware/ImageVerifyDriver.efi" ]; then
  bootsim="$release"
  export BOOTSIM_FIRMWARE_DIR="$firmware"
  form efi --efi
fi

[ $failed -eq 0 ] && echo "fast boot: all checks passed"
exit $((failed > 0))
