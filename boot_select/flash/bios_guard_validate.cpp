// Validation of an update package by the platform's SMM handler: the package goes in chunks
// through the work buffer, then the handler checks what it received.
#include "boot_select/flash/bios_guard.h"

#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "uefi/protocol/bios_guard_info.h"
#include "uefi/protocol/smm_communication.h"
#include "uefi/vendor_guids.h"

namespace {
// MessageSend lays the message straight over the work buffer, so a size mismatch would put fields
// outside it or leave part of it unused.
static_assert(sizeof(BIOS_GUARD_SMM_MESSAGE) == BIOS_GUARD_WORK_BUFFER_SIZE, "the work buffer is the message");

MODULE_STATE EFI_SMM_COMMUNICATION_PROTOCOL *gSmmCommunication;
// Set before the lookup, so a failed lookup is not repeated: the first call returns its error,
// later ones the unanswered status.
MODULE_STATE BOOLEAN gSmmCommunicationLooked;

// One call with the message's fields set: the call's failure, else the handler's status.
EFI_STATUS MessageSend(BIOS_GUARD_SMM_MESSAGE *Message, UINT64 Function, UINT64 Address, UINT64 Offset,
                       UINT64 ChunkSize) {
  Message->HeaderGuid = gBiosGuardSmmCommGuid;
  Message->MessageLength = BIOS_GUARD_SMM_MESSAGE_LENGTH;
  Message->Function = Function;
  // Preset so that a Communicate call that succeeds without the handler writing a status is not
  // taken for a pass.
  Message->Status = BIOS_GUARD_SMM_STATUS_UNANSWERED;
  Message->DataAddress = Address;
  Message->Offset = Offset;
  Message->ChunkSize = ChunkSize;
  // Communicate takes the size by pointer and may change it, so each call starts from a fresh
  // copy.
  UINTN Size = sizeof(*Message);
  EFI_STATUS Status = gSmmCommunication->Communicate(gSmmCommunication, Message, &Size);
  if (EFI_ERROR(Status)) return Status;
  return EFI_STATUS(Message->Status);
}
}  // namespace

EFI_STATUS BiosGuardValidate(const VOID *Image, UINTN Size) {
  if (!gSmmCommunicationLooked) {
    gSmmCommunicationLooked = TRUE;
    VOID *Interface = nullptr;
    EFI_STATUS Status = BootServices()->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, &Interface);
    if (EFI_ERROR(Status)) return Status;
    if (Interface == nullptr) return EFI_NOT_FOUND;
    gSmmCommunication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(Interface);
  }
  if (gSmmCommunication == nullptr || gSmmCommunication->Communicate == nullptr)
    return EFI_STATUS(BIOS_GUARD_SMM_STATUS_UNANSWERED);
  if (Image == nullptr && Size != 0) return EFI_INVALID_PARAMETER;
  auto *Message = static_cast<BIOS_GUARD_SMM_MESSAGE *>(BiosGuardWorkBuffer());
  if (Message == nullptr) return EFI_OUT_OF_RESOURCES;

  const auto *Bytes = static_cast<const UINT8 *>(Image);
  // With a limit of C, an image of 2C + 5 bytes goes as C, C and 5 bytes at offsets 0, C and 2C.
  // The first failed chunk ends the validation.
  for (UINTN Sent = 0; Sent < Size;) {
    const UINTN Chunk = Size - Sent < BIOS_GUARD_SMM_CHUNK_MAX ? Size - Sent : BIOS_GUARD_SMM_CHUNK_MAX;
    MemCopy(Message->Data, Bytes + Sent, Chunk);
    EFI_STATUS Status = MessageSend(Message, BIOS_GUARD_SMM_FUNCTION_CHUNK, UINT64(UINTN(Message->Data)), Sent, Chunk);
    if (EFI_ERROR(Status)) return Status;
    Sent += Chunk;
  }
  // The closing message reuses the fields: Offset carries the total size, ChunkSize is 0 and the
  // address is the image's own. An empty image sends only this message.
  return MessageSend(Message, BIOS_GUARD_SMM_FUNCTION_VALIDATE, UINT64(UINTN(Image)), Size, 0);
}
