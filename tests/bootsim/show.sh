#!/usr/bin/env bash
# bootsim show decodes variable files as the firmware reads them: a load option's device path in
# UEFI text, an order variable, a signature database made by efitools; malformed data is named
# with its offset and gives exit status 1; a file that is not a variable gives 2.
set -u
bootsim="$(realpath "$1")"; work="$3"
rm -rf "$work"; mkdir -p "$work"; cd "$work" || exit 1
failed=0
fail() { echo "FAIL $*"; failed=$((failed+1)); }
g=8be4df61-93ca-11d2-aa0d-00e098032b8c
python3 - "$g" <<'PY'
import struct, sys
g = sys.argv[1]
def node(t, s, payload): return bytes([t, s]) + struct.pack('<H', 4 + len(payload)) + payload
hd = node(4, 1, struct.pack('<IQQ', 1, 2048, 204800) + bytes(range(16)) + bytes([2, 2]))
fp = node(4, 4, '\\EFI\\os\\loader.efi'.encode('utf-16-le') + b'\0\0')
end = bytes([0x7f, 0xff, 4, 0])
pci = node(2, 1, struct.pack('<II', 0x0a0341d0, 0)) + node(1, 1, bytes([0, 0x1d]))
paths = hd + fp + end + pci + end  # two device paths in one list
desc = 'My OS'.encode('utf-16-le') + b'\0\0'
attrs = struct.pack('<I', 7)
open('Boot0001-' + g, 'wb').write(attrs + struct.pack('<IH', 1, len(paths)) + desc + paths + b'\xab')
open('BootOrder-' + g, 'wb').write(attrs + struct.pack('<HH', 1, 0x1a) + b'\x05')
open('Boot0002-' + g, 'wb').write(attrs + struct.pack('<IH', 1, 200) + desc + hd + fp + end)
open('Boot0003-' + g, 'wb').write(attrs + struct.pack('<IH', 1, 0) + desc)
lone = struct.pack('<3H', 0x41, 0xD800, 0)  # a lone surrogate: UTF-16 with no UTF-8 form
open('Boot0004-' + g, 'wb').write(attrs + struct.pack('<IH', 1, len(end)) + lone + end)
PY
"$bootsim" show --json "Boot0001-$g" >opt.json 2>/dev/null || fail "a good load option gave status $?"
python3 - opt.json <<'PY' || failed=$((failed+1))
import json, sys
d = json.load(open(sys.argv[1]))
assert d["description"] == "My OS", d
assert d["device_paths"] == ["HD(1,GPT,03020100-0504-0706-0809-0A0B0C0D0E0F,0x800,0x32000)/\\EFI\\os\\loader.efi",
                             "PciRoot(0x0)/Pci(0x1D,0x0)"], d["device_paths"]
assert d["optional_data"] == "ab" and d["attribute_names"] == ["ACTIVE"]
PY
"$bootsim" show --json "BootOrder-$g" >order.json 2>/dev/null
[ $? -eq 1 ] || fail "an odd-sized order variable should give status 1"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["options"]==["0001","001A"] and d["offset"]==4, d' order.json \
  || fail "order variable decoded wrong"
"$bootsim" show --json "Boot0003-$g" >empty.json 2>/dev/null
[ $? -eq 1 ] || fail "a load option without a device path should give status 1"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert "list is empty" in d["error"] and d["offset"]==4, d' empty.json \
  || fail "a load option without a device path is not named"
"$bootsim" show --json "Boot0004-$g" >lone.json 2>/dev/null || fail "a description with a lone surrogate gave status $?"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["description"].startswith("A\ufffd"), d' lone.json \
  || fail "a description with a lone surrogate is not shown with a replacement character"
# BootNext holds exactly one option number: a firmware reading two bytes does not read another size.
for data in '\001\000\002\000' '\001'; do
  printf "\007\000\000\000$data" >"BootNext-$g"
  "$bootsim" show "BootNext-$g" | grep -q "^error: BootNext holds one 2-byte option number" ||
    fail "a BootNext of another size than 2 is not named as malformed"
done
printf '\007\000\000\000\003\000' >"BootNext-$g"
"$bootsim" show "BootNext-$g" >/dev/null || fail "a 2-byte BootNext gave status $?"
cp "Boot0001-$g" "Boot00ab-$g"
"$bootsim" show --json "Boot00ab-$g" | python3 -c 'import json,sys; assert json.load(sys.stdin)["kind"] == "load-option"' ||
  fail "a boot option with lower-case digits is not decoded as one"
"$bootsim" show --json "Boot0002-$g" >bad.json 2>/dev/null
[ $? -eq 1 ] || fail "a file path list past the end should give status 1"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert "past the end" in d["error"] and d["offset"]==18, d' bad.json \
  || fail "malformed load option not named with its offset"
# A signature database as efitools writes it: one X.509 list from a fresh certificate.
openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 1 -subj "/CN=Show Test Signer" 2>/dev/null
openssl x509 -in c.pem -outform DER -out c.der
cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 c.pem db.esl >/dev/null
"$bootsim" show --json --name db db.esl >db.json 2>/dev/null || fail "a good signature database gave status $?"
python3 -c '
import json,sys
d=json.load(open(sys.argv[1]))
e=d["lists"][0]["entries"][0]
assert d["lists"][0]["type"]=="X509" and "Show Test Signer" in e["subject"], d
assert e["owner"].upper()=="11111111-2222-3333-4444-555555555555", e' db.json || fail "signature database decoded wrong"
# The same lists as a signed update (.auth): decoded after the authentication descriptor.
sign-efi-sig-list -k k.pem -c c.pem db db.esl db.auth >/dev/null 2>&1 || fail "sign-efi-sig-list failed"
"$bootsim" show --json --name db db.auth >auth.json 2>/dev/null || fail "a signed database update gave status $?"
python3 -c '
import json,sys
d=json.load(open(sys.argv[1]))
assert d["signed_update_descriptor_size"] > 40 and "Show Test Signer" in d["lists"][0]["entries"][0]["subject"], d' auth.json ||
  fail "signed database update decoded wrong"
# Memory type information arrays as the PEI side reads them: a good one, and each fault with the
# offset where the reading stops.
mti=4c19049f-4137-4dd3-9c10-8b97a83ffdfa
python3 - "$mti" "$bootsim" <<'PY2' || fail "memory type information cases"
import json, struct, subprocess, sys
g, BOOTSIM = sys.argv[1:3]
def show(name, entries, tail=b""):
    data = b"".join(struct.pack("<II", t, n) for t, n in entries) + tail
    f = name + "-" + g
    open(f, "wb").write(struct.pack("<I", 3) + data)
    p = subprocess.run([BOOTSIM, "show", "--json", f], capture_output=True, text=True)
    return p.returncode, json.loads(p.stdout)
rc, d = show("MemoryTypeInformation", [(9, 64), (6, 160), (15, 0)])
assert rc == 0 and d["kind"] == "memory-type-information" and "error" not in d, (rc, d)
assert d["entries"] == [{"type": 9, "type_name": "acpi-reclaim", "pages": 64},
                        {"type": 6, "type_name": "runtime-services-data", "pages": 160},
                        {"type": 15, "type_name": "end"}], d["entries"]
for entries, tail, error, offset in [
        ([(9, 64), (6, 160)], b"\x0f\0\0", "is 19 bytes, not whole 8-byte entries", 16),
        ([(9, 64), (6, 160)], b"", "lacks the terminating entry (type 15)", 16),
        ([(9, 64), (15, 0), (6, 160)], b"", "ends at entry 1 before its last", 16),
        ([(6, 1)] * 16 + [(15, 0)], b"", "has 17 entries, more than 16", 128),
        ([], b"", "is 0 bytes, not whole 8-byte entries", 0)]:
    rc, d = show("PreviousMemoryTypeInformation", entries, tail)
    assert rc == 1 and d["error"] == "the array " + error and d["offset"] == offset, (entries, rc, d)
PY2
echo "not a variable" >plainfile
"$bootsim" show plainfile >/dev/null 2>&1
[ $? -eq 2 ] || fail "a file not named Name-GUID should give status 2"
echo "show checks: $failed failed"
[ $failed -eq 0 ]
