#!/usr/bin/env bash
# Checks that a firmware image is what a DXE core loads as a boot-service driver: PE32+, x64,
# subsystem 11, no imports, base relocations present. Prints its size, per section.
# Exit 77 (skipped) when the image has not been built.
set -euo pipefail
image="$1"
readobj="${LLVM_READOBJ:-llvm-readobj}"
if [ ! -f "$image" ]; then
  echo "skipped: $image not built (cmake --preset firmware && cmake --build --preset firmware)"
  exit 77
fi
headers=$("$readobj" --file-headers "$image")
fail=0
expect() {  # description, pattern
  if ! grep -qE "$2" <<<"$headers"; then
    echo "FAIL: $image: $1"
    fail=1
  fi
}
expect "PE32+ optional header (magic 0x20B)" 'Magic: 0x20B'
expect "machine x64" 'Machine: IMAGE_FILE_MACHINE_AMD64'
expect "subsystem EFI boot-service driver (11)" 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER \(0xB\)'
expect "no import directory" 'ImportTableSize: 0x0$'
if grep -qE 'BaseRelocationTableSize: 0x0$' <<<"$headers"; then
  echo "FAIL: $image: no base relocation directory"
  fail=1
fi
echo "$(basename "$image"): $(stat -c %s "$image") bytes"
"$readobj" --sections "$image" | while read -r key value _; do
  case "$key" in
    Name:) name="$value" ;;
    VirtualSize:) printf '  %-8s %d bytes\n' "$name" "$((value))" ;;
  esac
done
exit $fail
