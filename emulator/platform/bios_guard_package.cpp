/*
 * Decides whether an update package, or a single block, may be used, and decodes block scripts.
 * CheckBiosGuardPackage reads the header text, then walks the blocks to prove that they fit, and
 * only then hands each one to CheckBiosGuardBlock, which the module also calls directly. That
 * check goes from sizes to platform, key, signature and script, so script commands are judged only
 * after the signature over them holds. BiosGuardKey wraps the OpenSSL key used for it. The first
 * failure ends a check and comes back as a fault with a reason.
 */
#include "emulator/platform/bios_guard_package.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace emu {
namespace {

constexpr char kSignature[] = "_KVTPFAT";
constexpr char kMarker[] = "KVT_BIOS_GUARD_FLASH_CONFIGURATIONSII";
// The fields adjoin: 8 + 8 signature bytes = 16 for the type, and 17 + 37 marker bytes = 54 for
// the selection list.
constexpr size_t kSignatureAt = 8, kTypeAt = 16, kMarkerAt = 17, kSelectionAt = 54;
constexpr size_t kMaxSelection = 1025;
constexpr uint32_t kCertificateFormat = 1, kModulusBits = 2048, kModulusBytes = 256;
// Three u32 fields end at 12, the modulus ends at 12 + 256 = 268, and the signature ends at 524,
// the certificate's full size.
constexpr size_t kCertExponentAt = 8, kCertModulusAt = 12, kCertSignatureAt = 268;

// Builds the little-endian value byte by byte, so neither alignment nor the host's byte order
// matters.
uint32_t U32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

BiosGuardVerdict Fail(BiosGuardFault f, std::string why) { return {f, std::move(why)}; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The offset of the first CR LF at or after `from` and before `end`, or `end`.
size_t LineEnd(const uint8_t *p, size_t from, size_t end) {
  // Looking one byte ahead must stay below `end`, so a CR in the last byte does not count. A match
  // lies at `end` - 2 at the latest, which keeps a return of `end` unambiguous.
  for (size_t i = from; i + 1 < end; i++)
    if (p[i] == '\r' && p[i + 1] == '\n') return i;
  return end;
}

// "<digit><separator><name> <spaces><blocks> <rest>" between `at` and `end` (CR LF excluded).
bool ParseRegionLine(const uint8_t *p, size_t at, size_t end, BiosGuardRegionLine &out, std::string &why) {
  // The comma sets the reason and then returns false, as in the refusals below. The separator may
  // be any byte. For example "1_MAIN 16 x" gives number 1, name "MAIN" and 16 blocks.
  if (end - at < 2 || p[at] < '0' || p[at] > '9') return why = "a region line starts with a digit and a separator", false;
  out.number = p[at] - '0';
  size_t i = at + 2;
  const size_t nameStart = i;
  while (i < end && p[i] != ' ') i++;
  if (i == nameStart || i == end) return why = "a region line has a name ended by a space", false;
  out.name.assign(reinterpret_cast<const char *>(p + nameStart), i - nameStart);
  while (i < end && p[i] == ' ') i++;
  const size_t numberStart = i;
  uint64_t blocks = 0;
  while (i < end && p[i] >= '0' && p[i] <= '9') {
    blocks = blocks * 10 + (p[i] - '0');
    // Testing after each digit keeps the value at 1009 or less, so a long run of digits cannot
    // overflow it.
    if (blocks > kBiosGuardMaxBlocks) return why = "a region has more than 100 blocks", false;
    i++;
  }
  // The space after the count is required: a line that ends right after its digits is refused. A
  // count of 0 passes here and gets its meaning in the package check.
  if (i == numberStart || i == end || p[i] != ' ')
    return why = "a region line has a decimal block count ended by a space", false;
  out.blocks = uint32_t(blocks);
  return true;
}

}  // namespace

// ---- Key -----------------------------------------------------------------------------------

BiosGuardKey::BiosGuardKey(const std::string &pem) {
  // The BIO reads the caller's text in place, so it is freed before the constructor returns.
  BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY *key = bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr) throw std::invalid_argument("not a PEM public key");
  pkey_ = key;
  BIGNUM *n = nullptr, *e = nullptr;
  // For a key that is not RSA the chain stops early and leaves both numbers null, which BN_free
  // accepts.
  const bool rsa = EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  // The exponent must fit 32 bits because the certificate stores it as a u32 that is compared with
  // this one.
  const bool fits = rsa && BN_num_bits(n) == int(kModulusBits) && BN_num_bits(e) <= 32;
  if (fits) {
    modulus_.resize(kModulusBytes);
    // Padding to the full 256 bytes gives the same big-endian form as the certificate's modulus,
    // so the two can be compared bytewise.
    BN_bn2binpad(n, modulus_.data(), int(kModulusBytes));
    exponent_ = uint32_t(BN_get_word(e));
  }
  BN_free(n);
  BN_free(e);
  if (!fits) {
    // The destructor does not run when a constructor throws, so the key has to be freed here.
    EVP_PKEY_free(key);
    pkey_ = nullptr;
    throw std::invalid_argument("the key is no RSA-2048 public key");
  }
}

BiosGuardKey::~BiosGuardKey() { EVP_PKEY_free(static_cast<EVP_PKEY *>(pkey_)); }

bool BiosGuardKey::Verifies(const uint8_t *data, size_t size, const uint8_t *signature, size_t signatureSize) const {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Only a return of 1 means success; a mismatch gives 0 and an error may give a negative value,
  // and both must count as refusal. The padding is left at OpenSSL's default for RSA keys, PKCS #1
  // v1.5.
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY *>(pkey_)) == 1 &&
            EVP_DigestVerify(ctx, signature, signatureSize, data, size) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---- Blocks --------------------------------------------------------------------------------

BiosGuardVerdict CheckBiosGuardBlock(const uint8_t *block, size_t blockBytes, const uint8_t *cert,
                                     const BiosGuardChecks &checks, int64_t position) {
  // This comes first because the fields read below all lie within the 48 header bytes.
  if (blockBytes < kBiosGuardBlockHeaderBytes) return Fail(BiosGuardFault::kFormat, "the block header is cut short");
  const uint64_t script = U32(block + 28), data = U32(block + 32);
  // The sum is in 64 bits and must match exactly: a script of 32 and data of 4096 bytes need a
  // block of 4176. The later script and data accesses rely on this.
  if (kBiosGuardBlockHeaderBytes + script + data != blockBytes)
    return Fail(BiosGuardFault::kFormat, "the block's script and data sizes do not fill it");
  if (U32(block) != 1) return Fail(BiosGuardFault::kFormat, "block header version " + std::to_string(U32(block)) + ", not 1");
  if (position >= 0 && U32(block + 4) != uint64_t(position))
    return Fail(BiosGuardFault::kFormat, "block " + std::to_string(position) + " says it is block " + std::to_string(U32(block + 4)));
  // Zero padding makes the comparison cover all 16 bytes, so "EMULATED" must be followed by eight
  // zero bytes in the block and a longer identifier with the same start does not match.
  uint8_t expected[kBiosGuardPlatformIdBytes] = {};
  std::memcpy(expected, checks.platformId.data(), std::min<size_t>(checks.platformId.size(), sizeof expected));
  if (checks.platformId.size() > kBiosGuardPlatformIdBytes || std::memcmp(block + 8, expected, sizeof expected) != 0) {
    // The extra byte ends the text even when the identifier fills all 16.
    char id[kBiosGuardPlatformIdBytes + 1] = {};
    std::memcpy(id, block + 8, kBiosGuardPlatformIdBytes);
    return Fail(BiosGuardFault::kPlatform, "the block is for platform \"" + std::string(id) + "\"");
  }
  if (checks.key == nullptr) return Fail(BiosGuardFault::kKey, "the platform has no BIOS Guard key");
  // No certificate length is passed in: the caller must have all 524 bytes readable.
  if (U32(cert) != kCertificateFormat || U32(cert + 4) != kModulusBits)
    return Fail(BiosGuardFault::kKey, "the certificate is not of format 1 with a 2048-bit key");
  // The key in the certificate has to equal the platform's and is not used to verify anything; the
  // signature below is checked with the platform's own key.
  if (U32(cert + kCertExponentAt) != checks.key->Exponent() ||
      std::memcmp(cert + kCertModulusAt, checks.key->Modulus().data(), kModulusBytes) != 0)
    return Fail(BiosGuardFault::kKey, "the certificate's key is not the platform's");
  if (!checks.key->Verifies(block, blockBytes, cert + kCertSignatureAt, kModulusBytes))
    return Fail(BiosGuardFault::kSignature, "the block's signature does not verify");
  // An empty script is refused, and so is one of 24 bytes, since half a command would be left
  // over.
  if (script == 0 || script % kBiosGuardScriptCommandBytes != 0)
    return Fail(BiosGuardFault::kScript, "the script is not a whole number of commands");
  for (const BiosGuardCommand &c : BiosGuardScript(block)) {
    const std::string at = "the command at flash offset " + std::to_string(c.flashOffset);
    if (c.op != kBiosGuardErase && c.op != kBiosGuardWrite)
      return Fail(BiosGuardFault::kScript, "unknown script operation " + std::to_string(c.op));
    // The 64-bit sum stops offset 0xFFFFF000 plus 0x1000 bytes from wrapping to 0 and passing.
    if (c.bytes == 0 || uint64_t(c.flashOffset) + c.bytes > checks.flashBytes)
      return Fail(BiosGuardFault::kScript, at + " reaches outside the part");
    if (c.op == kBiosGuardErase && (c.flashOffset % 0x1000 != 0 || c.bytes % 0x1000 != 0))
      return Fail(BiosGuardFault::kScript, at + " erases part of a 4 KiB block");
    // Only writes use the data offset, so it is not checked for an erase.
    if (c.op == kBiosGuardWrite && uint64_t(c.dataOffset) + c.bytes > data)
      return Fail(BiosGuardFault::kScript, at + " writes past the block's data");
  }
  return {};
}

// Trusts the script size in the header and has no buffer length to test it against, so call it
// only once the block's sizes are known to hold.
std::vector<BiosGuardCommand> BiosGuardScript(const uint8_t *block) {
  const uint32_t script = U32(block + 28);
  std::vector<BiosGuardCommand> out;
  // Only whole commands are taken: a script size of 40 would give two and leave 8 bytes unread.
  for (uint32_t at = 0; at + kBiosGuardScriptCommandBytes <= script; at += kBiosGuardScriptCommandBytes) {
    const uint8_t *c = block + kBiosGuardBlockHeaderBytes + at;
    out.push_back({U32(c), U32(c + 4), U32(c + 8), U32(c + 12)});
  }
  return out;
}

// ---- Packages ------------------------------------------------------------------------------

BiosGuardVerdict CheckBiosGuardPackage(const uint8_t *p, size_t size, const BiosGuardChecks &checks,
                                       BiosGuardPackageView *view) {
  BiosGuardPackageView local;
  // The lists are appended to and their lengths are tested below, so a caller's view must start
  // empty. After a failure it holds what was read up to that point.
  BiosGuardPackageView &v = view != nullptr ? *view : local;
  if (size < kSelectionAt) return Fail(BiosGuardFault::kFormat, "the package is shorter than its header");
  const uint64_t headerBytes = U32(p);
  // From here on each header read is bounded by headerBytes, which this proves to lie inside the
  // package.
  if (headerBytes < kSelectionAt || headerBytes > size)
    return Fail(BiosGuardFault::kFormat, "the header length " + std::to_string(headerBytes) + " lies outside the package");
  if (std::memcmp(p + kSignatureAt, kSignature, 8) != 0) return Fail(BiosGuardFault::kFormat, "no _KVTPFAT signature");
  v.type = char(p[kTypeAt]);
  if (v.type < 'a' || v.type > 'f') return Fail(BiosGuardFault::kFormat, "update type is not a to f");
  if (std::memcmp(p + kMarkerAt, kMarker, sizeof kMarker - 1) != 0)
    return Fail(BiosGuardFault::kFormat, "no configuration marker");
  const size_t selectionEnd = LineEnd(p, kSelectionAt, headerBytes);
  if (selectionEnd == headerBytes) return Fail(BiosGuardFault::kFormat, "the selection list has no CR LF");
  if (selectionEnd - kSelectionAt > kMaxSelection) return Fail(BiosGuardFault::kFormat, "the selection list is too long");
  v.selection.assign(reinterpret_cast<const char *>(p + kSelectionAt), selectionEnd - kSelectionAt);
  // An empty selection list passes, since there is no character to refuse.
  for (char c : v.selection)
    if (!IsHex(c)) return Fail(BiosGuardFault::kFormat, "the selection list is not hexadecimal");

  uint64_t named = 0;
  // Each turn starts just past a CR LF, so the loop ends only when the last line's CR LF closes
  // the header exactly. An empty line is refused by ParseRegionLine.
  for (size_t at = selectionEnd + 2; at < headerBytes;) {
    const size_t end = LineEnd(p, at, headerBytes);
    if (end == headerBytes) return Fail(BiosGuardFault::kFormat, "a region line has no CR LF within the header");
    if (v.regions.size() == kBiosGuardMaxRegions) return Fail(BiosGuardFault::kFormat, "more than 50 region lines");
    BiosGuardRegionLine line;
    std::string why;
    if (!ParseRegionLine(p, at, end, line, why)) return Fail(BiosGuardFault::kFormat, why);
    // A count of 0 still names one block, so lines with 0 and 3 name 4 blocks together.
    named += line.blocks == 0 ? 1 : line.blocks;
    if (named > kBiosGuardMaxBlocks) return Fail(BiosGuardFault::kFormat, "the regions name more than 100 blocks");
    v.regions.push_back(std::move(line));
    at = end + 2;
  }
  if (v.regions.empty()) return Fail(BiosGuardFault::kFormat, "no region line");

  for (uint64_t at = headerBytes; at < size;) {
    if (v.blocks.size() == kBiosGuardMaxBlocks) return Fail(BiosGuardFault::kFormat, "more than 100 blocks");
    // Ensures that the two size fields read next lie inside the package.
    if (size - at < kBiosGuardBlockHeaderBytes) return Fail(BiosGuardFault::kFormat, "a block header runs past the package");
    const uint64_t script = U32(p + at + 28), data = U32(p + at + 32);
    // With a script of 32 and data of 4096 bytes this is 48 + 32 + 4096 + 524 = 4700. It is at
    // least 572, so the walk always moves on, and the next test keeps `at` from passing the end.
    const uint64_t bytes = kBiosGuardBlockHeaderBytes + script + data + kBiosGuardCertificateBytes;
    if (bytes > size - at) return Fail(BiosGuardFault::kFormat, "block " + std::to_string(v.blocks.size()) + " runs past the package");
    v.blocks.push_back({size_t(at), uint32_t(script), uint32_t(data)});
    at += bytes;
  }
  // At least one block is named by now, so a package that ends with its header is refused here.
  if (v.blocks.size() != named)
    return Fail(BiosGuardFault::kFormat, "the regions name " + std::to_string(named) + " blocks, the package holds " +
                                             std::to_string(v.blocks.size()));
  // Signatures are checked in a second pass, when the whole layout is known to be sound. Each
  // certificate starts right after its block's data, within the bounds the walk has proved.
  for (size_t i = 0; i < v.blocks.size(); i++) {
    const BiosGuardPackageBlock &b = v.blocks[i];
    const size_t blockBytes = kBiosGuardBlockHeaderBytes + size_t(b.scriptBytes) + b.dataBytes;
    BiosGuardVerdict r = CheckBiosGuardBlock(p + b.offset, blockBytes, p + b.offset + blockBytes, checks, int64_t(i));
    if (!r) return Fail(r.fault, "block " + std::to_string(i) + ": " + r.reason);
  }
  return {};
}

}  // namespace emu
