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

digest() { "$bootsim" hash "$@" | cut -d' ' -f1; }
unsigned=$(digest "$w/app.efi")
expect_equal "unsigned image, pesign" "$unsigned" "$(pesign_hash "$w/app.efi")"
expect_equal "sbsign-signed image, pesign" "$(digest "$w/sbsigned.efi")" "$(pesign_hash "$w/sbsigned.efi")"
expect_equal "certificate table not hashed" "$(digest "$w/sbsigned.efi")" "$unsigned"
for h in sha1 sha256 sha384 sha512; do
  expect_equal "osslsigncode $h" "$(digest "$w/ossl-$h.efi" --alg "$h")" "$(ossl_digest "$w/ossl-$h.efi")"
done
expect_equal "time-stamped image" "$(digest "$w/stamped.efi")" "$(ossl_digest "$w/stamped.efi")"

# sha256sum's form: one "digest  file" line per file, in order, and the same names read back.
(cd "$w" && "$bootsim" hash app.efi sbsigned.efi ossl-sha256.efi >sums 2>/dev/null)
expect_equal "lines like sha256sum" "$(cat "$w/sums")" \
  "$(printf '%s  app.efi\n%s  sbsigned.efi\n%s  ossl-sha256.efi' "$unsigned" "$unsigned" "$unsigned")"
expect_equal "--alg in any case" "$(digest "$w/ossl-sha384.efi" --alg SHA384)" "$(digest "$w/ossl-sha384.efi" --alg sha384)"
expect_equal "standard input" "$("$bootsim" hash - <"$w/app.efi")" "$unsigned  -"
cp "$w/app.efi" "$w/back\\slash.efi"
expect_equal "a name with a backslash is escaped" "$(cd "$w" && "$bootsim" hash 'back\slash.efi')" "\\$unsigned  back\\\\slash.efi"
# One unreadable file among others: its message, the others still hashed, exit status 2.
out=$("$bootsim" hash "$w/app.efi" "$w/none.efi" "$w/sbsigned.efi" 2>"$w/err"); rc=$?
expect_equal "unreadable among others" "$rc:$(wc -l <<<"$out")" "2:2"
expect_equal "the errno text" "$(grep -v "^==" "$w/err")" "bootsim: $w/none.efi: cannot read (No such file or directory)"
out=$("$bootsim" hash "$w/app.c" "$w/app.efi" 2>/dev/null); rc=$?
expect_equal "not an image among others" "$rc:$out" "1:$unsigned  $w/app.efi"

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
