// SMM communication as the platform's SMM core provides it: EFI_SMM_COMMUNICATION_PROTOCOL hands a
// buffer that starts with EFI_SMM_COMMUNICATE_HEADER to the SMM handler model registered for its
// HeaderGuid. The buffer must hold the header and MessageLength bytes (and, with CommSize, lie
// within it); at most `maxBufferBytes` (larger: EFI_BAD_BUFFER_SIZE, CommSize set to the limit).
// Once DXE-SMM ready-to-lock has been installed only buffers in runtime services code or data,
// reserved or ACPI NVS memory are taken (the fixed-buffer rule of the ACPI WSMT table): others are
// EFI_ACCESS_DENIED. A GUID no handler takes is posted and left unanswered (EFI_SUCCESS, buffer
// unchanged), as an SMI handler dispatcher does. Every call is kept for reports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uefi/protocol/smm_communication.h"

namespace emu {

class Machine;

// What a handler gets: the whole buffer as the caller passed it and its message.
struct SmmRequest {
  uint8_t *buffer = nullptr;   // the communicate header
  uint64_t bufferBytes = 0;    // CommSize (or header + MessageLength without one)
  uint8_t *message = nullptr;  // header Data
  uint64_t messageLength = 0;
  uint64_t replyBytes = 0;     // set by the handler: CommSize on return (default bufferBytes)
};
using SmmHandler = std::function<void(SmmRequest &)>;

struct SmmCommunicationCall {
  EFI_GUID guid{};
  uint64_t messageLength = 0;
  uint64_t commSize = 0;   // as passed (0 without one)
  std::string handler;     // the handler's name, "" when none took it
  EFI_STATUS status = EFI_SUCCESS;
  std::string reason;      // why the call was refused ("" when it was not)
  size_t step = 0;
};

struct SmmCommunicationModel {
  EFI_SMM_COMMUNICATION_PROTOCOL protocol{};
  EFI_HANDLE handle = nullptr;
  uint64_t maxBufferBytes = 0x20000;
  bool locked = false;  // DXE-SMM ready-to-lock seen
  EFI_EVENT lockEvent = nullptr;
  void *lockRegistration = nullptr;
  struct Entry {
    EFI_GUID guid;
    std::string name;
    SmmHandler handler;
  };
  std::vector<Entry> handlers;
  std::vector<SmmCommunicationCall> calls;
};

// Installs the protocol once (later calls return the same model). A description machine has it
// through `platform.smm` when a handler model registered (or `communication` says so).
SmmCommunicationModel *AddSmmCommunication(Machine &m);
// The model once the protocol is installed, else nullptr.
SmmCommunicationModel *FindSmmCommunication(Machine &m);
// Whether any handler model registered.
bool HasSmmHandlers(Machine &m);
// Registers the handler model for `guid`, before or after the protocol is installed.
void RegisterSmmHandler(Machine &m, const EFI_GUID &guid, std::string name, SmmHandler handler);

}  // namespace emu
