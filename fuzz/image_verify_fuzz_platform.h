// A small platform for the image verification fuzz targets, on the heap-backed boot services of
// every fuzz target (heap_boot_services.h): variables held in a map, configuration tables, and
// the OpenSSL signature service found by LocateProtocol. Only the services the verification
// code calls exist; every other member stays NULL.
#pragma once
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "emulator/platform/signature_crypto.h"
#include "foundation/services.h"
#include "fuzz/heap_boot_services.h"
#include "uefi/uefi.h"

namespace fuzzplat {

inline std::map<std::u16string, std::vector<uint8_t>> &Variables() {
  static std::map<std::u16string, std::vector<uint8_t>> variables;
  return variables;
}
inline EFI_CONFIGURATION_TABLE gTables[8];
inline EFI_RUNTIME_SERVICES gRuntime;
inline EFI_SYSTEM_TABLE &gSystem = fuzzheap::gSystem;

inline emu::SignatureCryptoService &Crypto() {
  static emu::SignatureCryptoService service([](size_t size) { return malloc(size == 0 ? 1 : size); });
  return service;
}

inline EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  if (GuidEqual(*Protocol, gSignatureCryptoProtocolGuid)) {
    *Interface = Crypto().protocol();
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
inline EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  return EFI_NOT_FOUND;
}
inline EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  for (UINTN i = 0; i < gSystem.NumberOfTableEntries; i++) {
    if (GuidEqual(gTables[i].VendorGuid, *Guid)) {
      gTables[i].VendorTable = Table;
      return EFI_SUCCESS;
    }
  }
  if (gSystem.NumberOfTableEntries == 8) return EFI_OUT_OF_RESOURCES;
  gTables[gSystem.NumberOfTableEntries++] = {*Guid, Table};
  return EFI_SUCCESS;
}
inline EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *, UINT32 *Attributes, UINTN *DataSize,
                                     VOID *Data) {
  auto it = Variables().find(Name);
  if (it == Variables().end()) return EFI_NOT_FOUND;
  if (Attributes != nullptr) *Attributes = 0x27;
  if (*DataSize < it->second.size()) {
    *DataSize = it->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = it->second.size();
  if (!it->second.empty()) memcpy(Data, it->second.data(), it->second.size());
  return EFI_SUCCESS;
}

inline void Bind() {
  fuzzheap::gBoot.LocateProtocol = LocateProtocol;
  fuzzheap::gBoot.LocateDevicePath = LocateDevicePath;
  fuzzheap::gBoot.InstallConfigurationTable = InstallConfigurationTable;
  gRuntime.GetVariable = GetVariable;
  gSystem.RuntimeServices = &gRuntime;
  gSystem.ConfigurationTable = gTables;
  fuzzheap::Bind();
}

// Frees and forgets every configuration table the driver installed.
inline void DropTables() {
  for (UINTN i = 0; i < gSystem.NumberOfTableEntries; i++) free(gTables[i].VendorTable);
  gSystem.NumberOfTableEntries = 0;
}

// Ends one input: the signature service's record of the calls it answered (each with a copy of
// its entry) and the tables the driver installed are dropped, so memory stays flat however many
// inputs run.
inline void EndInput() {
  Crypto().clearCalls();
  DropTables();
}

}  // namespace fuzzplat
