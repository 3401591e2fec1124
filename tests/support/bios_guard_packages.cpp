/*
 * Builds signed BIOS Guard packages as bytes: a text header, then blocks of header, script, data
 * and certificate. RewritePackage only fills in a Package description; nothing is signed until
 * BuildPackage passes each block to SignedBlock together with a key from MakeSigner. Signing goes
 * through openssl and the files block.bin and block.bin.sig in the given directory, which every
 * block overwrites, so builds running at the same time need separate directories.
 */
#include "support/bios_guard_packages.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "support/signing_fixtures.h"

namespace bgpkg {
namespace {

constexpr char kSignature[] = "_KVTPFAT";
constexpr char kMarker[] = "KVT_BIOS_GUARD_FLASH_CONFIGURATIONSII";

// Stores `v` little-endian over four bytes that must already exist; the vector does not grow.
void Put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

Bytes FromHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

const Signer &MakeSigner(const std::string &dir, const std::string &name) {
  // Returned references stay valid while more signers are added, since a std::map does not move
  // its entries.
  static std::map<std::string, Signer> made;
  const std::string key = dir + "/" + name;
  if (auto it = made.find(key); it != made.end()) return it->second;
  sigfix::RunToolOrThrow({"mkdir", "-p", dir});
  sigfix::RunToolOrThrow(
      {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key + ".key"});
  sigfix::RunToolOrThrow({"openssl", "pkey", "-in", key + ".key", "-pubout", "-out", key + ".pub.pem"});
  const Bytes pub = sigfix::ReadFile(key + ".pub.pem");
  return made[key] = Signer{key + ".key", std::string(pub.begin(), pub.end())};
}

Bytes PackageHeader(const Package &p) {
  // The fixed part is 54 bytes: signature at 8 to 15, type at 16, and the 37 marker characters
  // from 17 to 53. Bytes 4 to 7 stay zero.
  std::string text(54, '\0');
  std::memcpy(&text[8], kSignature, 8);
  text[16] = p.type;
  std::memcpy(&text[17], kMarker, sizeof kMarker - 1);
  text += p.selection + "\r\n";
  // A default Region gives the line "1:BIOS 1 main".
  for (const Region &r : p.regions)
    text += std::to_string(r.number) + r.separator + r.name + " " + std::to_string(r.blocks) + " " + r.rest + "\r\n";
  Bytes out(text.begin(), text.end());
  // The length counts the selection and region lines too, so it can be filled in only now.
  Put32(out, 0, uint32_t(out.size()));
  return out;
}

Bytes SignedBlock(const Block &b, uint32_t position, const Signer &signer, const std::string &dir) {
  Bytes block(emu::kBiosGuardBlockHeaderBytes, 0);
  Put32(block, 0, 1);
  Put32(block, 4, b.position >= 0 ? uint32_t(b.position) : position);
  std::memcpy(&block[8], b.platformId.data(), std::min<size_t>(b.platformId.size(), emu::kBiosGuardPlatformIdBytes));
  Put32(block, 28, uint32_t(b.script.size() * emu::kBiosGuardScriptCommandBytes));
  Put32(block, 32, uint32_t(b.data.size()));
  for (const emu::BiosGuardCommand &c : b.script) {
    Bytes cmd(16);
    Put32(cmd, 0, c.op);
    Put32(cmd, 4, c.flashOffset);
    Put32(cmd, 8, c.dataOffset);
    Put32(cmd, 12, c.bytes);
    block.insert(block.end(), cmd.begin(), cmd.end());
  }
  block.insert(block.end(), b.data.begin(), b.data.end());

  // The signature covers header, script and data, so it is made before the certificate is
  // appended.
  const std::string file = dir + "/block.bin";
  sigfix::WriteFile(file, block);
  sigfix::RunToolOrThrow({"openssl", "dgst", "-sha256", "-sign", signer.privateKey, "-out", file + ".sig", file});
  const Bytes signature = sigfix::ReadFile(file + ".sig");
  const std::string modulusLine = sigfix::RunToolOrThrow({"openssl", "rsa", "-in", signer.privateKey, "-noout", "-modulus"});
  const size_t eq = modulusLine.find('=');
  std::string hex = modulusLine.substr(eq + 1);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  const Bytes modulus = FromHex(hex);
  // 2048 bits are 256 bytes; the copies below rely on both sizes.
  if (signature.size() != 256 || modulus.size() != 256) throw std::runtime_error("openssl made no RSA-2048 signature");
  // The exponent genpkey uses unless told otherwise.
  Bytes cert(emu::kBiosGuardCertificateBytes, 0);
  Put32(cert, 0, 1);
  Put32(cert, 4, 2048);
  Put32(cert, 8, 65537);
  // The modulus follows three 32-bit fields at 12, and the signature follows it at 12 + 256 = 268.
  std::memcpy(&cert[12], modulus.data(), 256);
  std::memcpy(&cert[268], signature.data(), 256);
  block.insert(block.end(), cert.begin(), cert.end());
  return block;
}

Bytes BuildPackage(const Package &p, const Signer &signer, const std::string &dir) {
  Bytes out = PackageHeader(p);
  for (size_t i = 0; i < p.blocks.size(); i++) {
    const Bytes b = SignedBlock(p.blocks[i], uint32_t(i), signer, dir);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Package RewritePackage(uint32_t offset, const Bytes &data, uint32_t blocks, const std::string &platformId) {
  Package p;
  p.regions.push_back(Region{1, "BIOS", blocks, "main", ':'});
  // The share of a block, rounded up to 4 KiB; `blocks` must not be zero. 10000 bytes in 2 blocks
  // give 5000, rounded to 8192, so the blocks carry 8192 and 1808 bytes.
  const uint64_t part = ((data.size() + blocks - 1) / blocks + 0xFFF) & ~uint64_t(0xFFF);
  for (uint32_t i = 0; i < blocks; i++) {
    const uint64_t first = std::min<uint64_t>(data.size(), i * part);
    const uint64_t bytes = std::min<uint64_t>(data.size() - first, part);
    Block b;
    b.platformId = platformId;
    b.data.assign(data.begin() + first, data.begin() + first + bytes);
    // Erasing works on whole 4 KiB units: 1808 bytes erase 4096. A block past the end of the data
    // gets an empty script but stays in the package, to match the region's block count.
    const uint32_t erase = uint32_t((bytes + 0xFFF) & ~uint64_t(0xFFF));
    if (erase != 0) b.script.push_back({emu::kBiosGuardErase, uint32_t(offset + first), 0, erase});
    if (bytes != 0) b.script.push_back({emu::kBiosGuardWrite, uint32_t(offset + first), 0, uint32_t(bytes)});
    p.blocks.push_back(std::move(b));
  }
  return p;
}

}  // namespace bgpkg
