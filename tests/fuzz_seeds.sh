#!/usr/bin/env bash
# Seeds for the fuzz targets made from real tools, one directory per target under OUT: the
# firmware images as built and signed by sbsign and osslsigncode (PE loader, header and hashing
# targets), the certificate table of the signed image, efitools signature lists (certificate,
# certificate hash and image digest), a GPT from sgdisk and its conversion to an MBR, and
# FAT12/16/32 volumes from mkfs.fat with files copied in by mcopy. A tool that is
# missing leaves its seeds out.
#
# Usage: fuzz_seeds.sh OUT ROOT
set -u
out="$1"; root="$2"
firmware="${FUZZ_SEED_FIRMWARE_DIR:-$root/build/firmware}"
mkdir -p "$out"; cd "$out" || exit 1
seed() { mkdir -p "$1"; cp "$2" "$1/$(basename "$2")"; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 -subj "/CN=Fuzz Seed Signer" \
  >/dev/null 2>&1
for image in "$firmware"/*.efi; do
  [ -f "$image" ] || continue
  base=$(basename "$image" .efi)
  cp "$image" "$base.efi"
  sbsign --key key.pem --cert cert.pem --output "$base.sbsigned.efi" "$base.efi" >/dev/null 2>&1
  osslsigncode sign -certs cert.pem -key key.pem -h sha256 -in "$base.efi" -out "$base.osslsigned.efi" >/dev/null 2>&1
  for f in "$base".*efi; do
    [ -f "$f" ] || continue
    seed emulator_pe_loader_fuzz "$f"; seed image_verify_headers_fuzz "$f"
  done
  # The certificate table (security directory) of the signed image.
  [ -f "$base.sbsigned.efi" ] && python3 - "$base.sbsigned.efi" "$base.cert-table" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", d, 0x3C)[0]
opt = pe + 24
dirs = opt + (112 if struct.unpack_from("<H", d, opt)[0] == 0x20B else 96)
off, size = struct.unpack_from("<II", d, dirs + 4 * 8)
if size:
    open(sys.argv[2], "wb").write(d[off:off + size])
PY
  [ -f "$base.cert-table" ] && seed image_verify_cert_table_fuzz "$base.cert-table"
  hash-to-efi-sig-list "$base.efi" "$base.hash.esl" >/dev/null 2>&1 && seed image_verify_signature_list_fuzz "$base.hash.esl"
done
cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 cert.pem db.esl >/dev/null 2>&1 &&
  seed image_verify_signature_list_fuzz db.esl
cert-to-efi-hash-list -g 11111111-2222-3333-4444-555555555555 cert.pem dbx-cert-hash.esl >/dev/null 2>&1 &&
  seed image_verify_signature_list_fuzz dbx-cert-hash.esl
# Partition tables: the first 34 and last 33 blocks of a small GPT disk, and the same disk with
# its table converted to MBR.
truncate -s 4M gpt.img
if sgdisk -n 1:2048:4095 -t 1:ef00 -n 2:4096:0 -t 2:8300 gpt.img >/dev/null 2>&1; then
  seed emulator_partition_table_fuzz gpt.img
  cp gpt.img mbr.img
  sgdisk -m 1:2 mbr.img >/dev/null 2>&1 && seed emulator_partition_table_fuzz mbr.img
fi
# FAT volumes of each width with a directory and a file.
for bits in 12 16 32; do
  size=$([ "$bits" = 32 ] && echo 40M || echo 16M)
  rm -f fat$bits.img; truncate -s "$size" fat$bits.img
  mkfs.fat -F "$bits" -n SEED fat$bits.img >/dev/null 2>&1 || continue
  printf 'seed file\n' >file.txt
  mmd -i fat$bits.img ::/EFI ::/EFI/BOOT >/dev/null 2>&1
  mcopy -i fat$bits.img file.txt ::/EFI/BOOT/BOOTX64.EFI >/dev/null 2>&1
  # Only the volume's start is worth mutating: the boot sector, the FATs and the root directory.
  head -c 262144 fat$bits.img >fat$bits.head
  seed emulator_fat_volume_fuzz fat$bits.head
done
ls -d */ | tr -d / | tr '\n' ' '; echo
