// BIOS Guard update packages for tests (the layout in emulator/platform/bios_guard_package.h):
// RSA-2048 keys made with `openssl genpkey`, each block signed with `openssl dgst -sha256 -sign`.
// Every tool runs with an argument vector (sigfix::RunToolOrThrow); failures throw.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/platform/bios_guard_package.h"

namespace bgpkg {

using Bytes = std::vector<uint8_t>;

// A key pair in Dir: the private key file and the public key's PEM text.
struct Signer {
  std::string privateKey;
  std::string publicPem;
};
// Made once per directory and name in a process.
const Signer &MakeSigner(const std::string &dir, const std::string &name = "bios-guard");

struct Block {
  std::vector<emu::BiosGuardCommand> script;
  Bytes data;
  std::string platformId = "EMULATED";
  int64_t position = -1;  // the header's block number; -1: its place in the package
};

struct Region {
  uint32_t number = 1;
  std::string name = "BIOS";
  uint32_t blocks = 1;
  std::string rest = "main";
  char separator = ':';
};

struct Package {
  char type = 'a';
  std::string selection;  // hex text ("" for none)
  std::vector<Region> regions;
  std::vector<Block> blocks;
};

// The header text: header length, signature, type, marker, selection list, region lines.
Bytes PackageHeader(const Package &p);
// A block: header, script, data, and its certificate signed by `signer`.
Bytes SignedBlock(const Block &b, uint32_t position, const Signer &signer, const std::string &dir);
Bytes BuildPackage(const Package &p, const Signer &signer, const std::string &dir);

// A package of one region "1:BIOS" whose `blocks` blocks erase and rewrite `data` at flash offset
// `offset` (4 KiB aligned), in equal 4 KiB-aligned parts.
Package RewritePackage(uint32_t offset, const Bytes &data, uint32_t blocks, const std::string &platformId = "EMULATED");

}  // namespace bgpkg
