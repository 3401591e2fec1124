/*
 * Connects all devices in three steps whose order matters: a recursive connect of each handle from
 * the boot flow's entry array, an optional one-second settle wait, and a check that may detach a
 * floppy controller. That check works on the bridge handle and path that IsaBridgeRecord left in
 * module state, so it does nothing unless a bridge was recorded beforehand.
 */
#include "boot_select/connection/connect_all.h"

#include "boot_select/context/boot_state.h"
#include "boot_select/context/setup_variables.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/device_connection_list.h"

namespace {

MODULE_STATE EFI_HANDLE gIsaBridge;
// Borrowed pointer: it must stay valid until the floppy check has run. It is set and cleared
// together with the handle.
MODULE_STATE EFI_DEVICE_PATH_PROTOCOL *gIsaBridgePath;

constexpr UINT16 kPostPort = 0x80;
constexpr UINT8 kSettlePostCode = 0x33;
constexpr UINTN kSettleMicroseconds = 1000000;

// Floppy controller IDs checked behind the ISA bridge, in order.
constexpr UINT32 kFloppyControllerIds[] = {EISA_PNP_ID(0x0604), EISA_PNP_ID(0x0700)};
static_assert(EISA_PNP_ID(0x0604) == 0x060441D0 && EISA_PNP_ID(0x0700) == 0x070041D0, "floppy controller IDs");

// The sum of the device counts (bytes 0, 1 and 3, 8-bit) of the connection list service; 0
// without the service.
UINT8 ConnectionListSum(void) {
  auto *List = ProtocolLocate<DEVICE_CONNECTION_LIST_PROTOCOL>(gDeviceConnectionListProtocolGuid);
  if (List == nullptr) return 0;
  if (List->CountsGet == nullptr) return 0;
  // Zeroed because no result of CountsGet is checked: a count it leaves unwritten adds nothing to
  // the sum.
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
    // LocateDevicePath moves the pointer it is given, so a copy is passed and Path stays usable
    // for the free.
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    EFI_HANDLE Device = nullptr;
    EFI_STATUS Status = BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device);
    // The lookup also succeeds on a mere prefix, such as the bridge itself. Only a remainder at
    // the end node proves that a handle carries the floppy node too.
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
  SETUP_VARIABLE *Setup = SetupVariableReadAlloc(SETUP_BYTES_THROUGH(BootDelaySeconds));
  // An unreadable "Setup" counts as no delay. The value is taken before the buffer is freed.
  const bool NoDelay = Setup == nullptr || Setup->BootDelaySeconds == 0;
  PoolFree(Setup);
  if (NoDelay && Sum == 0) {
    IoWrite8(kPostPort, kSettlePostCode);
    BootServices()->Stall(kSettleMicroseconds);
  }

  // Runs last, since the recursive connects above could attach a driver to the controller again.
  IsaFloppyCheck();
}

void ConnectAllStep(void) { ConnectAllDevices(); }
