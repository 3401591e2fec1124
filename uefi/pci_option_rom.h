// PCI expansion ROM images (PCI Firmware 3.0, UEFI 2.10 section 14.4.2): each image starts with a
// ROM header (0xAA55) pointing at a PCI data structure ("PCIR"); EFI images carry the EFI
// signature 0x0EF1 and the offset of their PE32+ image.
#pragma once
#include "uefi/base.h"

#define PCI_EXPANSION_ROM_HEADER_SIGNATURE 0xAA55
#define EFI_PCI_EXPANSION_ROM_HEADER_EFISIGNATURE 0x0EF1
#define PCI_DATA_STRUCTURE_SIGNATURE 0x52494350U  // "PCIR"
#define PCI_CODE_TYPE_PCAT_IMAGE 0x00
#define PCI_CODE_TYPE_EFI_IMAGE 0x03
#define EFI_PCI_EXPANSION_ROM_HEADER_COMPRESSED 0x0001
#define PCI_ROM_INDICATOR_LAST_IMAGE 0x80
#define PCI_ROM_BLOCK_SIZE 512

#pragma pack(push, 1)
struct PCI_EXPANSION_ROM_HEADER {
  UINT16 Signature;
  UINT8 Reserved[0x16];
  UINT16 PcirOffset;
};

struct EFI_PCI_EXPANSION_ROM_HEADER {
  UINT16 Signature;
  UINT16 InitializationSize;  // in 512-byte units
  UINT32 EfiSignature;
  UINT16 EfiSubsystem;
  UINT16 EfiMachineType;
  UINT16 CompressionType;
  UINT8 Reserved[8];
  UINT16 EfiImageHeaderOffset;
  UINT16 PcirOffset;
};

struct PCI_DATA_STRUCTURE {
  UINT32 Signature;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 Reserved0;
  UINT16 Length;
  UINT8 Revision;
  UINT8 ClassCode[3];
  UINT16 ImageLength;  // in 512-byte units
  UINT16 CodeRevision;
  UINT8 CodeType;
  UINT8 Indicator;
  UINT16 Reserved1;
};
#pragma pack(pop)
static_assert(sizeof(PCI_EXPANSION_ROM_HEADER) == 0x1A, "ROM header");
static_assert(sizeof(EFI_PCI_EXPANSION_ROM_HEADER) == 0x1A, "EFI ROM header");
static_assert(sizeof(PCI_DATA_STRUCTURE) == 0x18, "PCI data structure");
