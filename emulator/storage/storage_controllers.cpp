/*
 * Binds to AHCI and NVMe PCI controllers that have described disks below them, one set of binding
 * functions serving both kinds through the driver's nvme flag. The disks have their own handles;
 * starting a controller only records them as its children. For NVMe, ControllerStart also installs
 * a pass-through protocol that answers Identify commands from the disk descriptions. Its instance
 * keeps the disk list and the length of the controller's path, which the protocol functions use to
 * find each namespace ID. ControllerStop drops the child links first and, in a later call without
 * children, the protocol and the controller.
 */
#include "emulator/storage/storage_controllers.h"

#include <algorithm>
#include <cstring>

#include "emulator/core/services_internal.h"
#include "emulator/machine.h"
#include "emulator/storage/block_device.h"
#include "uefi/protocol/pci_io.h"

namespace emu {
namespace {

// The cast needs the binding to sit at the very start of StorageControllerDriver.
StorageControllerDriver &DriverOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return *reinterpret_cast<StorageControllerDriver *>(This);
}

// Gives an empty path when the handle has none, which DisksBelow turns into an empty list.
DevicePath PathOfHandle(Machine &m, EFI_HANDLE h) {
  void *dp = nullptr;
  if (EFI_ERROR(m.BootServices()->HandleProtocol(h, &gEfiDevicePathProtocolGuid, &dp)) || dp == nullptr) return {};
  return DpCopy(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp));
}

// The described disks whose path continues Controller's path by one of its own nodes (for NVMe,
// a namespace node).
std::vector<DiskDevice *> DisksBelow(Machine &m, EFI_HANDLE controller, bool nvme) {
  std::vector<DiskDevice *> out;
  const DevicePath parent = PathOfHandle(m, controller);
  if (parent.size() < 4) return out;
  const size_t prefix = parent.size() - 4;  // without the end node
  for (DiskDevice *d : Disks(m)) {
    const DevicePath &p = d->config.path;
    // The size test rejects the controller's own path and also guarantees that a whole node header
    // can be read at the prefix.
    if (p.size() <= prefix + 4 || std::memcmp(p.data(), parent.data(), prefix) != 0) continue;
    const auto *next = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p.data() + prefix);
    if (DpIsEnd(next)) continue;
    // Only the first node after the prefix is examined. NamespaceIdOf relies on this check, as it
    // reads the ID from that node without testing its type.
    if (nvme && (next->Type != MESSAGING_DEVICE_PATH || next->SubType != MSG_NVME_NAMESPACE_DP)) continue;
    out.push_back(d);
  }
  return out;
}

// Takes the class code from the top three bytes of the register at offset 8: 0x010802xx is NVMe,
// 0x010601xx is AHCI. The revision in the low byte plays no part, and a failed read counts as no
// match.
bool ClassMatches(EFI_PCI_IO_PROTOCOL *pciIo, bool nvme) {
  uint32_t classDword = 0;
  if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 8, 1, &classDword))) return false;
  const uint8_t base = classDword >> 24, sub = (classDword >> 16) & 0xFF, progIf = (classDword >> 8) & 0xFF;
  return nvme ? (base == 0x01 && sub == 0x08 && progIf == 0x02) : (base == 0x01 && sub == 0x06 && progIf == 0x01);
}

EFI_STATUS EFIAPI ControllerSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *) {
  StorageControllerDriver &d = DriverOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // The driver wants a controller with at least one described disk, so bare hardware of the right
  // class is refused.
  const bool ours = ClassMatches(static_cast<EFI_PCI_IO_PROTOCOL *>(iface), d.nvme) &&
                    !DisksBelow(*d.machine, Controller, d.nvme).empty();
  // The probe must give up its BY_DRIVER open, whatever the result, so that ControllerStart can
  // take it.
  bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  return ours ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// ---- NVMe pass-through -----------------------------------------------------------------------

NvmePassThruInstance &PassThruOf(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This) {
  // Relies on the protocol being at the start of NvmePassThruInstance, which is how every function
  // below gets from This to its state.
  return *reinterpret_cast<NvmePassThruInstance *>(This);
}

// Skips the controller's part of the path and the 4-byte node header. The bytes are copied out
// because a path gives no promise of alignment.
uint32_t NamespaceIdOf(const DiskDevice *d, size_t prefix) {
  uint32_t nsid = 0;
  std::memcpy(&nsid, d->config.path.data() + prefix + 4, 4);
  return nsid;
}

// Returns null for an unknown ID, and the callers use that as their test for a valid namespace.
DiskDevice *NamespaceDisk(NvmePassThruInstance &p, uint32_t nsid) {
  for (DiskDevice *d : p.namespaces)
    if (NamespaceIdOf(d, p.prefix) == nsid) return d;
  return nullptr;
}

void Complete(EFI_NVM_EXPRESS_COMPLETION *c, uint16_t status) {
  *c = {};
  // In completion dword 3, bit 16 is the phase tag and the status field starts at bit 17, so
  // status 1 is stored as 0x00020000.
  c->DW3 = static_cast<uint32_t>(status) << 17;
}

// The identify data of one Identify command; status as the controller completes it.
uint16_t IdentifyData(NvmePassThruInstance &p, const EFI_NVM_EXPRESS_COMMAND &cmd, std::vector<uint8_t> *data) {
  // The low byte of dword 10 selects which identify structure is wanted.
  const uint8_t cns = cmd.Cdw10 & 0xFF;
  switch (cns) {
    case NVME_IDENTIFY_CNS_CONTROLLER: {
      // The controller's identify data is its disks' (disk_info): the first namespace's.
      const DiskDevice *d = p.namespaces.empty() ? nullptr : p.namespaces.front();
      if (d == nullptr || !d->config.diskInfo) {
        // Without recorded identify data the answer is a full structure of zeros, so the transfer
        // still has its normal length.
        data->assign(NVME_IDENTIFY_DATA_SIZE, 0);
      } else {
        *data = d->config.diskInfo->identify;
      }
      return NVME_STATUS_SUCCESS;
    }
    case NVME_IDENTIFY_CNS_NAMESPACE: {
      DiskDevice *d = NamespaceDisk(p, cmd.Nsid);
      if (d == nullptr) return NVME_STATUS_INVALID_NAMESPACE;
      data->assign(NVME_IDENTIFY_DATA_SIZE, 0);
      // LastBlock is an index, so the count is one more: a last block of 2047 means 2048 blocks.
      const uint64_t blocks = d->media.LastBlock + 1;
      for (int i = 0; i < 3; i++) std::memcpy(data->data() + 8 * i, &blocks, 8);  // NSZE, NCAP, NUSE
      // Finds the exponent of the block size by doubling from 1: 512 ends at 9 and 4096 at 12.
      uint8_t lbads = 0;
      while ((1u << lbads) < d->media.BlockSize) lbads++;
      (*data)[128 + 2] = lbads;  // LBA format 0: data size as a power of two
      return NVME_STATUS_SUCCESS;
    }
    case NVME_IDENTIFY_CNS_ACTIVE_NAMESPACES: {
      // Collects the IDs strictly above the one in the command, which lets a caller continue a
      // long list from the last ID it received. With namespaces 1, 2 and 5, a command naming 1
      // gets 2 and 5.
      std::vector<uint32_t> ids;
      for (DiskDevice *d : p.namespaces)
        if (NamespaceIdOf(d, p.prefix) > cmd.Nsid) ids.push_back(NamespaceIdOf(d, p.prefix));
      std::sort(ids.begin(), ids.end());
      data->assign(NVME_IDENTIFY_DATA_SIZE, 0);
      // 1024 IDs of 4 bytes fill the 4096-byte structure. In a shorter list the zeros that follow
      // mark the end.
      std::memcpy(data->data(), ids.data(), std::min<size_t>(ids.size(), 1024) * 4);
      return NVME_STATUS_SUCCESS;
    }
    default: return NVME_STATUS_INVALID_FIELD;
  }
}

EFI_STATUS EFIAPI PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                           EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT) {
  NvmePassThruInstance &p = PassThruOf(This);
  Machine &m = *p.machine;
  // Worked out before the trace call, whose arguments would otherwise read through null pointers.
  const bool complete = Packet != nullptr && Packet->NvmeCmd != nullptr && Packet->NvmeCompletion != nullptr;
  Call call(TraceKind::kProtocol, "NvmePassThru.PassThru",
            Args({m.Sym(p.controller), Hex(NamespaceId),
                  complete ? "opcode " + Hex(NvmeOpcode(Packet->NvmeCmd->Cdw0)) + " cdw10 " + Hex(Packet->NvmeCmd->Cdw10)
                           : "NULL",
                  complete ? std::to_string(Packet->TransferLength) : "-"}));
  // Counts each call, including those refused below.
  p.commands++;
  if (!complete) return call.Ret(EFI_INVALID_PARAMETER);
  if (Packet->QueueType != NVME_ADMIN_QUEUE && Packet->QueueType != NVME_IO_QUEUE) return call.Ret(EFI_INVALID_PARAMETER);
  if (Packet->TransferLength != 0 && Packet->TransferBuffer == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // With an alignment of 4 the mask is 3, so a buffer at 0x1002 leaves 2 and is refused. The mask
  // works only for powers of two.
  if (p.mode.IoAlign > 1 && (reinterpret_cast<uintptr_t>(Packet->TransferBuffer) & (p.mode.IoAlign - 1)) != 0)
    return call.Ret(EFI_INVALID_PARAMETER);
  // The values 0 and 0xFFFFFFFF address the controller or all namespaces, so they need no matching
  // disk.
  if (NamespaceId != 0 && NamespaceId != 0xFFFFFFFF && NamespaceDisk(p, NamespaceId) == nullptr)
    return call.Ret(EFI_INVALID_PARAMETER);
  const EFI_NVM_EXPRESS_COMMAND &cmd = *Packet->NvmeCmd;
  // Identify on the admin queue is the one command carried out. Others are completed as a
  // controller would do it: the reason goes into the completion entry and the call itself reports
  // a device error.
  if (Packet->QueueType != NVME_ADMIN_QUEUE || NvmeOpcode(cmd.Cdw0) != NVME_ADMIN_IDENTIFY_CMD) {
    Complete(Packet->NvmeCompletion, NVME_STATUS_INVALID_OPCODE);
    Packet->TransferLength = 0;
    return call.Ret(EFI_DEVICE_ERROR, "invalid opcode");
  }
  if (Packet->TransferLength < NVME_IDENTIFY_DATA_SIZE) {
    // Tells the caller the length to retry with; the completion entry is left untouched because no
    // command was run.
    Packet->TransferLength = NVME_IDENTIFY_DATA_SIZE;
    return call.Ret(EFI_BAD_BUFFER_SIZE);
  }
  std::vector<uint8_t> data;
  // The answer depends on the namespace ID inside the command; the NamespaceId argument has only
  // been checked for validity.
  const uint16_t status = IdentifyData(p, cmd, &data);
  Complete(Packet->NvmeCompletion, status);
  if (status != NVME_STATUS_SUCCESS) {
    // A failed command moved no data, and the length says so.
    Packet->TransferLength = 0;
    return call.Ret(EFI_DEVICE_ERROR, "status " + Hex(status));
  }
  // Identify data shorter than a page (a disk_info.identify of fewer bytes) is a short transfer.
  const size_t n = std::min<size_t>(data.size(), NVME_IDENTIFY_DATA_SIZE);
  // The copy fits, because n is at most the identify size and a smaller buffer was turned away
  // above.
  std::memcpy(Packet->TransferBuffer, data.data(), n);
  Packet->TransferLength = static_cast<UINT32>(n);
  return call.Ret(EFI_SUCCESS, std::to_string(n) + " bytes");
}

// Steps through the namespaces in ascending order, starting from 0xFFFFFFFF. With IDs 1 and 3, the
// calls give 1, then 3, then EFI_NOT_FOUND, while passing 2 is an invalid parameter.
EFI_STATUS EFIAPI GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *NamespaceId) {
  NvmePassThruInstance &p = PassThruOf(This);
  Call call(TraceKind::kProtocol, "NvmePassThru.GetNextNamespace", NamespaceId ? Hex(*NamespaceId) : "NULL");
  if (NamespaceId == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  std::vector<uint32_t> ids;
  for (DiskDevice *d : p.namespaces) ids.push_back(NamespaceIdOf(d, p.prefix));
  // The list follows the order of the disks, so it must be sorted for the loop below to meet the
  // next higher ID first.
  std::sort(ids.begin(), ids.end());
  if (*NamespaceId != 0xFFFFFFFF && std::find(ids.begin(), ids.end(), *NamespaceId) == ids.end())
    return call.Ret(EFI_INVALID_PARAMETER);
  for (uint32_t id : ids)
    if (*NamespaceId == 0xFFFFFFFF || id > *NamespaceId) {
      *NamespaceId = id;
      return call.Ret(EFI_SUCCESS, Hex(id));
    }
  return call.Ret(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                                  EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  NvmePassThruInstance &p = PassThruOf(This);
  Call call(TraceKind::kProtocol, "NvmePassThru.BuildDevicePath", Hex(NamespaceId));
  if (DevicePath == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  DiskDevice *d = NamespaceDisk(p, NamespaceId);
  if (d == nullptr) return call.Ret(EFI_NOT_FOUND);
  void *out = nullptr;
  // The result holds just the namespace node and an End node, not the controller's part of the
  // path; a caller appends it to the controller's own path.
  const size_t node = sizeof(NVME_NAMESPACE_DEVICE_PATH);
  if (EFI_ERROR(core::AllocateForCaller(*p.machine, node + 4, &out, "NvmePassThru.BuildDevicePath",
                                        __builtin_return_address(0))))
    return call.Ret(EFI_OUT_OF_RESOURCES);
  // Copies the node from the disk's path instead of building one, so its fields beyond the ID
  // match the path on the disk's handle.
  std::memcpy(out, d->config.path.data() + p.prefix, node);
  // An End node for the entire path: type 0x7F, subtype 0xFF and length 4, low byte first.
  const uint8_t end[4] = {0x7F, 0xFF, 4, 0};
  std::memcpy(static_cast<uint8_t *>(out) + node, end, 4);
  *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(out);
  return call.Ret(EFI_SUCCESS);
}

// The reverse of BuildDevicePath. It expects a path that begins at the namespace node, and writes
// the ID only on success.
EFI_STATUS EFIAPI GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                               UINT32 *NamespaceId) {
  NvmePassThruInstance &p = PassThruOf(This);
  Call call(TraceKind::kProtocol, "NvmePassThru.GetNamespace", "");
  if (DevicePath == nullptr || NamespaceId == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // The exact length is required before the ID is read from behind the header.
  if (DevicePath->Type != MESSAGING_DEVICE_PATH || DevicePath->SubType != MSG_NVME_NAMESPACE_DP ||
      (DevicePath->Length[0] | DevicePath->Length[1] << 8) != sizeof(NVME_NAMESPACE_DEVICE_PATH))
    return call.Ret(EFI_UNSUPPORTED);
  uint32_t nsid = 0;
  std::memcpy(&nsid, reinterpret_cast<const uint8_t *>(DevicePath) + 4, 4);
  if (NamespaceDisk(p, nsid) == nullptr) return call.Ret(EFI_NOT_FOUND);
  *NamespaceId = nsid;
  return call.Ret(EFI_SUCCESS, Hex(nsid));
}

// ---- Start and stop --------------------------------------------------------------------------

EFI_STATUS EFIAPI ControllerStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  StorageControllerDriver &d = DriverOf(This);
  Machine &m = *d.machine;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // Taken once and used for both the namespace list and the child opens, so the two agree.
  const std::vector<DiskDevice *> disks = DisksBelow(m, Controller, d.nvme);
  if (d.nvme) {
    auto *p = m.Make<NvmePassThruInstance>();
    p->machine = &m;
    p->controller = Controller;
    // The offset of the End node in the controller's path, which is where the namespace node
    // begins in each disk's path. It needs a controller with a path, as DisksBelow does before
    // ControllerSupported accepts one.
    p->prefix = PathOfHandle(m, Controller).size() - 4;
    p->namespaces = disks;
    p->mode.Attributes = EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM;
    // PassThru derives its mask from this value, so a change must keep it a power of two.
    p->mode.IoAlign = 4;
    p->mode.NvmeVersion = 0x00010400;
    // The protocol points at the mode inside the same instance, so the instance must not move
    // while the protocol is installed.
    p->protocol = {&p->mode, PassThru, GetNextNamespace, BuildDevicePath, GetNamespace};
    // A handle that is not null makes the protocol join the controller's existing handle.
    EFI_HANDLE h = Controller;
    s = m.Install(&h, gEfiNvmExpressPassThruProtocolGuid, &p->protocol);
    if (EFI_ERROR(s)) {
      // Gives the controller back, as a failed start must leave no open behind.
      bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
      return s;
    }
    // Recorded only after the install has worked, so ControllerStop and NvmePassThruOf find
    // published instances alone.
    d.started.push_back(p);
  }
  // These opens tie the disk handles to the controller as its children, which is how a disconnect
  // learns which handles to pass to ControllerStop.
  for (DiskDevice *disk : disks)
    bs->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &iface, This->DriverBindingHandle, disk->handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ControllerStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                 EFI_HANDLE *Children) {
  StorageControllerDriver &d = DriverOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  if (NumberOfChildren != 0) {
    // Only the link to the controller is cut. The disks keep their handles and protocols, because
    // this driver did not create them.
    for (UINTN i = 0; i < NumberOfChildren; i++)
      bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Children[i]);
    return EFI_SUCCESS;
  }
  // An AHCI controller has no entry in this list, so for it the loop does nothing.
  for (auto it = d.started.begin(); it != d.started.end(); ++it) {
    if ((*it)->controller != Controller) continue;
    EFI_STATUS s = bs->UninstallProtocolInterface(Controller, &gEfiNvmExpressPassThruProtocolGuid, &(*it)->protocol);
    // When the protocol is still in use, the record and the controller's open both stay, so the
    // stop can be tried again.
    if (EFI_ERROR(s)) return s;
    // Erasing invalidates the iterator, so the loop must end here.
    d.started.erase(it);
    break;
  }
  return bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
}

std::optional<std::u16string> ChildName(Machine &m, EFI_HANDLE child) {
  for (DiskDevice *d : Disks(m))
    if (d->handle == child) return d->config.controllerName;
  return std::nullopt;
}

}  // namespace

StorageControllerDrivers *InstallStorageControllerDrivers(Machine &m) {
  auto &drivers = m.Ext<StorageControllerDrivers>();
  // The two drivers are set up together, so the mark on one stands for both.
  if (drivers.ahci.machine != nullptr) return &drivers;
  drivers.ahci.machine = drivers.nvme.machine = &m;
  // Set before the drivers are registered, because the shared binding functions choose the
  // controller class by this flag.
  drivers.nvme.nvme = true;
  Machine *mp = &m;
  auto namer = [mp](EFI_HANDLE, EFI_HANDLE child) -> std::optional<std::u16string> {
    // A null child means the question is about the controller itself. Without this test it would
    // match a disk that has no handle yet, such as a RAID volume before its controller starts.
    if (child == nullptr) return std::nullopt;
    return ChildName(*mp, child);
  };
  m.InstallDriver(drivers.ahci.binding, "Ahci", kStorageControllerDriverVersion, ControllerSupported, ControllerStart,
                  ControllerStop, namer);
  m.InstallDriver(drivers.nvme.binding, "NvmExpress", kStorageControllerDriverVersion, ControllerSupported,
                  ControllerStart, ControllerStop, namer);
  return &drivers;
}

// Returns null for a controller that has not been started, has been stopped or is not NVMe.
NvmePassThruInstance *NvmePassThruOf(Machine &m, EFI_HANDLE controller) {
  for (NvmePassThruInstance *p : m.Ext<StorageControllerDrivers>().nvme.started)
    if (p->controller == controller) return p;
  return nullptr;
}

}  // namespace emu
