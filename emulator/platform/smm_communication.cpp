/*
 * Checks a caller's communicate buffer, passes it to the handler registered for its GUID and logs
 * the outcome. Communicate tests the sizes first, then the size limit, then the memory type once
 * ReadyToLockSeen has set the lock, and a handler sees the buffer after all of these pass. The
 * model is created by whichever comes first, registering a handler or installing the protocol, and
 * its handle tells whether the protocol is installed. Handlers work in the caller's buffer itself,
 * so a reply is written in place.
 */
#include "emulator/platform/smm_communication.h"

#include <cstring>
#include <string>

#include "emulator/core/services_internal.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"

namespace emu {
namespace {

struct SmmCommunicationSlot {
  SmmCommunicationModel *model = nullptr;
};

constexpr uint64_t kHeaderBytes = offsetof(EFI_SMM_COMMUNICATE_HEADER, Data);

// Where an SMM handler may look once SMRAM is locked: memory the operating system will not reuse.
bool FixedBufferType(EFI_MEMORY_TYPE t) {
  return t == EfiRuntimeServicesCode || t == EfiRuntimeServicesData || t == EfiReservedMemoryType ||
         t == EfiACPIMemoryNVS;
}

// The registration makes LocateProtocol report installations it has not reported yet, so the loop
// drains them until the call fails. Nothing here clears the lock again.
VOID EFIAPI ReadyToLockSeen(EFI_EVENT, VOID *context) {
  auto *c = static_cast<SmmCommunicationModel *>(context);
  VOID *iface = nullptr;
  while (!EFI_ERROR(
      Machine::Current()->BootServices()->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, c->lockRegistration, &iface)))
    c->locked = true;
}

// Works on its own copy of the call, which it completes and moves into the log, so refused calls
// are listed beside the served ones.
EFI_STATUS Refuse(Machine &m, SmmCommunicationModel &c, SmmCommunicationCall call, EFI_STATUS s, std::string why) {
  call.status = s;
  call.reason = std::move(why);
  RecordPlatformCall(m, "smm", "Communicate", GuidText(&call.guid) + ", " + std::to_string(call.commSize),
                     StatusName(s) + " (" + call.reason + ")");
  c.calls.push_back(std::move(call));
  return s;
}

EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize) {
  Machine &m = *Machine::Current();
  SmmCommunicationModel *c = FindSmmCommunication(m);
  SmmCommunicationCall call;
  call.step = CurrentStep(m);
  // Saved now because CommSize may be overwritten below, with the limit or with the reply size.
  call.commSize = CommSize != nullptr ? *CommSize : 0;
  if (c == nullptr || This != &c->protocol) return EFI_INVALID_PARAMETER;
  if (CommBuffer == nullptr) return Refuse(m, *c, call, EFI_INVALID_PARAMETER, "no buffer");
  if (CommSize != nullptr && *CommSize < kHeaderBytes)
    return Refuse(m, *c, call, EFI_INVALID_PARAMETER, "CommSize below the header");
  auto *header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(CommBuffer);
  std::memcpy(&call.guid, &header->HeaderGuid, sizeof call.guid);
  call.messageLength = header->MessageLength;
  const uint64_t length = header->MessageLength;
  // Must come before the additions below: a length near UINT64_MAX plus the header would wrap to a
  // small sum and pass the size checks.
  if (length > UINT64_MAX - kHeaderBytes) return Refuse(m, *c, call, EFI_INVALID_PARAMETER, "MessageLength wraps");
  const uint64_t bytes = CommSize != nullptr ? *CommSize : kHeaderBytes + length;
  if (kHeaderBytes + length > bytes)
    return Refuse(m, *c, call, EFI_INVALID_PARAMETER, "MessageLength runs past CommSize");
  if (bytes > c->maxBufferBytes) {
    // The limit goes back through the field that gave the size. With a limit of 0x20000 and a
    // 24-byte header, MessageLength becomes 0x1FFE8.
    if (CommSize != nullptr) *CommSize = c->maxBufferBytes;
    else header->MessageLength = c->maxBufferBytes - kHeaderBytes;
    return Refuse(m, *c, call, EFI_BAD_BUFFER_SIZE, "larger than the SMM buffer of " + std::to_string(c->maxBufferBytes));
  }
  if (c->locked) {
    const std::optional<EFI_MEMORY_TYPE> type = m.Mem().TypeOfRange(reinterpret_cast<uint64_t>(CommBuffer), bytes);
    if (!type || !FixedBufferType(*type))
      return Refuse(m, *c, call, EFI_ACCESS_DENIED,
                    "after ready-to-lock, a buffer in " + (type ? MemTypeName(*type) : std::string("no allocation")));
  }
  SmmRequest request;
  request.buffer = static_cast<uint8_t *>(CommBuffer);
  request.bufferBytes = bytes;
  request.message = header->Data;
  request.messageLength = length;
  request.replyBytes = bytes;
  for (auto &e : c->handlers) {
    // The first match wins. RegisterSmmHandler accepts a GUID twice, so a later entry for the same
    // GUID is not reached.
    if (std::memcmp(&e.guid, &call.guid, sizeof call.guid) != 0) continue;
    call.handler = e.name;
    e.handler(request);
    break;
  }
  // The handler's name doubles as the sign that one ran, so handlers need a non-empty name for
  // their reply size to be returned.
  if (CommSize != nullptr && !call.handler.empty()) *CommSize = request.replyBytes;
  RecordPlatformCall(m, "smm", "Communicate", GuidText(&call.guid) + ", " + std::to_string(call.commSize),
                     call.handler.empty() ? "EFI_SUCCESS (no handler)" : "EFI_SUCCESS (" + call.handler + ")");
  c->calls.push_back(std::move(call));
  return EFI_SUCCESS;
}

}  // namespace

namespace {

// Creates the model without installing anything, which lets handlers register before
// AddSmmCommunication runs.
SmmCommunicationModel *Model(Machine &m) {
  SmmCommunicationSlot &slot = m.Ext<SmmCommunicationSlot>();
  if (slot.model == nullptr) slot.model = m.Make<SmmCommunicationModel>();
  return slot.model;
}

}  // namespace

SmmCommunicationModel *AddSmmCommunication(Machine &m) {
  SmmCommunicationModel *c = Model(m);
  if (c->handle != nullptr) return c;
  c->protocol.Communicate = Communicate;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  // The event has to exist before RegisterProtocolNotify can tie it to the ready-to-lock protocol.
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToLockSeen, c, &c->lockEvent);
  bs->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, c->lockEvent, &c->lockRegistration);
  m.Install(&c->handle, gEfiSmmCommunicationProtocolGuid, &c->protocol);
  return c;
}

SmmCommunicationModel *FindSmmCommunication(Machine &m) {
  SmmCommunicationModel *c = m.Ext<SmmCommunicationSlot>().model;
  return c != nullptr && c->handle != nullptr ? c : nullptr;
}

bool HasSmmHandlers(Machine &m) {
  const SmmCommunicationModel *c = m.Ext<SmmCommunicationSlot>().model;
  return c != nullptr && !c->handlers.empty();
}

void RegisterSmmHandler(Machine &m, const EFI_GUID &guid, std::string name, SmmHandler handler) {
  Model(m)->handlers.push_back({guid, std::move(name), std::move(handler)});
}

}  // namespace emu
