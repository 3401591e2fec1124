/*
 * Moves the platform's setup variables between the variable store and fixed-size records. The
 * reads share one helper that zeroes the record before GetVariable and again on failure, so
 * callers find no leftover bytes. Writing "Setup" back relies on the attributes and size that a
 * successful read returned.
 */
#include "boot_select/context/setup_variables.h"

#include "foundation/pool.h"
#include "foundation/services.h"

namespace {

// GetVariable into a zeroed fixed-size record.
EFI_STATUS RecordRead(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Record, UINTN RecordSize, UINT32 *Attributes,
                      UINTN *Size) {
  MemFill(Record, RecordSize, 0);
  // GetVariable takes the capacity here and returns the variable's size: a 100-byte "SaSetup"
  // leaves 100, with the record's other 1428 bytes 0.
  UINTN DataSize = RecordSize;
  UINT32 Attr = 0;
  EFI_STATUS Status = RuntimeServices()->GetVariable(Name, Guid, &Attr, &DataSize, Record);
  if (EFI_ERROR(Status)) {
    // A failed read must not leave partial data behind.
    MemFill(Record, RecordSize, 0);
    DataSize = 0;
    Attr = 0;
  }
  if (Attributes != nullptr) *Attributes = Attr;
  if (Size != nullptr) *Size = DataSize;
  return Status;
}

}  // namespace

EFI_STATUS SetupVariableRead(SETUP_VARIABLE *Setup, UINT32 *Attributes, UINTN *Size) {
  if (Setup == nullptr) return EFI_INVALID_PARAMETER;
  return RecordRead(u"Setup", &gSetupVariableGuid, Setup, sizeof(*Setup), Attributes, Size);
}

SETUP_VARIABLE *SetupVariableReadAlloc(UINTN BytesUsed) {
  auto *Setup = static_cast<SETUP_VARIABLE *>(PoolAlloc(sizeof(SETUP_VARIABLE)));
  if (Setup == nullptr) return nullptr;
  UINTN Size = 0;
  // For BootDelaySeconds, SETUP_BYTES_THROUGH gives 0xDB7 + 1 = 0xDB8, so a variable of 0xDB7
  // bytes is refused although its read succeeded.
  if (!EFI_ERROR(SetupVariableRead(Setup, nullptr, &Size)) && Size >= BytesUsed) return Setup;
  PoolFree(Setup);
  return nullptr;
}

EFI_STATUS SetupVariableWrite(const SETUP_VARIABLE *Setup, UINT32 Attributes, UINTN Size) {
  // Write back only after a successful read: a failed one returns Size 0, and SetVariable deletes
  // a variable written with size 0.
  if (Setup == nullptr || Size > sizeof(*Setup)) return EFI_INVALID_PARAMETER;
  return RuntimeServices()->SetVariable(u"Setup", &gSetupVariableGuid, Attributes, Size, Setup);
}

EFI_STATUS SaSetupVariableRead(SA_SETUP_VARIABLE *SaSetup, UINT32 *Attributes) {
  if (SaSetup == nullptr) return EFI_INVALID_PARAMETER;
  return RecordRead(u"SaSetup", &gSaSetupVariableGuid, SaSetup, sizeof(*SaSetup), Attributes, nullptr);
}

EFI_STATUS PchSetupVariableRead(PCH_SETUP_VARIABLE *PchSetup, UINT32 *Attributes) {
  if (PchSetup == nullptr) return EFI_INVALID_PARAMETER;
  return RecordRead(u"PchSetup", &gPchSetupVariableGuid, PchSetup, sizeof(*PchSetup), Attributes, nullptr);
}
