/*
 * Supplies stub members for a PCI I/O interface whose function has configuration space and nothing
 * else. The stubs ignore their arguments and hold no state, so one set serves any number of
 * devices. SetConfigOnlyPciIoMembers plugs them into a caller's protocol structure, which then
 * answers such calls with a status instead of jumping through a null pointer.
 */
#include "emulator/pci/pci_io_basics.h"

namespace emu {

namespace {
EFI_STATUS EFIAPI NoPoll(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                         UINT64 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoAccess(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoCopyMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoMap(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION, VOID *, UINTN *, EFI_PHYSICAL_ADDRESS *,
                        VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoUnmap(EFI_PCI_IO_PROTOCOL *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoAllocate(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID **, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoFree(EFI_PCI_IO_PROTOCOL *, UINTN, VOID *) { return EFI_UNSUPPORTED; }
// Succeeds because no posted writes exist to push out; the null check is the one argument test
// among these stubs.
EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL *This) { return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; }
EFI_STATUS EFIAPI NoBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoSetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *) {
  return EFI_UNSUPPORTED;
}
}  // namespace

void SetConfigOnlyPciIoMembers(EFI_PCI_IO_PROTOCOL &io) {
  // Mem, Io and the two polls share stubs because their signatures match. Pci, Attributes and
  // GetLocation are not assigned here.
  io.PollMem = NoPoll;
  io.PollIo = NoPoll;
  io.Mem.Read = NoAccess;
  io.Mem.Write = NoAccess;
  io.Io.Read = NoAccess;
  io.Io.Write = NoAccess;
  io.CopyMem = NoCopyMem;
  io.Map = NoMap;
  io.Unmap = NoUnmap;
  io.AllocateBuffer = NoAllocate;
  io.FreeBuffer = NoFree;
  io.Flush = Flush;
  io.GetBarAttributes = NoBarAttributes;
  io.SetBarAttributes = NoSetBarAttributes;
}

}  // namespace emu
