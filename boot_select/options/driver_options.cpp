#include "boot_select/options/driver_options.h"

#include "boot_select/connection/connect_all.h"
#include "boot_select/context/boot_state.h"
#include "boot_select/context/load_option.h"
#include "boot_select/context/setup_variables.h"
#include "boot_select/options/launch.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "uefi/protocol/loaded_image.h"

namespace {

// Which image kinds an option pass starts.
enum OPTION_PASS { PassDriver, PassSysPrep };

// The loaded image protocol of Image, or NULL.
EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_HANDLE Image) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface))) return nullptr;
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
}

// LoadImage with boot policy FALSE and this driver as parent. An image refused with
// EFI_SECURITY_VIOLATION is loaded but may never start: it is unloaded again at once.
EFI_STATUS OptionImageTry(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Image) {
  *Image = nullptr;
  EFI_STATUS Status = BootServices()->LoadImage(FALSE, DriverImageHandle(), Path, nullptr, 0, Image);
  if (Status == EFI_SECURITY_VIOLATION && *Image != nullptr) BootServices()->UnloadImage(*Image);
  if (EFI_ERROR(Status)) *Image = nullptr;
  return Status;
}

// Loads an option's image. Operating system tools write the short form that begins with the
// hard drive node (the partition named by its signature, then the file): when that fails as it
// stands, it is loaded again from the partition's full path.
EFI_STATUS OptionImageLoad(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Image) {
  EFI_STATUS Status = OptionImageTry(Path, Image);
  if (!EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *Expanded = nullptr;
  if (EFI_ERROR(HardDrivePathExpand(Path, nullptr, &Expanded))) return Status;
  Status = OptionImageTry(Expanded, Image);
  PoolFree(Expanded);
  return Status;
}

// One pass over an order variable: loads every active option's image, starts those of the
// pass's kind with the option's optional data as load options. *Reconnect tells whether a
// driver option with LOAD_OPTION_FORCE_RECONNECT started successfully.
EFI_STATUS OptionPass(OPTION_PASS Pass, BOOLEAN *Reconnect) {
  const CHAR16 *OrderName = Pass == PassDriver ? u"DriverOrder" : u"SysPrepOrder";
  const LOAD_OPTION_KIND Kind = Pass == PassDriver ? LoadOptionDriver : LoadOptionSysPrep;
  *Reconnect = FALSE;
  OPTION_BUFFER Order = {};
  UINTN OrderSize = 0;
  EFI_STATUS Status = OptionBufferRead(&Order, OrderName, &gEfiGlobalVariableGuid, &OrderSize);
  if (EFI_ERROR(Status)) {
    OptionBufferFree(&Order);
    return Status;
  }
  const auto *Numbers = static_cast<const UINT8 *>(Order.Data);
  OPTION_BUFFER Option = {};
  for (UINTN i = 0; i < OrderEntryCount(OrderSize); i++) {
    UINT16 Number = (UINT16)(Numbers[2 * i] | (Numbers[2 * i + 1] << 8));
    UINTN Size = 0;
    LOAD_OPTION_VIEW View;
    if (EFI_ERROR(LoadOptionRead(Kind, Number, &Option, &Size)) ||
        EFI_ERROR(LoadOptionParse(Option.Data, Size, &View)) || (View.Attributes & LOAD_OPTION_ACTIVE) == 0)
      continue;

    EFI_HANDLE Image = nullptr;
    if (EFI_ERROR(OptionImageLoad(View.FilePathList, &Image))) continue;
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = LoadedImageOf(Image);
    if (Loaded == nullptr) continue;
    const bool Wanted = Pass == PassDriver ? (Loaded->ImageCodeType == EfiBootServicesCode ||
                                              Loaded->ImageCodeType == EfiRuntimeServicesCode)
                                           : Loaded->ImageCodeType == EfiLoaderCode;
    if (!Wanted) continue;
    if (View.OptionalDataSize != 0) {
      Loaded->LoadOptionsSize = View.OptionalDataSize;
      Loaded->LoadOptions = View.OptionalData;
    }
    EFI_STATUS Started = BootServices()->StartImage(Image, nullptr, nullptr);
    if (Pass == PassDriver && View.OptionalDataSize != 0) {
      // The options point into this pass's buffer. A driver whose entry failed has been
      // unloaded with its loaded image protocol, so the protocol is looked up again.
      EFI_LOADED_IMAGE_PROTOCOL *Still = LoadedImageOf(Image);
      if (Still != nullptr) {
        Still->LoadOptionsSize = 0;
        Still->LoadOptions = nullptr;
      }
    }
    if (Pass == PassDriver && !EFI_ERROR(Started) && (View.Attributes & LOAD_OPTION_FORCE_RECONNECT) != 0)
      *Reconnect = TRUE;
  }
  OptionBufferFree(&Option);
  OptionBufferFree(&Order);
  return Status;
}

// Runs Pass when "Setup" can be read and enables option processing.
void OptionStep(OPTION_PASS Pass) {
  SETUP_VARIABLE *Setup = SetupVariableReadAlloc(SETUP_BYTES_THROUGH(LoadOptionsEnabled));
  if (Setup == nullptr) return;
  const bool Enabled = Setup->LoadOptionsEnabled != 0;
  PoolFree(Setup);
  if (!Enabled) return;
  if (Pass == PassDriver)
    DriverOptionPass();
  else
    SysPrepOptionPass();
}

}  // namespace

EFI_STATUS DriverOptionPass(void) {
  BOOLEAN Reconnect = FALSE;
  EFI_STATUS Status = OptionPass(PassDriver, &Reconnect);
  if (Reconnect) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = BootFlowEntryHandles(&Count);
    for (UINTN i = 0; i < Count && Handles != nullptr; i++)
      BootServices()->DisconnectController(Handles[i], nullptr, nullptr);
    ConnectAllDevices();
  }
  return Status;
}

EFI_STATUS SysPrepOptionPass(void) {
  BOOLEAN Reconnect = FALSE;
  return OptionPass(PassSysPrep, &Reconnect);
}

void DriverOptionsStep(void) { OptionStep(PassDriver); }
void SysPrepOptionsStep(void) { OptionStep(PassSysPrep); }
