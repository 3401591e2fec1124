// The platform data the machine sets and firmware reads through protocols of the emulator:
// PCD tokens (both PCD protocols) and the records of the status code runtime protocol.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/status_code.h"

namespace emu {

// One PCD token: a value of 1, 2, 4 or 8 bytes, a boolean (1 byte), or a pointer buffer.
struct PcdToken {
  enum Kind { k8, k16, k32, k64, kBool, kPtr } kind = k32;
  std::vector<uint8_t> value;  // little-endian for the numbers; the buffer for kPtr
  size_t maxSize = 0;          // capacity of a pointer token (SetPtr may not grow past it)
};

// One set of a token by firmware through a PCD protocol, as it was asked and answered.
struct PcdSetRecord {
  EFI_GUID space{};
  uint64_t token = 0;
  std::string type;            // "u8", "u16", "u32", "u64", "bool", "ptr"
  uint64_t value = 0;          // the number (numbers and booleans)
  std::vector<uint8_t> bytes;  // the buffer (ptr)
  EFI_STATUS status = EFI_SUCCESS;
};

class PcdTable {
 public:
  // Tokens are keyed by token space and number; the default space (PCD_PROTOCOL without Ex) is
  // the all-zero GUID unless set with SetDefaultSpace.
  void Set8(const EFI_GUID &space, uint64_t token, uint8_t v);
  void Set16(const EFI_GUID &space, uint64_t token, uint16_t v);
  void Set32(const EFI_GUID &space, uint64_t token, uint32_t v);
  void Set64(const EFI_GUID &space, uint64_t token, uint64_t v);
  void SetBool(const EFI_GUID &space, uint64_t token, bool v);
  void SetPtr(const EFI_GUID &space, uint64_t token, const std::vector<uint8_t> &v, size_t maxSize = 0);
  void SetDefaultSpace(const EFI_GUID &space) { defaultSpace_ = space; }
  const EFI_GUID &DefaultSpace() const { return defaultSpace_; }

  PcdToken *Find(const EFI_GUID &space, uint64_t token);
  const std::map<std::pair<std::string, uint64_t>, PcdToken> &All() const { return tokens_; }
  // Token spaces in first-use order (GetNextTokenSpace walks them).
  const std::vector<EFI_GUID> &Spaces() const { return spaces_; }
  // The sets firmware made through the PCD protocols, in order (the machine's own Set* are not).
  void RecordFirmwareSet(PcdSetRecord r) { sets_.push_back(std::move(r)); }
  const std::vector<PcdSetRecord> &FirmwareSets() const { return sets_; }

 private:
  PcdToken &Slot(const EFI_GUID &space, uint64_t token);
  std::map<std::pair<std::string, uint64_t>, PcdToken> tokens_;
  std::vector<EFI_GUID> spaces_;
  std::vector<PcdSetRecord> sets_;
  EFI_GUID defaultSpace_{};
};

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE type = 0;
  EFI_STATUS_CODE_VALUE value = 0;
  uint32_t instance = 0;
  bool hasCallerId = false;
  EFI_GUID callerId{};
  std::vector<uint8_t> data;  // the extended data record, header included, when given
  uint64_t timeNs = 0;
};

}  // namespace emu
