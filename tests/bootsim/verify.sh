#!/usr/bin/env bash
# bootsim verify over images signed by sbsign and osslsigncode and databases made by efitools:
# the decision, its exit status, the logged action and the entry that decided.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
. "$src/tests/bootsim/image_verify_fixtures.inc"
make_fixtures "$work"
w="$work"
passed=0; failed=0

# check NAME EXPECTED_EXIT EXPECTED_TEXT -- bootsim verify arguments...
check() {
  local name="$1" want="$2" text="$3"; shift 4
  local out rc
  out=$("$bootsim" verify "$@" 2>&1); rc=$?
  if [ "$rc" -ne "$want" ]; then
    echo "FAIL $name: exit status $rc, expected $want"; echo "$out" | sed 's/^/  /'; failed=$((failed+1)); return
  fi
  if [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: no \"$text\" in"; echo "$out" | sed 's/^/  /'; failed=$((failed+1)); return
  fi
  passed=$((passed+1))
}

check "signer in db (PEM)" 0 "decided by: db list 0 entry 0 (x509)" -- "$w/sbsigned.efi" --db "$w/root.crt"
check "db lists appended in order" 0 "decided by: db list 1 entry 0 (x509)" -- \
  "$w/sbsigned.efi" --db "$w/other.esl" --db "$w/root.esl"
cat "$w/other.crt" "$w/root.crt" >"$w/bundle.pem"
check "PEM bundle: one list per certificate" 0 "decided by: db list 1 entry 0 (x509)" -- "$w/sbsigned.efi" --db "$w/bundle.pem"
check "db from a signed update (.auth)" 0 "decision: allowed" -- "$w/ossl-sha384.efi" --db "$w/root.auth"
check "db from an efivarfs file" 0 "decision: allowed" -- "$w/ossl-sha512.efi" --db "$w/db-efivarfs"
check "db absent" 1 "action: 1 (signature failed)" -- "$w/sbsigned.efi"
check "image digest in db" 0 "decided by: db list 0 entry 0 (sha256)" -- "$w/app.efi" --db "$w/app-sha256.esl"
check "signer certificate in dbx" 1 "decided by: dbx list 0 entry 0 (x509)" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/signer.der"
check "image digest in dbx" 1 "decided by: dbx list 0 entry 0 (sha256)" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/app-sha256.esl"
check "certificate hash revoked after the time stamp" 0 "decision: allowed" -- \
  "$w/stamped.efi" --db "$w/root.esl" --dbx "$w/signer-hash-2022.esl" --dbt "$w/tsaroot.esl"
check "certificate hash revoked before the time stamp" 1 "decided by: dbx list 0 entry 0 (x509-sha256)" -- \
  "$w/stamped.efi" --db "$w/root.esl" --dbx "$w/signer-hash-2021.esl" --dbt "$w/tsaroot.esl"
check "certificate hash, no time stamp" 1 "decided by: dbx list 0 entry 0 (x509-sha256)" -- \
  "$w/ossl-sha256.efi" --db "$w/root.esl" --dbx "$w/signer-hash-2022.esl" --dbt "$w/tsaroot.esl"
# A "db" root revoked in "dbx" by its hash, the signature carrying the signer only.
check "root in db revoked by its SHA-256 hash" 1 "decided by: dbx list 0 entry 0 (x509-sha256)" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/root-hash.esl"
check "root in db revoked by its SHA-384 hash" 1 "decided by: dbx list 0 entry 0 (x509-sha384)" -- \
  "$w/ossl-sha256.efi" --db "$w/root.esl" --dbx "$w/root-hash384.esl"
check "root hash revoked after the time stamp" 0 "decision: allowed" -- \
  "$w/stamped.efi" --db "$w/root.esl" --dbx "$w/root-hash-2022.esl" --dbt "$w/tsaroot.esl"
check "root hash revoked before the time stamp" 1 "decided by: dbx list 0 entry 0 (x509-sha256)" -- \
  "$w/stamped.efi" --db "$w/root.esl" --dbx "$w/root-hash-2021.esl" --dbt "$w/tsaroot.esl"
check "another certificate's hash in dbx" 0 "decided by: db list 0 entry 0 (x509)" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/other-hash.esl"
check "root revoked by hash is final: the digest in db does not bring it back" 1 "(x509-sha256)" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --db "$w/app-sha256.esl" --dbx "$w/root-hash.esl"
check "nested signer in db" 0 "decided by: db list 0 entry 0 (x509)" -- "$w/nested.efi" --db "$w/other.esl"
check "Secure Boot off" 0 "decision: allowed" -- "$w/app.efi" --secure-boot 0
# The driver does not look at the databases then: a matching "db" digest entry did not decide.
check "Secure Boot off, digest in db" 0 "decided by: no database entry" -- \
  "$w/app.efi" --secure-boot 0 --db "$w/app-sha256.esl"
check "audit mode logs and allows" 0 "action: 9 (initialized, signature failed)" -- "$w/app.efi" --audit-mode 1
# Allowed by "db" in audit mode: the signer's entry decided, not the digest entries logged after it.
check "audit mode, signer in db" 0 "action: 10 (initialized, signature passed)" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --audit-mode 1
check "audit mode, digest in db" 0 "action: 10 (initialized, signature passed)" -- \
  "$w/app.efi" --db "$w/app-sha256.esl" --audit-mode 1
check "audit mode, signer revoked" 0 "action: 9 (initialized, signature failed)" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/signer.der" --audit-mode 1
check "firmware origin" 0 "decision: allowed" -- "$w/app.efi" --origin firmware
check "removable origin" 1 "decision: refused" -- "$w/app.efi" --origin removable --db "$w/other.esl"
check "option ROM origin" 0 "decision: allowed" -- "$w/sbsigned.efi" --origin option-rom --db "$w/root.esl"
check "JSON report" 0 '"decision": "allowed"' -- "$w/sbsigned.efi" --db "$w/root.esl" --json
check "JSON deciding entry" 1 '"decided_by": {' -- "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/root.esl" --json
check "JSON digest" 1 "\"sha256\": \"$("$bootsim" hash "$w/app.efi" | cut -d' ' -f1)\"" -- "$w/app.efi" --json

# What decided, in words: the signer, the judged signature, the deciding entry's file and name,
# and one reason per way of being refused.
check "signer and issuer named" 0 "1: signer CN=bootsim test signer, issuer CN=bootsim test root (sha256)" -- \
  "$w/sbsigned.efi" --db "$w/root.esl"
check "deciding certificate by file and subject" 0 \
  "decided by: db list 1 entry 0 (x509) from $w/root.esl: certificate CN=bootsim test root" -- \
  "$w/sbsigned.efi" --db "$w/other.esl" --db "$w/root.esl"
check "allowed: the signer chains to db" 0 "decision: allowed (signature 1 (CN=bootsim test signer) chains to the db" -- \
  "$w/sbsigned.efi" --db "$w/root.esl"
check "nested: two signatures, the second judged" 0 "signatures: 2 (judged: 2)" -- "$w/nested.efi" --db "$w/other.esl"
check "nested signature listed" 0 "2: nested in 1, signer CN=bootsim other signer" -- "$w/nested.efi" --db "$w/other.esl"
check "allowed by digest" 0 "decision: allowed (the image's SHA-256 digest is in db)" -- "$w/app.efi" --db "$w/app-sha256.esl"
check "refused: unsigned" 1 "decision: refused (the image is unsigned and none of its" -- "$w/app.efi" --db "$w/root.esl"
check "refused: untrusted signer" 1 \
  "decision: refused (no signature chains to a certificate in db: signed by CN=bootsim test signer, issued by CN=bootsim test root)" \
  -- "$w/sbsigned.efi" --db "$w/other.esl"
check "refused: untrusted signer, db absent" 1 "no signature chains to a certificate in db (db is absent)" -- "$w/sbsigned.efi"
check "refused: signer revoked" 1 "decision: refused (signature 1 (CN=bootsim test signer) is revoked: its chain holds the dbx certificate CN=bootsim test signer)" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/signer.der"
check "refused: the db root revoked by its hash" 1 "is revoked: its chain holds the dbx certificate hash" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/root-hash.esl"
check "refused: digest in dbx, named by value" 1 "from $w/app-sha256.esl: digest $("$bootsim" hash "$w/app.efi" | cut -d' ' -f1)" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/app-sha256.esl"
check "refused: digest in dbx" 1 "decision: refused (the image's SHA-256 digest is in dbx)" -- \
  "$w/app.efi" --db "$w/app-sha256.esl" --dbx "$w/app-sha256.esl"
check "audit mode names the refusal" 0 "decision: allowed (audit mode, the image runs although signature 1" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/signer.der" --audit-mode 1
check "firmware image: the judged signature from what it asked" 0 "signatures: 2 (judged: 2)" -- \
  "$w/nested.efi" --db "$w/other.esl" --efi
check "firmware image: the revoked root named" 1 "(of CN=bootsim test root))" -- \
  "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/root-hash.esl" --efi
check "JSON names the kind" 1 '"reason_kind": "revoked"' -- "$w/sbsigned.efi" --db "$w/root.esl" --dbx "$w/signer.der" --json
check "JSON judged signature" 0 '"judged_signature": 2' -- "$w/nested.efi" --db "$w/other.esl" --json
check "JSON deciding subject" 0 '"subject": "CN=bootsim test root"' -- "$w/sbsigned.efi" --db "$w/root.esl" --json

# An image whose size is not a multiple of 8, its digest listed by a tool that pads it first.
cp "$w/app.efi" "$w/odd.efi"; printf 'abc' >>"$w/odd.efi"
hash-to-efi-sig-list "$w/odd.efi" "$w/odd.esl" >/dev/null 2>&1
check "padded digest in db: refused" 1 "db holds the digest of the image padded to 8 bytes" -- "$w/odd.efi" --db "$w/odd.esl"
check "padded digest in db: the entry named" 1 \
  "note: db list 0 entry 0 (from $w/odd.esl) is the SHA-256 digest of the image padded with 5 zero bytes" -- \
  "$w/odd.efi" --db "$w/odd.esl"
check "padded digest in dbx does not revoke" 0 "note: dbx list 0 entry 0" -- \
  "$w/odd.efi" --db "$w/odd.esl" --db "$w/app-sha256.esl" --dbx "$w/odd.esl" --secure-boot 0
check "JSON padded digest" 1 '"padding": 5' -- "$w/odd.efi" --db "$w/odd.esl" --json
check "aligned image: no padded note" 0 "decided by: db list 0 entry 0 (sha256)" -- "$w/app.efi" --db "$w/app-sha256.esl"

cp "$w/sbsigned.efi" "$w/tampered.efi"
printf '\377' | dd of="$w/tampered.efi" bs=1 seek=1100 conv=notrunc 2>/dev/null
check "tampered byte" 1 "decision: refused (no signature covers the image as it is" -- "$w/tampered.efi" --db "$w/root.esl"

# Let through by the security protocols but not loadable: no success, the loader's reason is given.
# SizeOfImage (optional header offset 56) set far beyond any memory for images.
cp "$w/app.efi" "$w/huge.efi"
pe=$(od -An -tu4 -j60 -N4 "$w/huge.efi" | tr -d ' ')
printf '\000\000\000\100' | dd of="$w/huge.efi" bs=1 seek=$((pe + 24 + 56)) conv=notrunc 2>/dev/null
check "security allows, the loader refuses" 1 "decision: not loaded (EFI_OUT_OF_RESOURCES SizeOfImage" -- \
  "$w/huge.efi" --secure-boot 0
check "JSON of an image not loaded" 1 '"decision": "not_loaded"' -- "$w/huge.efi" --secure-boot 0 --json
# A malformed image is never allowed: refused with Secure Boot on, not loaded with it off.
head -c 700 "$w/app.efi" >"$w/truncated.efi"
check "malformed image, Secure Boot on" 1 '"reason_kind": "malformed_image"' -- "$w/truncated.efi" --json
check "malformed image, Secure Boot off" 1 "decision: refused (the security protocols answered EFI_INVALID_PARAMETER: header validation failed" -- \
  "$w/truncated.efi" --secure-boot 0

check "missing image" 2 "cannot read" -- "$w/none.efi"
: >"$w/empty.efi"
check "empty image" 2 "empty.efi: the file is empty" -- "$w/empty.efi"
check "unreadable database" 2 "cannot read" -- "$w/app.efi" --db "$w/none.esl"
check "database of another form" 2 "not a signature list" -- "$w/app.efi" --db "$w/app.c"
check "empty database file" 2 "empty.efi: the file is empty" -- "$w/app.efi" --dbx "$w/empty.efi"
check "unknown origin" 2 "" -- "$w/app.efi" --origin network
check "Secure Boot out of range" 2 "" -- "$w/app.efi" --secure-boot 2

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
