#include "boot_select/boot_options/device_names.h"

#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/component_name.h"

namespace {

// The languages asked for, per protocol, in order.
struct NAME_PROTOCOL {
  const EFI_GUID *Guid;
  const CHAR8 *Languages[2];
};
const NAME_PROTOCOL kNameProtocols[] = {
    {&gEfiComponentName2ProtocolGuid, {"en-US", "en"}},
    {&gEfiComponentNameProtocolGuid, {"eng", nullptr}},
};

// The controller name Agent's component name protocols give for Controller and Child.
const CHAR16 *AgentName(EFI_HANDLE Agent, EFI_HANDLE Controller, EFI_HANDLE Child) {
  for (const NAME_PROTOCOL &Protocol : kNameProtocols) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(BootServices()->HandleProtocol(Agent, Protocol.Guid, &Interface)) || Interface == nullptr) continue;
    auto *Name = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Interface);
    for (const CHAR8 *Language : Protocol.Languages) {
      if (Language == nullptr) continue;
      CHAR16 *Text = nullptr;
      if (!EFI_ERROR(Name->GetControllerName(Name, Controller, Child, const_cast<CHAR8 *>(Language), &Text)) &&
          Text != nullptr)
        return Text;
    }
  }
  return nullptr;
}

// Asks the agents that opened a protocol of Controller with one of the Attributes bits (and,
// for a child, for that Child) for the name. *Found tells whether any such agent was there.
const CHAR16 *OpenersName(EFI_HANDLE Controller, EFI_HANDLE Child, UINT32 Attributes, bool *Found) {
  *Found = false;
  EFI_GUID **Protocols = nullptr;
  UINTN ProtocolCount = 0;
  if (EFI_ERROR(BootServices()->ProtocolsPerHandle(Controller, &Protocols, &ProtocolCount)) || Protocols == nullptr)
    return nullptr;
  const CHAR16 *Name = nullptr;
  for (UINTN p = 0; p < ProtocolCount && Name == nullptr; p++) {
    if (Child == nullptr && MemCompare(Protocols[p], &gEfiDiskIoProtocolGuid, sizeof(EFI_GUID)) == 0) continue;
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN EntryCount = 0;
    if (EFI_ERROR(BootServices()->OpenProtocolInformation(Controller, Protocols[p], &Entries, &EntryCount))) continue;
    for (UINTN e = 0; e < EntryCount && Name == nullptr; e++) {
      if ((Entries[e].Attributes & Attributes) == 0) continue;
      if (Child != nullptr && Entries[e].ControllerHandle != Child) continue;
      *Found = true;
      Name = AgentName(Entries[e].AgentHandle, Controller, Child);
    }
    PoolFree(Entries);
  }
  PoolFree(Protocols);
  return Name;
}

EFI_DEVICE_PATH_PROTOCOL *HandlePath(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}

// Turns the last node of Path into End Entire; FALSE when Path has no node left.
bool CutLastNode(EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_PROTOCOL *Last = DevPathLastNode(Path);
  if (Last == nullptr) return false;
  DevPathSetEnd(Last);
  return true;
}

EFI_BLOCK_IO_PROTOCOL *BlockIoOf(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, &Interface))) return nullptr;
  return static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface);
}

bool IsPartition(const EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  return BlockIo != nullptr && BlockIo->Media != nullptr && BlockIo->Media->LogicalPartition;
}

}  // namespace

const CHAR16 *ControllerNameGet(EFI_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  bool Found = false;
  const CHAR16 *Name = OpenersName(Handle, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER, &Found);
  if (Name != nullptr) return Name;

  EFI_DEVICE_PATH_PROTOCOL *Path = DevPathDuplicateUnchecked(HandlePath(Handle));
  if (Path == nullptr) return nullptr;
  while (Name == nullptr && CutLastNode(Path)) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    EFI_HANDLE Ancestor = nullptr;
    if (EFI_ERROR(BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Ancestor)) ||
        Ancestor == nullptr || Ancestor == Handle)
      continue;
    Name = OpenersName(Ancestor, Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, &Found);
    if (Found) break;
  }
  PoolFree(Path);
  return Name;
}

EFI_HANDLE WholeDiskHandle(EFI_HANDLE Handle) {
  if (!IsPartition(BlockIoOf(Handle))) return Handle;
  EFI_DEVICE_PATH_PROTOCOL *Path = DevPathDuplicateUnchecked(HandlePath(Handle));
  if (Path == nullptr) return Handle;
  EFI_HANDLE Whole = Handle;
  while (CutLastNode(Path)) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    EFI_HANDLE Found = nullptr;
    if (EFI_ERROR(BootServices()->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Found)) || Found == nullptr)
      continue;
    if (!IsPartition(BlockIoOf(Found))) {
      Whole = Found;
      break;
    }
  }
  PoolFree(Path);
  return Whole;
}

EFI_HANDLE NetworkParentHandle(EFI_HANDLE Handle, NETWORK_BOOT_KIND *Kind) {
  NETWORK_BOOT_KIND Found = {0, FALSE};
  if (Kind != nullptr) *Kind = Found;
  const EFI_DEVICE_PATH_PROTOCOL *Path = HandlePath(Handle);
  if (Path == nullptr || EFI_ERROR(DevPathIsWellFormed(Path))) return Handle;
  const EFI_DEVICE_PATH_PROTOCOL *Mac = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEndType(Node); Node = DevPathNextNode(Node)) {
    if (DevPathNodeType(Node) == MESSAGING_DEVICE_PATH && DevPathNodeSubType(Node) == MSG_MAC_ADDR_DP &&
        !DevPathIsEndType(DevPathNextNode(Node))) {
      Mac = Node;
      break;
    }
  }
  if (Mac == nullptr) return Handle;

  const UINTN PrefixSize = static_cast<UINTN>(reinterpret_cast<const UINT8 *>(DevPathNextNode(Mac)) -
                                              reinterpret_cast<const UINT8 *>(Path));
  auto *Prefix = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAlloc(PrefixSize + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Prefix == nullptr) return Handle;
  MemCopy(Prefix, Path, PrefixSize);
  DevPathSetEnd(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(Prefix) + PrefixSize));
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Prefix;
  EFI_HANDLE Parent = nullptr;
  EFI_STATUS Status = BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Parent);
  const bool Exact = !EFI_ERROR(Status) && Parent != nullptr && Remaining != nullptr && DevPathIsEndType(Remaining);
  PoolFree(Prefix);
  if (!Exact) return Handle;

  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevPathNextNode(Mac); !DevPathIsEndType(Node); Node = DevPathNextNode(Node)) {
    if (DevPathNodeType(Node) != MESSAGING_DEVICE_PATH) continue;
    if (DevPathNodeSubType(Node) == MSG_IPv4_DP) Found.IpVersion = 4;
    if (DevPathNodeSubType(Node) == MSG_IPv6_DP) Found.IpVersion = 6;
    if (DevPathNodeSubType(Node) == MSG_URI_DP) Found.Http = TRUE;
  }
  if (Kind != nullptr) *Kind = Found;
  return Parent;
}
