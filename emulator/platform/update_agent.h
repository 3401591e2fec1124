// The platform's capsule update agent, run by the boot manager front end first in flash-update
// and recovery boot modes: every firmware management capsule the capsule HOBs carry is read
// (UEFI 2.10 section 23.3), each payload goes to SetImage of the firmware management instance
// whose descriptor has the payload's image type and index, each result is kept in a capsule
// result variable "Capsule####" (vendor EFI_CAPSULE_REPORT_GUID; "CapsuleLast" names the last,
// "CapsuleMax" the highest number before the numbers wrap), and when any firmware management
// capsule was there the machine is reset (cold) so the new firmware runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

class Machine;

// One payload of a firmware management capsule, pointing into the capsule.
struct FmpPayload {
  uint32_t headerVersion = 0;
  EFI_GUID imageType{};
  uint8_t imageIndex = 0;
  uint64_t hardwareInstance = 0;
  const uint8_t *image = nullptr;
  uint32_t imageBytes = 0;
  const uint8_t *vendorCode = nullptr;
  uint32_t vendorCodeBytes = 0;
};

struct FmpCapsule {
  uint16_t embeddedDrivers = 0;
  std::vector<FmpPayload> payloads;
};

// Reads a whole capsule (EFI_CAPSULE_HEADER and body) of `bytes` bytes as a firmware management
// capsule. Returns "" when it is one, else why not; nothing outside the bytes is read.
std::string ReadFmpCapsule(const uint8_t *capsule, size_t bytes, FmpCapsule &out);

// One SetImage call the agent made.
struct FirmwareUpdateRecord {
  size_t capsule = 0;  // the capsule's place among the capsule HOBs
  size_t payload = 0;
  std::string instance;   // the instance's image identifier name ("" when none matched)
  EFI_GUID imageType{};
  uint8_t index = 0;
  uint64_t size = 0;
  EFI_STATUS status = EFI_SUCCESS;
  std::string abortReason;
  std::vector<uint64_t> progress;
  std::string resultVariable;  // "Capsule0000"
  // What BIOS Guard saw during the call: ranges of its SMM messages and module runs.
  size_t smmFirst = 0, smmEnd = 0, blockFirst = 0, blockEnd = 0;
};

struct UpdateAgentModel {
  std::vector<FirmwareUpdateRecord> updates;
  std::vector<std::string> problems;  // capsules it could not read
  uint16_t maxResult = 0x1F;          // "CapsuleMax" is Capsule001F unless the store has it
  bool running = false;               // a SetImage call is running (progress goes to the last record)
};

// Processes the capsules when the boot mode asks for it; resets when any firmware management
// capsule was found (does not return then). Called from the front end's Run.
void RunUpdateAgent(Machine &m);
UpdateAgentModel &UpdateAgent(Machine &m);

}  // namespace emu
