// BIOS Guard update packages as the platform's SMM handler and the BIOS Guard module check them.
//
// Package: a header text (u32 header length at 0, "_KVTPFAT" at 8, the update type 'a'-'f' at 16,
// "KVT_BIOS_GUARD_FLASH_CONFIGURATIONSII" at 17, the selection list from 54 up to the first
// CR LF, then region lines "<digit><separator><name> <spaces><blocks> <rest>" each ended by
// CR LF, up to the header length), then the update blocks up to the end of the package.
//
// Block: a 48-byte header (u32 version 1 at 0, u32 its position in the package at 4, the
// platform identifier at 8 (16 bytes, ASCII, NUL-padded), u32 flags 0 at 24, u32 script size at
// 28, u32 data size at 32, 12 reserved zero bytes), the script, the data, and a 524-byte
// certificate (u32 format 1, u32 modulus bits 2048, u32 public exponent, the 256-byte modulus and
// the 256-byte signature, both big-endian): RSASSA-PKCS1-v1_5 with SHA-256 over header, script and
// data, under the platform's key.
//
// Script: 16-byte commands (u32 operation, u32 flash offset, u32 data offset, u32 bytes):
// 1 erases whole 4 KiB blocks from the flash offset; 2 programs `bytes` of the data from the
// data offset at the flash offset (NOR flash: bits only clear). Offsets are from the start of the
// part; every command stays inside the part and the block's data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu {

inline constexpr uint32_t kBiosGuardBlockHeaderBytes = 48;
inline constexpr uint32_t kBiosGuardCertificateBytes = 524;
inline constexpr uint32_t kBiosGuardPlatformIdBytes = 16;
inline constexpr uint32_t kBiosGuardScriptCommandBytes = 16;
inline constexpr uint32_t kBiosGuardMaxBlocks = 100;
inline constexpr uint32_t kBiosGuardMaxRegions = 50;

enum BiosGuardScriptOp : uint32_t { kBiosGuardErase = 1, kBiosGuardWrite = 2 };

struct BiosGuardCommand {
  uint32_t op = 0;
  uint32_t flashOffset = 0;
  uint32_t dataOffset = 0;
  uint32_t bytes = 0;
};

// The platform's public key (RSA-2048) from PEM text; throws std::invalid_argument otherwise.
class BiosGuardKey {
 public:
  explicit BiosGuardKey(const std::string &pem);
  ~BiosGuardKey();
  BiosGuardKey(const BiosGuardKey &) = delete;
  BiosGuardKey &operator=(const BiosGuardKey &) = delete;
  const std::vector<uint8_t> &Modulus() const { return modulus_; }  // big-endian, 256 bytes
  uint32_t Exponent() const { return exponent_; }
  // RSASSA-PKCS1-v1_5 SHA-256 signature check of `data`.
  bool Verifies(const uint8_t *data, size_t size, const uint8_t *signature, size_t signatureSize) const;

 private:
  void *pkey_ = nullptr;  // EVP_PKEY
  std::vector<uint8_t> modulus_;
  uint32_t exponent_ = 0;
};

// What a block is checked against.
struct BiosGuardChecks {
  const BiosGuardKey *key = nullptr;  // none: every certificate is refused
  std::string platformId;
  uint64_t flashBytes = 0;            // the part's size (0: no part, every command is outside it)
};

enum class BiosGuardFault { kNone, kFormat, kPlatform, kKey, kSignature, kScript };

struct BiosGuardVerdict {
  BiosGuardFault fault = BiosGuardFault::kNone;
  std::string reason;  // "" when sound
  explicit operator bool() const { return fault == BiosGuardFault::kNone; }
};

// One block as the module sees it: header, script and data in one buffer, the certificate in
// another. `position` is the block's expected place in its package (any when negative).
BiosGuardVerdict CheckBiosGuardBlock(const uint8_t *block, size_t blockBytes, const uint8_t *certificate,
                                     const BiosGuardChecks &checks, int64_t position = -1);
// The script of a block whose header and sizes are sound, decoded.
std::vector<BiosGuardCommand> BiosGuardScript(const uint8_t *block);

struct BiosGuardPackageBlock {
  size_t offset = 0;  // in the package
  uint32_t scriptBytes = 0;
  uint32_t dataBytes = 0;
};
struct BiosGuardRegionLine {
  uint32_t number = 0;
  std::string name;
  uint32_t blocks = 0;
};
struct BiosGuardPackageView {
  char type = 0;
  std::string selection;  // the hex text
  std::vector<BiosGuardRegionLine> regions;
  std::vector<BiosGuardPackageBlock> blocks;
};

// The whole package, as the SMM handler checks it before any block runs: its header text, every
// block in place (the blocks fill the package; the region lines name all of them), and each
// block checked as CheckBiosGuardBlock does. `view` (optional) gets what was read.
BiosGuardVerdict CheckBiosGuardPackage(const uint8_t *package, size_t size, const BiosGuardChecks &checks,
                                       BiosGuardPackageView *view = nullptr);

}  // namespace emu
