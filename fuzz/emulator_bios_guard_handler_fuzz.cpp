// Fuzzes the BIOS Guard SMM handler's message reader and package checks: the input is a run of
// messages (function, offset, size and the chunk bytes, or a bad data address) sent through SMM
// communication in the firmware's 0x10048-byte buffer, then a final check of the whole; and the
// input itself as a whole package. The handler must answer every message, read only inside the
// communication buffer and keep no more than it was sent.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>

#include "emulator/machine.h"
#include "emulator/pci/spi_flash.h"
#include "emulator/platform/bios_guard.h"
#include "emulator/platform/bios_guard_package.h"
#include "emulator/platform/smm_communication.h"
#include "uefi/protocol/bios_guard_info.h"

namespace {

struct Rig {
  emu::Machine m;
  emu::BiosGuardModel *guard = nullptr;
  EFI_SMM_COMMUNICATION_PROTOCOL *comm = nullptr;
  BIOS_GUARD_SMM_MESSAGE *msg = nullptr;
  Rig() {
    m.GetTrace().SetEnabled(false);
    emu::SpiFlashConfig f;
    f.size = 1u << 20;
    emu::AddSpiFlash(m, f);
    emu::BiosGuardConfig g;
    g.memoryMiB = 1;
    guard = emu::AddBiosGuard(m, g);
    comm = &emu::AddSmmCommunication(m)->protocol;
    void *p = nullptr;
    m.BootServices()->AllocatePool(EfiRuntimeServicesData, sizeof(BIOS_GUARD_SMM_MESSAGE), &p);
    msg = static_cast<BIOS_GUARD_SMM_MESSAGE *>(p);
  }
};

uint64_t Take(const uint8_t *&d, size_t &n, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes && n > 0; i++, n--) v |= uint64_t(*d++) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Rig *rig = new Rig;
  Rig &r = *rig;
  r.guard->received.clear();
  r.guard->messages.clear();
  emu::FindSmmCommunication(r.m)->calls.clear();

  emu::BiosGuardChecks checks;
  checks.flashBytes = 1u << 20;
  const emu::BiosGuardVerdict whole = emu::CheckBiosGuardPackage(Data, Size, checks);
  if (whole) __builtin_trap();  // without a key no package passes

  const uint8_t *d = Data;
  size_t n = Size;
  size_t sent = 0;
  for (int i = 0; i < 64 && n > 0; i++) {
    const uint8_t control = uint8_t(Take(d, n, 1));
    const uint64_t offset = Take(d, n, control & 0x80 ? 4 : 2);
    const size_t chunk = size_t(Take(d, n, 2)) % (BIOS_GUARD_SMM_CHUNK_MAX + 2);
    const size_t copied = chunk < n ? chunk : n;
    std::memset(r.msg, 0, 72);
    std::memcpy(r.msg->Data, d, copied);
    d += copied, n -= copied;
    r.msg->HeaderGuid = gBiosGuardSmmCommGuid;
    r.msg->MessageLength = control & 0x40 ? control & 0x3F : BIOS_GUARD_SMM_MESSAGE_LENGTH;
    r.msg->Function = control & 0x07;
    r.msg->Status = BIOS_GUARD_SMM_STATUS_UNANSWERED;
    // Now and then a data address outside the buffer: the handler must refuse it unread.
    r.msg->DataAddress = control & 0x08 ? uint64_t(0x1000) : reinterpret_cast<uint64_t>(r.msg->Data) + (control & 0x30);
    r.msg->Offset = offset;
    r.msg->ChunkSize = chunk;
    UINTN size = sizeof(BIOS_GUARD_SMM_MESSAGE);
    if (r.comm->Communicate(r.comm, r.msg, &size) != EFI_SUCCESS) __builtin_trap();
    sent += chunk;
    if (r.guard->received.size() > sent) __builtin_trap();
  }
  return 0;
}
