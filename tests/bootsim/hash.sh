#!/usr/bin/env bash
# bootsim hash against the Authenticode digests the signing tools compute for the same files:
# pesign for unsigned and signed images, osslsigncode for each digest algorithm of a signature.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
. "$src/tests/bootsim/image_verify_fixtures.inc"
make_fixtures "$work"
w="$work"
passed=0; failed=0

expect_equal() {  # name got want
  if [ "$2" = "$3" ] && [ -n "$2" ]; then
    passed=$((passed+1))
  else
    echo "FAIL $1: got '$2', expected '$3'"; failed=$((failed+1))
  fi
}
pesign_hash() { pesign --hash --in="$1" 2>/dev/null | sed -n 's/^hash: *//p' | tr 'A-F' 'a-f'; }
ossl_digest() {
  osslsigncode verify -in "$1" 2>/dev/null | sed -n 's/^Calculated message digest *: *\([0-9A-Fa-f]*\).*/\1/p' |
    tr 'A-F' 'a-f'
}

unsigned=$("$bootsim" hash "$w/app.efi")
expect_equal "unsigned image, pesign" "$unsigned" "$(pesign_hash "$w/app.efi")"
expect_equal "sbsign-signed image, pesign" "$("$bootsim" hash "$w/sbsigned.efi")" "$(pesign_hash "$w/sbsigned.efi")"
expect_equal "certificate table not hashed" "$("$bootsim" hash "$w/sbsigned.efi")" "$unsigned"
for h in sha1 sha256 sha384 sha512; do
  expect_equal "osslsigncode $h" "$("$bootsim" hash "$w/ossl-$h.efi" --alg "$h")" "$(ossl_digest "$w/ossl-$h.efi")"
done
expect_equal "time-stamped image" "$("$bootsim" hash "$w/stamped.efi")" "$(ossl_digest "$w/stamped.efi")"

# Failures: a file that is no image (exit 1 with the reason), bad usage (exit 2).
out=$("$bootsim" hash "$w/app.c" 2>&1); rc=$?
expect_equal "not an image" "$rc:$(grep -c 'cannot be hashed' <<<"$out")" "1:1"
: >"$w/empty.efi"
out=$("$bootsim" hash "$w/empty.efi" 2>&1); rc=$?
expect_equal "empty file" "$rc:$(grep -c 'cannot be hashed: the file is empty' <<<"$out")" "1:1"
"$bootsim" hash "$w/none.efi" >/dev/null 2>&1; expect_equal "missing file" "$?" "2"
"$bootsim" hash "$w/app.efi" --alg md5 >/dev/null 2>&1; expect_equal "unknown algorithm" "$?" "2"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
