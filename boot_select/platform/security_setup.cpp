#include "boot_select/platform/security_setup.h"

#include "boot_select/context/setup_variables.h"
#include "boot_select_settings.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/protocol/secure_boot_setup.h"

namespace {

MODULE_STATE SECURE_BOOT_SETUP_PROTOCOL *gSecureBootSetup;

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT16 kChipsetPort = 0x1854;
constexpr UINT32 kChipsetPortMask = 0xFFBF7FFF;  // bits 15 and 22 cleared before the reset
constexpr UINTN kSecureBootSetupSize = 7;
constexpr UINT32 kConfigurationChanged = 2;

// "SecureBootSetup" as read: at most 7 bytes, the missing ones 0, written back at the size read.
struct SECURE_BOOT_SETUP {
  UINT8 Bytes[kSecureBootSetupSize];
  UINT32 Attributes;
  UINTN Size;
};

EFI_STATUS SecureBootSetupRead(SECURE_BOOT_SETUP *Setup) {
  MemFill(Setup, sizeof(*Setup), 0);
  Setup->Size = sizeof(Setup->Bytes);
  EFI_STATUS Status =
      RuntimeServices()->GetVariable(u"SecureBootSetup", &gSecureBootSetupGuid, &Setup->Attributes, &Setup->Size,
                                     Setup->Bytes);
  if (EFI_ERROR(Status)) MemFill(Setup, sizeof(*Setup), 0);
  return Status;
}

EFI_STATUS SecureBootSetupWrite(const SECURE_BOOT_SETUP *Setup) {
  return RuntimeServices()->SetVariable(u"SecureBootSetup", &gSecureBootSetupGuid, Setup->Attributes, Setup->Size,
                                        const_cast<UINT8 *>(Setup->Bytes));
}

// A one-byte variable; FALSE unless it exists with exactly one byte.
bool ByteRead(const CHAR16 *Name, const EFI_GUID *Guid, UINT8 *Value, EFI_STATUS *Status = nullptr) {
  UINT8 Buffer[1] = {0};
  UINTN Size = sizeof(Buffer);
  EFI_STATUS Read = RuntimeServices()->GetVariable(Name, Guid, nullptr, &Size, Buffer);
  if (Status != nullptr) *Status = Read;
  if (EFI_ERROR(Read) || Size != 1) return false;
  *Value = Buffer[0];
  return true;
}

EFI_STATUS ByteWrite(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT8 Value) {
  return RuntimeServices()->SetVariable(Name, Guid, Attributes, sizeof(Value), &Value);
}

EFI_STATUS VariableDelete(const CHAR16 *Name, const EFI_GUID *Guid) {
  return RuntimeServices()->SetVariable(Name, Guid, 0, 0, nullptr);
}

// The manufacturing key variable's name: the platform setting when the PCD database has one,
// else the build's default. NULL when the setting is empty, unterminated or too long: then no
// key variable is written or deleted.
const CHAR16 *ManufactureKeyName(void) {
  PCD_PROTOCOL *Pcd = PcdProtocolGet();
  const VOID *Setting = Pcd != nullptr && Pcd->GetPtr != nullptr ? Pcd->GetPtr(kManufactureKeyNamePcd) : nullptr;
  if (Setting == nullptr) return MANUFACTURE_KEY_VARIABLE_NAME;
  const UINTN Size = Pcd->GetSize != nullptr ? Pcd->GetSize(kManufactureKeyNamePcd) : 0;
  // Read by copy: a pointer PCD carries no alignment promise.
  const auto *Bytes = static_cast<const UINT8 *>(Setting);
  for (UINTN i = 0; i + 1 < Size && i / 2 <= kManufactureKeyNameMax; i += 2) {
    if ((Bytes[i] | Bytes[i + 1]) != 0) continue;
    if (i == 0) return nullptr;
    return reinterpret_cast<UINTN>(Setting) % alignof(CHAR16) == 0 ? static_cast<const CHAR16 *>(Setting) : nullptr;
  }
  return nullptr;
}

void KeyVariableWrite(void) {
  const CHAR16 *Name = ManufactureKeyName();
  if (Name != nullptr) ByteWrite(Name, &gManufactureKeyGuid, kNvBsRt, 1);
}

void KeyVariableDelete(void) {
  const CHAR16 *Name = ManufactureKeyName();
  if (Name != nullptr) VariableDelete(Name, &gManufactureKeyGuid);
}

[[noreturn]] void ColdReset(void) {
  RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  HaltLoop();
}

// Factory reset of a board in manufacturing mode whose window is closed: "SecureBootSetup"
// 1,0,1 -> byte 2 cleared, then a reset, only once the write took (else every boot would reset).
void FactoryReset(void) {
  SECURE_BOOT_SETUP Setup;
  if (EFI_ERROR(SecureBootSetupRead(&Setup))) return;
  if (Setup.Bytes[0] != 1 || Setup.Bytes[1] != 0 || Setup.Bytes[2] != 1) return;
  Setup.Bytes[2] = 0;
  ByteWrite(u"SystemAccess", &gSystemAccessGuid, kBs, 0);
  if (EFI_ERROR(SecureBootSetupWrite(&Setup))) return;
  ColdReset();
}

// The window may open only on a board whose window was never closed: the closing sequence marks
// "SecureBootSetup" byte 1, and the status variable alone is writable from the operating system.
bool WindowEverClosed(void) {
  SECURE_BOOT_SETUP Setup;
  return !EFI_ERROR(SecureBootSetupRead(&Setup)) && Setup.Bytes[1] != 0;
}

// Closes the window for good: "SecureBootSetup" takes the manufacturing mode, the status 0, the
// key goes; then the chipset bits and a cold reset (none when the status could not be written,
// so the next boot tries again).
EFI_STATUS ClosingSequence(void) {
  SECURE_BOOT_SETUP Setup;
  if (!EFI_ERROR(SecureBootSetupRead(&Setup))) {
    const UINT8 Mode = IsManufactureMode() ? 1 : 0;
    Setup.Bytes[0] = Mode;
    Setup.Bytes[2] = Mode;
    Setup.Bytes[1] = 1;
    SecureBootSetupWrite(&Setup);
  }
  EFI_STATUS Status = SetSecureBootStatus(0);
  KeyVariableDelete();
  if (EFI_ERROR(Status)) return Status;
  IoWrite32(kChipsetPort, IoRead32(kChipsetPort) & kChipsetPortMask);
  ColdReset();
}

// While the window is open: "PlatformConfigurationChange" (when it exists as 4 bytes) = 2 with
// its own attributes.
void ConfigurationChangeMark(void) {
  UINT32 Value = 0;
  UINT32 Attributes = 0;
  UINTN Size = sizeof(Value);
  if (EFI_ERROR(RuntimeServices()->GetVariable(u"PlatformConfigurationChange", &gPlatformConfigChangeGuid,
                                               &Attributes, &Size, &Value)) ||
      Size != sizeof(Value))
    return;
  Value = kConfigurationChanged;
  RuntimeServices()->SetVariable(u"PlatformConfigurationChange", &gPlatformConfigChangeGuid, Attributes, Size, &Value);
}

}  // namespace

EFI_STATUS SetSecureBootStatus(UINT8 Value) {
  EFI_STATUS Status = ByteWrite(u"OemSecurebootStatus", &gSecureBootStatusGuid, kNvBsRt, Value);
  ByteWrite(u"SystemAccess", &gSystemAccessGuid, kBs, 0);
  return Status;
}

BOOLEAN IsManufactureMode(void) {
  UINT8 Mode = 0;
  return ByteRead(u"OemManufactureMode", &gManufactureModeGuid, &Mode) && Mode == 1 ? TRUE : FALSE;
}

EFI_STATUS ManufacturingWindowStep(void) {
  UINT8 Status = 0;
  EFI_STATUS Read = EFI_SUCCESS;
  const bool Present = ByteRead(u"OemSecurebootStatus", &gSecureBootStatusGuid, &Status, &Read);
  // Absent means a cleared store; any other failure, or a board whose window was closed once,
  // counts as closed.
  const bool Open = !WindowEverClosed() && (Present ? Status == 1 : Read == EFI_NOT_FOUND);
  if (!Open) {
    KeyVariableDelete();
    if (IsManufactureMode()) FactoryReset();
    return EFI_SUCCESS;
  }
  SetSecureBootStatus(1);
  KeyVariableWrite();
  if (Present) ConfigurationChangeMark();

  UINT8 Key = 0;
  if (!ByteRead(u"OemManufactureKey", &gManufactureKeyGuid, &Key) || Key == 0) return EFI_SUCCESS;
  return ClosingSequence();
}

EFI_STATUS SecureBootRequestStep(void) {
  SETUP_VARIABLE *Setup = static_cast<SETUP_VARIABLE *>(PoolAlloc(sizeof(SETUP_VARIABLE)));
  if (Setup == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 SetupAttributes = 0;
  UINTN SetupSize = 0;
  EFI_STATUS Status = SetupVariableRead(Setup, &SetupAttributes, &SetupSize);
  SECURE_BOOT_SETUP SecureSetup;
  if (!EFI_ERROR(Status)) Status = SecureBootSetupRead(&SecureSetup);
  if (EFI_ERROR(Status)) {
    PoolFree(Setup);
    return Status;
  }

  bool Reset = false;
  if (SecureSetup.Bytes[0] == 1 && Setup->BuiltinImageBoot == 1) {
    Setup->BuiltinImageBoot = 0;
    Status = SetupVariableWrite(Setup, SetupAttributes, SetupSize);
    Reset = !EFI_ERROR(Status);
  }
  ProtocolLocateCached(gSecureBootSetupProtocolGuid, &gSecureBootSetup);
  if (gSecureBootSetup != nullptr && SecureSetup.Bytes[0] == 1 && SecureSetup.Bytes[1] != 0 &&
      Setup->SecureBootSetupRequest == 1 && gSecureBootSetup->Enroll != nullptr) {
    Status = gSecureBootSetup->Enroll(gSecureBootSetup);
    if (!EFI_ERROR(Status)) {
      ByteWrite(u"SystemAccess", &gSystemAccessGuid, kBs, 0);
      if (gSecureBootSetup->Finish != nullptr) gSecureBootSetup->Finish(gSecureBootSetup);
      VariableDelete(u"SystemAccess", &gSystemAccessGuid);
      Reset = true;
    }
  }
  PoolFree(Setup);
  if (Reset) ColdReset();
  return Status;
}
