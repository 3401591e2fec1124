#!/usr/bin/env bash
# bootsim show DIR reads an efivarfs directory as a person would: Timeout in seconds, the
# platform language as text, order variables and BootCurrent by option name and description,
# console paths as text, large opaque data as a hex dump with offsets; --name on an efivarfs file
# is honoured only for its own name; a raw signature list saved under an efivarfs name is
# recognised.
set -u
bootsim="$(realpath "$1")"; work="$3"
rm -rf "$work"; mkdir -p "$work/vars"; cd "$work" || exit 1
failed=0
fail() { echo "FAIL $*"; failed=$((failed+1)); }
g=8be4df61-93ca-11d2-aa0d-00e098032b8c
openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 1 -subj "/CN=Show Dir Signer" 2>/dev/null
cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 c.pem vars/db-d719b2cb-3d3a-4596-a3bc-dad00e67656f >/dev/null
python3 - "$g" <<'PY'
import struct, sys
g = sys.argv[1]
def node(t, s, payload): return bytes([t, s]) + struct.pack('<H', 4 + len(payload)) + payload
end = bytes([0x7f, 0xff, 4, 0])
pci = node(2, 1, struct.pack('<II', 0x0a0341d0, 0))
def var(name, data, guid=g, attrs=7): open('vars/%s-%s' % (name, guid), 'wb').write(struct.pack('<I', attrs) + data)
def option(desc, path):
    d = desc.encode('utf-16-le') + b'\0\0'
    return struct.pack('<IH', 1, len(path)) + d + path
var('Timeout', struct.pack('<H', 5))
var('PlatformLang', b'en-US\0')
var('PlatformLangCodes', b'en-US;fr-FR\0')
var('BootOrder', struct.pack('<3H', 1, 2, 0x1A))
var('BootCurrent', struct.pack('<H', 2))
var('Boot0001', option('ubuntu', pci + node(1, 1, bytes([0, 0x1d])) + end))
var('Boot0002', option('Windows Boot Manager', pci + node(1, 1, bytes([0, 0x17])) + end))
var('ConOut', pci + node(1, 1, bytes([0, 2])) + bytes([0x7f, 1, 4, 0]) + pci + node(1, 1, bytes([0, 0x1f])) + end)
var('Setup', bytes(range(40)) + b'\xff' * 60, guid='ec87d643-eba4-4bb5-a1e5-3f3e36b20da9')
open('vars/.deleted-variables', 'w').write('')
PY
"$bootsim" show vars >text.out 2>err.out || fail "showing the directory gave status $?: $(cat err.out)"
for want in 'seconds: 5' 'text: en-US' '  - en-US' '  - fr-FR' '  - Boot0001  ubuntu' '  - Boot0002  Windows Boot Manager' \
            '  - Boot001A' '  - PciRoot(0x0)/Pci(0x2,0x0)' '  - PciRoot(0x0)/Pci(0x1F,0x0)' \
            '  000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................' \
            '  000060  ff ff ff ff' 'form: raw signature list without attribute bytes'; do
  grep -qF -- "$want" text.out || fail "the directory's text lacks \"$want\""
done
grep -q "deleted-variables" text.out err.out && fail "the store's bookkeeping file is shown as a variable"
"$bootsim" show --json vars >all.json || fail "the directory's JSON gave status $?"
python3 - all.json <<'PY' || fail "the directory's JSON"
import json, sys
by = {v["name"]: v for v in json.load(open(sys.argv[1]))}
assert by["Timeout"]["seconds"] == 5 and by["PlatformLang"]["text"] == "en-US", by["Timeout"]
assert by["BootOrder"]["option_names"] == ["Boot0001", "Boot0002", "Boot001A"], by["BootOrder"]
assert by["BootOrder"]["option_descriptions"] == ["ubuntu", "Windows Boot Manager", None], by["BootOrder"]
assert by["BootCurrent"]["option_names"] == ["Boot0002"], by["BootCurrent"]
assert by["db"]["lists"][0]["type"] == "X509" and "Show Dir Signer" in by["db"]["lists"][0]["entries"][0]["subject"], by["db"]
assert by["Setup"]["kind"] == "bytes" and by["Setup"]["size"] == 100, by["Setup"]
PY
# --name on an efivarfs file: its own name is honoured (the attribute bytes are no data), another refused.
"$bootsim" show --json --name BootOrder "vars/BootOrder-$g" | python3 -c '
import json, sys; d = json.load(sys.stdin); assert d["options"] == ["0001", "0002", "001A"] and d["variable_attributes"] == 7, d' ||
  fail "--name with the file's own name is not read as the efivarfs file"
"$bootsim" show --name Timeout "vars/BootOrder-$g" >/dev/null 2>err.out
[ $? -eq 2 ] && grep -q "efivarfs file of BootOrder, not of Timeout" err.out || fail "--name of another variable on an efivarfs file is not refused"
"$bootsim" show --name Timeout vars >/dev/null 2>&1
[ $? -eq 2 ] || fail "--name with a directory is not refused"
# A file in the directory that is no variable is named, the others shown, status 1.
echo notes >vars/notes.txt
"$bootsim" show vars >/dev/null 2>err.out
[ $? -eq 1 ] && grep -q "notes.txt" err.out || fail "a file that is no variable is not named"
[ "$failed" -eq 0 ] && echo PASS
exit "$failed"
