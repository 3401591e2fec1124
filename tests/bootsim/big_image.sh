#!/usr/bin/env bash
# bootsim hash and verify of an image larger than any input file bootsim reads whole: a sparse
# 300 MiB PE32+ whose one section is zeros. The digest must be the one an independent Authenticode
# computation (Python's hashlib over the regions the format names) gives for the same file.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
command -v python3 >/dev/null || exit 77
passed=0; failed=0
expect_equal() {  # name got want
  if [ "$2" = "$3" ] && [ -n "$2" ]; then
    passed=$((passed+1))
  else
    echo "FAIL $1: got '$2', expected '$3'"; failed=$((failed+1))
  fi
}

image="$work/big.efi"
# make: writes the headers of a PE32+ EFI application with one section of SIZE bytes of raw data
# and extends the file sparsely; digest: prints the SHA-256 Authenticode digest of a file.
python3 - make "$image" $((300 << 20)) <<'EOF'
import struct, sys
path, raw = sys.argv[2], int(sys.argv[3])
headers, align = 0x400, 0x1000
dos = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x80)
dos += bytes(0x80 - len(dos))
coff = struct.pack("<4sHHIIIHH", b"PE\0\0", 0x8664, 1, 0, 0, 0, 240, 0x22)
image_size = align + (raw + align - 1) // align * align
opt = struct.pack("<HBBIIIII", 0x20B, 14, 0, 0x1000, raw, 0, 0x1000, 0x1000)
opt += struct.pack("<QIIHHHHHHIIIIHHQQQQII", 0x10000000, align, 0x200, 0, 0, 0, 0, 0, 0, 0,
                   image_size, headers, 0, 10, 0x160, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
opt += bytes(16 * 8)
section = struct.pack("<8sIIIIIIHHI", b".data", raw, 0x1000, raw, headers, 0, 0, 0, 0, 0xC0000040)
with open(path, "wb") as f:
    f.write(dos + coff + opt + section)
    f.truncate(headers + raw)
EOF
digest() {
  python3 - digest "$1" <<'EOF'
import hashlib, struct, sys
with open(sys.argv[2], "rb") as f:
    data = f.read(0x1000)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    checksum = opt + 64
    cert_dir = opt + 112 + 4 * 8
    size_of_headers = struct.unpack_from("<I", data, opt + 60)[0]
    h = hashlib.sha256()
    h.update(data[:checksum]); h.update(data[checksum + 4:cert_dir]); h.update(data[cert_dir + 8:size_of_headers])
    table = opt + opt_size
    raws = sorted(struct.unpack_from("<II", data, table + 40 * i + 16)[::-1] for i in range(sections))
    for at, size in raws:
        f.seek(at)
        left = size
        while left:
            chunk = f.read(min(left, 8 << 20)); h.update(chunk); left -= len(chunk)
    print(h.hexdigest())
EOF
}
want=$(digest "$image")
expect_equal "300 MiB sparse image, hash" "$("$bootsim" hash "$image" 2>&1 | cut -d" " -f1)" "$want"

# verify hashes the same bytes; the image is larger than the emulator loads, so the load is refused
# after the security protocols judged it, and the digest is still the file's.
out=$("$bootsim" verify "$image" --json 2>&1)
expect_equal "300 MiB sparse image, verify digest" "$(sed -n 's/.*"sha256": *"\([0-9a-f]*\)".*/\1/p' <<<"$out" | head -1)" "$want"

# Still refused: a directory and an endless device.
out=$("$bootsim" hash "$work" 2>&1); rc=$?
expect_equal "directory" "$rc:$(grep -c 'is a directory' <<<"$out")" "2:1"
out=$("$bootsim" hash /dev/zero 2>&1); rc=$?
expect_equal "endless device" "$rc:$(grep -c 'larger than 256 MiB' <<<"$out")" "2:1"

rm -f "$image"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
