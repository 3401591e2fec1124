#include "boot_select/options/driver_options.h"

#include "boot_select/engine/boot_flow.h"
#include "boot_select/engine/setup_variables.h"
#include "boot_select/options/launch.h"
#include "boot_select/options/load_option.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/device_connection_list.h"
#include "uefi/protocol/loaded_image.h"

namespace {

MODULE_STATE EFI_HANDLE gIsaBridge;
MODULE_STATE EFI_DEVICE_PATH_PROTOCOL *gIsaBridgePath;

constexpr UINT16 kPostPort = 0x80;
constexpr UINT8 kSettlePostCode = 0x33;
constexpr UINTN kSettleMicroseconds = 1000000;

// Floppy controller IDs checked behind the ISA bridge, in order.
constexpr UINT32 kFloppyControllerIds[] = {EISA_PNP_ID(0x0604), EISA_PNP_ID(0x0700)};
static_assert(EISA_PNP_ID(0x0604) == 0x060441D0 && EISA_PNP_ID(0x0700) == 0x070041D0, "floppy controller IDs");

// Which image kinds an option pass starts.
enum OPTION_PASS { PassDriver, PassSysPrep };

// Reads "Setup" into pool; FALSE when it can't be read (or the buffer can't be had).
bool SetupRead(SETUP_VARIABLE **Setup) {
  *Setup = static_cast<SETUP_VARIABLE *>(PoolAlloc(sizeof(SETUP_VARIABLE)));
  if (*Setup == nullptr) return false;
  if (!EFI_ERROR(SetupVariableRead(*Setup, nullptr, nullptr))) return true;
  PoolFree(*Setup);
  *Setup = nullptr;
  return false;
}

// The sum of the device counts (bytes 0, 1 and 3, 8-bit) of the connection list service; 0
// without the service.
UINT8 ConnectionListSum(void) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&gDeviceConnectionListProtocolGuid, nullptr, &Interface)) ||
      Interface == nullptr)
    return 0;
  auto *List = static_cast<DEVICE_CONNECTION_LIST_PROTOCOL *>(Interface);
  if (List->CountsGet == nullptr) return 0;
  DEVICE_CONNECTION_COUNTS Counts = {};
  List->CountsGet(List, &Counts);
  return (UINT8)(Counts.Count0 + Counts.Count1 + Counts.Count3);
}

// Disconnects the first floppy controller node behind the recorded ISA bridge that exists as a
// handle of its own, unless it carries block I/O.
void IsaFloppyCheck(void) {
  if (gIsaBridge == nullptr || gIsaBridgePath == nullptr) return;
  for (UINT32 Hid : kFloppyControllerIds) {
    ACPI_HID_DEVICE_PATH Node = {};
    Node.Header.Type = ACPI_DEVICE_PATH;
    Node.Header.SubType = ACPI_DP;
    DevPathSetNodeLength(&Node.Header, sizeof(Node));
    Node.HID = Hid;
    Node.UID = 0;
    EFI_DEVICE_PATH_PROTOCOL *Path = DevPathAppendNode(gIsaBridgePath, &Node.Header);
    if (Path == nullptr) continue;
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    EFI_HANDLE Device = nullptr;
    EFI_STATUS Status = BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device);
    if (!EFI_ERROR(Status) && Device != nullptr && Remaining != nullptr && DevPathIsEndType(Remaining)) {
      VOID *BlockIo = nullptr;
      if (EFI_ERROR(BootServices()->HandleProtocol(Device, &gEfiBlockIoProtocolGuid, &BlockIo)))
        BootServices()->DisconnectController(gIsaBridge, nullptr, Device);
      PoolFree(Path);
      return;
    }
    PoolFree(Path);
  }
}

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
  SETUP_VARIABLE *Setup = nullptr;
  if (!SetupRead(&Setup)) return;
  const bool Enabled = Setup->LoadOptionsEnabled != 0;
  PoolFree(Setup);
  if (!Enabled) return;
  if (Pass == PassDriver)
    DriverOptionPass();
  else
    SysPrepOptionPass();
}

}  // namespace

void IsaBridgeRecord(EFI_HANDLE Bridge, EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Bridge == nullptr || Path == nullptr) {
    gIsaBridge = nullptr;
    gIsaBridgePath = nullptr;
    return;
  }
  gIsaBridge = Bridge;
  gIsaBridgePath = Path;
}

void ConnectAllDevices(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = BootFlowEntryHandles(&Count);
  for (UINTN i = 0; i < Count && Handles != nullptr; i++)
    BootServices()->ConnectController(Handles[i], nullptr, nullptr, TRUE);

  UINT8 Sum = ConnectionListSum();
  SETUP_VARIABLE *Setup = nullptr;
  const bool NoDelay = !SetupRead(&Setup) || Setup->BootDelaySeconds == 0;
  PoolFree(Setup);
  if (NoDelay && Sum == 0) {
    IoWrite8(kPostPort, kSettlePostCode);
    BootServices()->Stall(kSettleMicroseconds);
  }

  IsaFloppyCheck();
}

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

void ConnectAllStep(void) { ConnectAllDevices(); }
void DriverOptionsStep(void) { OptionStep(PassDriver); }
void SysPrepOptionsStep(void) { OptionStep(PassSysPrep); }
