// Device path text: the node printers, their table, TextAppend and DevPathToText.
//
// Every printer gets a private pool copy of its node followed by kCopySlack zero bytes. Fields
// are read byte-wise at their offsets in the UEFI node layout; a field beyond a short node reads
// as zero, and a string that is not terminated inside the node ends in the zeros behind it.
#include "foundation/device_path_text.h"

#include "foundation/device_path.h"
#include "foundation/format.h"
#include "foundation/pool.h"

namespace {

// Zero bytes behind every node copy: more than the largest fixed node layout read (IPv6, 60
// bytes) and room for the terminators of the strings at the end of a node.
constexpr UINTN kCopySlack = 64;

constexpr UINTN kUcs2Flags = FORMAT_OUTPUT_UCS2 | FORMAT_STRING_UCS2;

typedef void (*NODE_PRINTER)(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// ---- Field access ---------------------------------------------------------------------------

UINT8 U8(const UINT8 *Node, UINTN Offset) { return Node[Offset]; }
UINT16 U16(const UINT8 *Node, UINTN Offset) { return (UINT16)(Node[Offset] | (Node[Offset + 1] << 8)); }
UINT32 U32(const UINT8 *Node, UINTN Offset) { return (UINT32)U16(Node, Offset) | ((UINT32)U16(Node, Offset + 2) << 16); }
UINT64 U64(const UINT8 *Node, UINTN Offset) { return (UINT64)U32(Node, Offset) | ((UINT64)U32(Node, Offset + 4) << 32); }
UINTN NodeLength(const UINT8 *Node) { return U16(Node, 2); }
bool GuidAt(const UINT8 *Node, UINTN Offset, const EFI_GUID &Guid) {
  return MemCompare(Node + Offset, &Guid, sizeof(EFI_GUID)) == 0;
}
UINTN AsciiLength(const UINT8 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) Length++;
  return Length;
}

// ---- Batched pieces -------------------------------------------------------------------------

// Runs of small pieces (hex bytes, address lists) are collected in a stack buffer and appended
// in batches, so that a long node costs a few appends rather than one per byte.
struct TextBatch {
  DEVICE_PATH_TEXT *Text;
  CHAR16 Buffer[256];
  UINTN Length;
};
constexpr UINTN kBatchPieceMax = 48;  // the longest single piece (an IPv6 address is 39)

void BatchFlush(TextBatch &Batch) {
  if (Batch.Length == 0) return;
  TextAppend(Batch.Text, u"%s", Batch.Buffer);
  Batch.Length = 0;
}

void BatchMakeRoom(TextBatch &Batch) {
  if (Batch.Length + kBatchPieceMax + 1 > sizeof(Batch.Buffer) / sizeof(CHAR16)) BatchFlush(Batch);
}

void BatchByte(TextBatch &Batch, UINT8 Value) {
  BatchMakeRoom(Batch);
  Batch.Length += FormatUcs2(Batch.Buffer + Batch.Length, (kBatchPieceMax + 1) * sizeof(CHAR16), u"%02x", Value);
}

void BatchNumber(TextBatch &Batch, const CHAR16 *Format, UINT64 Value) {
  BatchMakeRoom(Batch);
  Batch.Length += FormatUcs2(Batch.Buffer + Batch.Length, (kBatchPieceMax + 1) * sizeof(CHAR16), Format, Value);
}

void BatchComma(TextBatch &Batch) {
  BatchMakeRoom(Batch);
  Batch.Buffer[Batch.Length++] = u',';
  Batch.Buffer[Batch.Length] = 0;
}

// Every byte of Bytes[0..Count) as two hex digits.
void AppendHexBytes(DEVICE_PATH_TEXT *Text, const UINT8 *Bytes, UINTN Count) {
  TextBatch Batch{Text, {}, 0};
  for (UINTN Index = 0; Index < Count; Index++) BatchByte(Batch, Bytes[Index]);
  BatchFlush(Batch);
}

// ---- Addresses ------------------------------------------------------------------------------

void BatchIpv4(TextBatch &Batch, const UINT8 *Address) {
  BatchMakeRoom(Batch);
  Batch.Length += FormatUcs2(Batch.Buffer + Batch.Length, (kBatchPieceMax + 1) * sizeof(CHAR16), u"%d.%d.%d.%d",
                             Address[0], Address[1], Address[2], Address[3]);
}

void BatchIpv6(TextBatch &Batch, const UINT8 *Address) {
  BatchMakeRoom(Batch);
  const UINT8 *A = Address;
  Batch.Length += FormatUcs2(Batch.Buffer + Batch.Length, (kBatchPieceMax + 1) * sizeof(CHAR16),
                             u"%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", A[0], A[1],
                             A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14], A[15]);
}

void AppendIpv4(DEVICE_PATH_TEXT *Text, const UINT8 *Address) {
  TextBatch Batch{Text, {}, 0};
  BatchIpv4(Batch, Address);
  BatchFlush(Batch);
}

void AppendIpv6(DEVICE_PATH_TEXT *Text, const UINT8 *Address) {
  TextBatch Batch{Text, {}, 0};
  BatchIpv6(Batch, Address);
  BatchFlush(Batch);
}

void AppendProtocol(DEVICE_PATH_TEXT *Text, UINT16 Protocol) {
  if (Protocol == 6) {
    TextAppend(Text, u"TCP");
  } else if (Protocol == 17) {
    TextAppend(Text, u"UDP");
  } else {
    TextAppend(Text, u"0x%x", Protocol);
  }
}

// ---- Hardware -------------------------------------------------------------------------------

void PrintPci(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // Function at 4, Device at 5.
  TextAppend(Text, u"Pci(0x%x,0x%x)", U8(Node, 5), U8(Node, 4));
}

void PrintPcCard(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"PcCard(0x%x)", U8(Node, 4));
}

void PrintMemoryMapped(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // MemoryType at 4, StartingAddress at 8, EndingAddress at 16.
  TextAppend(Text, u"MemoryMapped(0x%x,0x%lx,0x%lx)", U32(Node, 4), U64(Node, 8), U64(Node, 16));
}

// The generic vendor form: the GUID at 4, then any vendor data from offset 20 in hex.
void PrintVendorGeneric(DEVICE_PATH_TEXT *Text, UINT8 *Node, const CHAR16 *Kind) {
  TextAppend(Text, u"Ven%s(%g", Kind, Node + 4);
  UINTN Length = NodeLength(Node);
  if (Length > 20) {
    TextAppend(Text, u",");
    AppendHexBytes(Text, Node + 20, Length - 20);
  }
  TextAppend(Text, u")");
}

void PrintVendorHardware(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  PrintVendorGeneric(Text, Node, u"Hw");
}

void PrintController(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"Ctrl(0x%x)", U32(Node, 4));
}

void PrintBmc(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // InterfaceType at 4, BaseAddress at 5.
  TextAppend(Text, u"BMC(0x%x,0x%lx)", U8(Node, 4), U64(Node, 5));
}

// ---- ACPI -----------------------------------------------------------------------------------

constexpr UINT32 kPnpPrefix = 0x41D0;  // the compressed EISA prefix "PNP"

// The compressed EISA id as three letters and four hex digits ("PNP0A03").
void EisaIdText(UINT32 Id, CHAR16 (&Out)[8]) {
  FormatUcs2(Out, sizeof(Out), u"%c%c%c%04X", ((Id >> 10) & 0x1F) + 0x40, ((Id >> 5) & 0x1F) + 0x40,
             (Id & 0x1F) + 0x40, Id >> 16);
}

void PrintAcpi(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  UINT32 Hid = U32(Node, 4);
  UINT32 Uid = U32(Node, 8);
  if ((Hid & 0xFFFF) != kPnpPrefix) {
    TextAppend(Text, u"Acpi(0x%08x,0x%x)", Hid, Uid);
    return;
  }
  struct PnpName {
    UINT16 Id;
    const CHAR16 *Format;
  };
  static constexpr PnpName kPnpNames[] = {
      {0x0A03, u"PciRoot(0x%x)"}, {0x0A08, u"PcieRoot(0x%x)"},     {0x0604, u"Floppy(0x%x)"},
      {0x0501, u"Serial(0x%x)"},  {0x0401, u"ParallelPort(0x%x)"}, {0x0301, u"Keyboard(0x%x)"},
  };
  UINT32 Product = Hid >> 16;
  for (const PnpName &Name : kPnpNames) {
    if (Name.Id == Product) {
      TextAppend(Text, Name.Format, Uid);
      return;
    }
  }
  TextAppend(Text, u"Acpi(PNP%04x,0x%x)", Product, Uid);
}

void PrintAcpiExtended(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN DisplayOnly, BOOLEAN) {
  // HID at 4, UID at 8, CID at 12, then the HID, UID and CID strings, each NUL-terminated.
  UINT32 Hid = U32(Node, 4);
  UINT32 Uid = U32(Node, 8);
  UINT32 Cid = U32(Node, 12);
  const UINT8 *HidString = Node + 16;
  const UINT8 *UidString = HidString + AsciiLength(HidString) + 1;
  const UINT8 *CidString = UidString + AsciiLength(UidString) + 1;
  const UINT32 PciRootId = EISA_PNP_ID(0x0A03);
  const UINT32 PcieRootId = EISA_PNP_ID(0x0A08);

  if (DisplayOnly) {
    const CHAR16 *Root = nullptr;
    if (Hid == PciRootId || (Cid == PciRootId && Hid != PcieRootId)) {
      Root = u"PciRoot";
    } else if (Hid == PcieRootId || Cid == PcieRootId) {
      Root = u"PcieRoot";
    }
    if (Root != nullptr) {
      if (Uid != 0) {
        TextAppend(Text, u"%s(0x%x)", Root, Uid);
      } else {
        TextAppend(Text, u"%s(%a)", Root, UidString);
      }
      return;
    }
  }

  CHAR16 HidText[8];
  CHAR16 CidText[8];
  EisaIdText(Hid, HidText);
  EisaIdText(Cid, CidText);
  if (HidString[0] != 0 || CidString[0] != 0 || UidString[0] == 0) {
    if (DisplayOnly) {
      if (Hid == 0) {
        TextAppend(Text, u"AcpiEx(%a,", HidString);
      } else {
        TextAppend(Text, u"AcpiEx(%s,", HidText);
      }
      if (Cid == 0) {
        TextAppend(Text, u"%a,", CidString);
      } else {
        TextAppend(Text, u"%s,", CidText);
      }
      if (Uid == 0) {
        TextAppend(Text, u"%a)", UidString);
      } else {
        TextAppend(Text, u"0x%x)", Uid);
      }
    } else {
      TextAppend(Text, u"AcpiEx(%s,%s,0x%x,%a,%a,%a)", HidText, CidText, Uid, HidString, CidString, UidString);
    }
  } else if (Cid == 0) {
    TextAppend(Text, u"AcpiExp(%s,0,%a)", HidText, UidString);
  } else {
    TextAppend(Text, u"AcpiExp(%s,%s,%a)", HidText, CidText, UidString);
  }
}

void PrintAcpiAdr(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"AcpiAdr(0x%x", U32(Node, 4));
  UINTN Length = NodeLength(Node);
  UINTN Further = Length > 8 ? (Length - 8) / 4 : 0;
  TextBatch Batch{Text, {}, 0};
  for (UINTN Index = 1; Index <= Further; Index++) BatchNumber(Batch, u",0x%x", U32(Node, 4 + 4 * Index));
  BatchFlush(Batch);
  TextAppend(Text, u")");
}

// ---- Messaging ------------------------------------------------------------------------------

void PrintAta(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN DisplayOnly, BOOLEAN) {
  // PrimarySecondary at 4, SlaveMaster at 5, Lun at 6.
  if (DisplayOnly) {
    TextAppend(Text, u"Ata(0x%x)", U16(Node, 6));
    return;
  }
  TextAppend(Text, u"Ata(%s,%s,0x%x)", U8(Node, 4) != 0 ? u"Secondary" : u"Primary",
             U8(Node, 5) != 0 ? u"Slave" : u"Master", U16(Node, 6));
}

void PrintScsi(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"Scsi(0x%x,0x%x)", U16(Node, 4), U16(Node, 6));
}

void PrintFibre(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // Reserved at 4, WWN at 8, Lun at 16.
  TextAppend(Text, u"Fibre(0x%lx,0x%lx)", U64(Node, 8), U64(Node, 16));
}

void PrintFibreEx(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // Reserved at 4, WWN[8] at 8, Lun[8] at 16, printed byte by byte.
  TextAppend(Text, u"FibreEx(0x");
  AppendHexBytes(Text, Node + 8, 8);
  TextAppend(Text, u",0x");
  AppendHexBytes(Text, Node + 16, 8);
  TextAppend(Text, u")");
}

// The SAS device and topology information: "SASSATA,Location,Connect,DriveBay".
void AppendSasTopology(DEVICE_PATH_TEXT *Text, UINT16 Info) {
  UINT16 Kind = Info & 0x0F;
  if (Kind == 0) {
    TextAppend(Text, u"NoTopology,0,0,0");
  } else if (Kind <= 2) {
    TextAppend(Text, u"%s,%s,%s,", (Info & 0x10) != 0 ? u"SATA" : u"SAS",
               (Info & 0x20) != 0 ? u"External" : u"Internal", (Info & 0x40) != 0 ? u"Expanded" : u"Direct");
    if (Kind == 1) {
      TextAppend(Text, u"0");
    } else {
      TextAppend(Text, u"0x%x", ((Info >> 8) & 0xFF) + 1);
    }
  } else {
    TextAppend(Text, u"0x%x,0,0,0", Info);
  }
}

void PrintSasEx(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // SasAddress[8] at 4, Lun[8] at 12, DeviceTopology at 20, RelativeTargetPort at 22.
  TextAppend(Text, u"SasEx(0x");
  AppendHexBytes(Text, Node + 4, 8);
  TextAppend(Text, u",0x");
  AppendHexBytes(Text, Node + 12, 8);
  TextAppend(Text, u",0x%x,", U16(Node, 22));
  AppendSasTopology(Text, U16(Node, 20));
  TextAppend(Text, u")");
}

void PrintNvme(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // NamespaceId at 4, the IEEE EUI-64 at 8, printed from its last byte to its first.
  const UINT8 *E = Node + 8;
  TextAppend(Text, u"NVMe(0x%x,%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x)", U32(Node, 4), E[7], E[6], E[5], E[4], E[3],
             E[2], E[1], E[0]);
}

void PrintUfs(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"UFS(0x%x,0x%x)", U8(Node, 4), U8(Node, 5));
}

void PrintSd(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) { TextAppend(Text, u"SD(0x%x)", U8(Node, 4)); }

void PrintEmmc(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"eMMC(0x%x)", U8(Node, 4));
}

void Print1394(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // Reserved at 4, the 64-bit GUID at 8.
  TextAppend(Text, u"I1394(%016lx)", U64(Node, 8));
}

void PrintUsb(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"USB(0x%x,0x%x)", U8(Node, 4), U8(Node, 5));
}

void PrintUsbWwid(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // InterfaceNumber at 4, VendorId at 6, ProductId at 8, the UCS-2 serial number at 10. The
  // serial has (length - 10) / 2 characters; it is terminated here in case it is not.
  UINTN Length = NodeLength(Node);
  UINTN Characters = Length > 10 ? (Length - 10) / 2 : 0;
  Node[10 + 2 * Characters] = 0;
  Node[11 + 2 * Characters] = 0;
  TextAppend(Text, u"UsbWwid(0x%x,0x%x,0x%x,\"%s\")", U16(Node, 6), U16(Node, 8), U16(Node, 4), Node + 10);
}

void PrintUnit(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"Unit(0x%x)", U8(Node, 4));
}

void PrintUsbClass(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // VendorId at 4, ProductId at 6, DeviceClass at 8, DeviceSubClass at 9, DeviceProtocol at 10.
  UINT16 Vendor = U16(Node, 4);
  UINT16 Product = U16(Node, 6);
  UINT8 Class = U8(Node, 8);
  UINT8 SubClass = U8(Node, 9);
  UINT8 Protocol = U8(Node, 10);
  struct ClassName {
    UINT8 Class;
    const CHAR16 *Name;
  };
  static constexpr ClassName kClassNames[] = {
      {0x01, u"UsbAudio"},   {0x02, u"UsbCDCControl"}, {0x03, u"UsbHID"},       {0x06, u"UsbImage"},
      {0x07, u"UsbPrinter"}, {0x08, u"UsbMassStorage"}, {0x09, u"UsbHub"},      {0x0A, u"UsbCDCData"},
      {0x0B, u"UsbSmartCard"}, {0x0E, u"UsbVideo"},    {0xDC, u"UsbDiagnostic"}, {0xE0, u"UsbWireless"},
  };
  for (const ClassName &Name : kClassNames) {
    if (Name.Class == Class) {
      TextAppend(Text, u"%s(0x%x,0x%x,0x%x,0x%x)", Name.Name, Vendor, Product, SubClass, Protocol);
      return;
    }
  }
  if (Class == 0xFE) {
    static constexpr const CHAR16 *kApplicationNames[] = {u"UsbDeviceFirmwareUpdate", u"UsbIrdaBridge",
                                                          u"UsbTestAndMeasurement"};
    if (SubClass >= 1 && SubClass <= 3) {
      TextAppend(Text, u"%s(0x%x,0x%x,0x%x)", kApplicationNames[SubClass - 1], Vendor, Product, Protocol);
      return;
    }
  }
  TextAppend(Text, u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", Vendor, Product, Class, SubClass, Protocol);
}

void PrintSata(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // HBAPortNumber at 4, PortMultiplierPortNumber at 6, Lun at 8.
  TextAppend(Text, u"Sata(0x%x,0x%x,0x%x)", U16(Node, 4), U16(Node, 6), U16(Node, 8));
}

void PrintI2o(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"I2O(0x%x)", U32(Node, 4));
}

void PrintMac(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // MacAddress[32] at 4, IfType at 36; Ethernet types 0 and 1 use six address bytes.
  UINT8 IfType = U8(Node, 36);
  TextAppend(Text, u"MAC(");
  AppendHexBytes(Text, Node + 4, (IfType == 0 || IfType == 1) ? 6 : 32);
  TextAppend(Text, u",0x%x)", IfType);
}

void PrintIpv4(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN DisplayOnly, BOOLEAN) {
  // Local at 4, Remote at 8, ports at 12 and 14, Protocol at 16, StaticIpAddress at 18,
  // Gateway at 19 and SubnetMask at 23 (27-byte nodes only).
  TextAppend(Text, u"IPv4(");
  AppendIpv4(Text, Node + 8);
  if (!DisplayOnly) {
    TextAppend(Text, u",");
    AppendProtocol(Text, U16(Node, 16));
    TextAppend(Text, u",%s,", U8(Node, 18) != 0 ? u"Static" : u"DHCP");
    AppendIpv4(Text, Node + 4);
    if (NodeLength(Node) == 27) {
      TextAppend(Text, u",");
      AppendIpv4(Text, Node + 19);
      TextAppend(Text, u",");
      AppendIpv4(Text, Node + 23);
    }
  }
  TextAppend(Text, u")");
}

void PrintIpv6(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN DisplayOnly, BOOLEAN) {
  // Local at 4, Remote at 20, ports at 36 and 38, Protocol at 40, IpAddressOrigin at 42,
  // PrefixLength at 43 and Gateway at 44 (60-byte nodes only).
  TextAppend(Text, u"IPv6(");
  AppendIpv6(Text, Node + 20);
  if (!DisplayOnly) {
    TextAppend(Text, u",");
    AppendProtocol(Text, U16(Node, 40));
    UINT8 Origin = U8(Node, 42);
    TextAppend(Text, Origin == 0 ? u",Static," : Origin == 1 ? u",StatelessAutoConfigure," : u",StatefulAutoConfigure,");
    AppendIpv6(Text, Node + 4);
    if (NodeLength(Node) == 60) {
      TextAppend(Text, u",0x%x,", U8(Node, 43));
      AppendIpv6(Text, Node + 44);
    }
  }
  TextAppend(Text, u")");
}

void PrintInfiniband(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // ResourceFlags at 4, PortGid[16] at 8, ServiceId at 24, TargetPortId at 32, DeviceId at 40.
  TextAppend(Text, u"Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)", U32(Node, 4), Node + 8, U64(Node, 24), U64(Node, 32),
             U64(Node, 40));
}

void PrintUart(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // Reserved at 4, BaudRate at 8, DataBits at 16, Parity at 17, StopBits at 18.
  UINT64 Baud = U64(Node, 8);
  if (Baud == 0) {
    TextAppend(Text, u"Uart(DEFAULT,");
  } else {
    TextAppend(Text, u"Uart(%ld,", Baud);
  }
  UINT8 DataBits = U8(Node, 16);
  if (DataBits == 0) {
    TextAppend(Text, u"DEFAULT,");
  } else {
    TextAppend(Text, u"%d,", DataBits);
  }
  static constexpr CHAR16 kParity[] = u"DNEOMS";
  UINT8 Parity = U8(Node, 17);
  TextAppend(Text, u"%c,", Parity < 6 ? kParity[Parity] : u'x');
  static constexpr const CHAR16 *kStopBits[] = {u"D)", u"1)", u"1.5)", u"2)"};
  UINT8 StopBits = U8(Node, 18);
  TextAppend(Text, StopBits < 4 ? kStopBits[StopBits] : u"x)");
}

void PrintVendorMessaging(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN AllowShortcuts) {
  if (AllowShortcuts) {
    struct Shortcut {
      const EFI_GUID *Guid;
      const CHAR16 *Text;
    };
    static constexpr Shortcut kTerminals[] = {
        {&gEfiPcAnsiGuid, u"VenPcAnsi()"},
        {&gEfiVT100Guid, u"VenVt100()"},
        {&gEfiVT100PlusGuid, u"VenVt100Plus()"},
        {&gEfiVTUTF8Guid, u"VenUtf8()"},
        {&gEfiDebugPortProtocolGuid, u"DebugPort()"},
    };
    for (const Shortcut &Terminal : kTerminals) {
      if (GuidAt(Node, 4, *Terminal.Guid)) {
        TextAppend(Text, Terminal.Text);
        return;
      }
    }
    if (GuidAt(Node, 4, gEfiUartDevicePathGuid)) {
      // FlowControlMap at 20; the value 3 has no name and prints nothing.
      static constexpr const CHAR16 *kFlowControl[] = {u"None", u"Hardware", u"XonXoff"};
      UINT32 Flow = U32(Node, 20) & 0x3;
      if (Flow < 3) TextAppend(Text, u"UartFlowCtrl(%s)", kFlowControl[Flow]);
      return;
    }
    if (GuidAt(Node, 4, gEfiSasDevicePathGuid)) {
      // Reserved at 20, SasAddress at 24, Lun at 32, DeviceTopology at 40, RelativeTargetPort at 42.
      TextAppend(Text, u"SAS(0x%lx,0x%lx,0x%x,", U64(Node, 24), U64(Node, 32), U16(Node, 42));
      AppendSasTopology(Text, U16(Node, 40));
      TextAppend(Text, u",0x%x)", U32(Node, 20));
      return;
    }
  }
  PrintVendorGeneric(Text, Node, u"Msg");
}

void PrintIscsi(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // NetworkProtocol at 4, LoginOption at 6, Lun[8] at 8, TargetPortalGroupTag at 16, the 8-bit
  // target name at 18.
  UINT16 Options = U16(Node, 6);
  TextAppend(Text, u"iSCSI(%a,0x%x,0x", Node + 18, U16(Node, 16));
  AppendHexBytes(Text, Node + 8, 8);
  TextAppend(Text, u",%s,", (Options & 0x0002) != 0 ? u"CRC32C" : u"None");
  TextAppend(Text, u"%s,", (Options & 0x0008) != 0 ? u"CRC32C" : u"None");
  const CHAR16 *Authentication = (Options & 0x0800) != 0 ? u"None" : (Options & 0x1000) != 0 ? u"CHAP_UNI" : u"CHAP_BI";
  TextAppend(Text, u"%s,", Authentication);
  TextAppend(Text, u"%s)", U16(Node, 4) == 0 ? u"TCP" : u"reserved");
}

void PrintVlan(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"Vlan(%d)", U16(Node, 4));
}

void PrintDns(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // IsIPv6 at 4, then 16-byte server addresses from 5.
  UINTN Length = NodeLength(Node);
  UINTN Servers = Length > 5 ? (Length - 5) / 16 : 0;
  bool Ipv6 = U8(Node, 4) != 0;
  TextAppend(Text, u"Dns(");
  TextBatch Batch{Text, {}, 0};
  for (UINTN Index = 0; Index < Servers; Index++) {
    if (Index > 0) BatchComma(Batch);
    const UINT8 *Address = Node + 5 + 16 * Index;
    if (Ipv6) {
      BatchIpv6(Batch, Address);
    } else {
      BatchIpv4(Batch, Address);
    }
  }
  BatchFlush(Batch);
  TextAppend(Text, u")");
}

void PrintUri(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // The URI bytes fill the node; the zeros behind the copy terminate them.
  TextAppend(Text, u"Uri(%a)", Node + 4);
}

void PrintBluetooth(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // BD_ADDR[6] at 4, shown most significant byte first.
  const UINT8 *A = Node + 4;
  TextAppend(Text, u"Bluetooth(%02x%02x%02x%02x%02x%02x)", A[5], A[4], A[3], A[2], A[1], A[0]);
}

void PrintWifi(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // The 32-byte SSID at 4, not necessarily terminated.
  CHAR8 Ssid[48] = {};
  MemCopy(Ssid, Node + 4, 32);
  TextAppend(Text, u"Wi-Fi(%a)", Ssid);
}

void PrintBluetoothLe(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // BD_ADDR[6] at 4, address type at 10.
  const UINT8 *A = Node + 4;
  TextAppend(Text, u"BluetoothLE(%02x%02x%02x%02x%02x%02x,0x%02x)", A[5], A[4], A[3], A[2], A[1], A[0], U8(Node, 10));
}

// ---- Media ----------------------------------------------------------------------------------

void PrintHardDrive(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // PartitionNumber at 4, PartitionStart at 8, PartitionSize at 16, Signature[16] at 24,
  // MBRType at 40, SignatureType at 41.
  UINT32 Partition = U32(Node, 4);
  UINT8 SignatureType = U8(Node, 41);
  if (SignatureType == SIGNATURE_TYPE_MBR) {
    TextAppend(Text, u"HD(%d,%s,0x%08x,", Partition, u"MBR", U32(Node, 24));
  } else if (SignatureType == SIGNATURE_TYPE_GUID) {
    TextAppend(Text, u"HD(%d,%s,%g,", Partition, u"GPT", Node + 24);
  } else {
    TextAppend(Text, u"HD(%d,%d,0,", Partition, SignatureType);
  }
  TextAppend(Text, u"0x%lx,0x%lx)", U64(Node, 8), U64(Node, 16));
}

void PrintCdrom(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN DisplayOnly, BOOLEAN) {
  // BootEntry at 4, PartitionStart at 8, PartitionSize at 16.
  if (DisplayOnly) {
    TextAppend(Text, u"CDROM(0x%x)", U32(Node, 4));
    return;
  }
  TextAppend(Text, u"CDROM(0x%x,0x%lx,0x%lx)", U32(Node, 4), U64(Node, 8), U64(Node, 16));
}

void PrintVendorMedia(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  PrintVendorGeneric(Text, Node, u"Media");
}

void PrintFilePath(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // The UCS-2 path at 4; terminated after its last whole character in case it is not.
  UINTN Length = NodeLength(Node);
  UINTN End = 4 + 2 * (Length > 4 ? (Length - 4) / 2 : 0);
  Node[End] = 0;
  Node[End + 1] = 0;
  TextAppend(Text, u"%s", Node + 4);
}

void PrintMediaProtocol(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"Media(%g)", Node + 4);
}

void PrintFirmwareVolume(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"Fv(%g)", Node + 4);
}

void PrintFirmwareFile(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  TextAppend(Text, u"FvFile(%g)", Node + 4);
}

void PrintOffset(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // Reserved at 4, StartingOffset at 8, EndingOffset at 16.
  TextAppend(Text, u"Offset(0x%lx,0x%lx)", U64(Node, 8), U64(Node, 16));
}

void PrintRamDisk(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN, BOOLEAN) {
  // StartingAddr at 4, EndingAddr at 12, TypeGuid at 20, Instance at 36.
  UINT64 Start = U64(Node, 4);
  UINT64 End = U64(Node, 12);
  UINT16 Instance = U16(Node, 36);
  struct RamDiskName {
    const EFI_GUID *Guid;
    const CHAR16 *Format;
  };
  static constexpr RamDiskName kNames[] = {
      {&gEfiVirtualDiskGuid, u"VirtualDisk(0x%lx,0x%lx,%d)"},
      {&gEfiVirtualCdGuid, u"VirtualCD(0x%lx,0x%lx,%d)"},
      {&gEfiPersistentVirtualDiskGuid, u"PersistentVirtualDisk(0x%lx,0x%lx,%d)"},
      {&gEfiPersistentVirtualCdGuid, u"PersistentVirtualCD(0x%lx,0x%lx,%d)"},
  };
  for (const RamDiskName &Name : kNames) {
    if (GuidAt(Node, 20, *Name.Guid)) {
      TextAppend(Text, Name.Format, Start, End, Instance);
      return;
    }
  }
  TextAppend(Text, u"RamDisk(0x%lx,0x%lx,%d,%g)", Start, End, Instance, Node + 20);
}

// ---- BIOS boot specification and end instance -----------------------------------------------

void PrintBbs(DEVICE_PATH_TEXT *Text, UINT8 *Node, BOOLEAN DisplayOnly, BOOLEAN) {
  // DeviceType at 4, StatusFlag at 6, the 8-bit description at 8.
  static constexpr const CHAR16 *kDeviceTypes[] = {u"Floppy", u"HD", u"CDROM", u"PCMCIA", u"USB", u"Network"};
  UINT16 Type = U16(Node, 4);
  if (Type >= 1 && Type <= 6) {
    TextAppend(Text, u"BBS(%s,%a", kDeviceTypes[Type - 1], Node + 8);
  } else {
    TextAppend(Text, u"BBS(0x%x,%a", Type, Node + 8);
  }
  if (DisplayOnly) {
    TextAppend(Text, u")");
  } else {
    TextAppend(Text, u",0x%x)", U16(Node, 6));
  }
}

void PrintEndInstance(DEVICE_PATH_TEXT *Text, UINT8 *, BOOLEAN, BOOLEAN) { TextAppend(Text, u","); }

// ---- Generic form ---------------------------------------------------------------------------

void PrintGeneric(DEVICE_PATH_TEXT *Text, UINT8 *Node) {
  static constexpr const CHAR16 *kTypeNames[] = {u"HardwarePath", u"AcpiPath", u"Msg", u"MediaPath", u"BbsPath"};
  UINT8 Type = U8(Node, 0);
  UINT8 SubType = U8(Node, 1);
  if (Type >= 1 && Type <= 5) {
    TextAppend(Text, u"%s(%d", kTypeNames[Type - 1], SubType);
  } else {
    TextAppend(Text, u"Path(%d,%d", Type, SubType);
  }
  UINTN Length = NodeLength(Node);
  if (Length > 4) {
    TextAppend(Text, u",");
    AppendHexBytes(Text, Node + 4, Length - 4);
  }
  TextAppend(Text, u")");
}

// ---- The node-text table --------------------------------------------------------------------

struct NodeTextEntry {
  UINT8 Type;
  UINT8 SubType;
  NODE_PRINTER Print;
};

constexpr NodeTextEntry kNodeText[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, PrintPci},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, PrintPcCard},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, PrintMemoryMapped},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, PrintVendorHardware},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, PrintController},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, PrintBmc},
    {ACPI_DEVICE_PATH, ACPI_DP, PrintAcpi},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, PrintAcpiExtended},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, PrintAcpiAdr},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, PrintAta},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, PrintScsi},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, PrintFibre},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, PrintFibreEx},
    {MESSAGING_DEVICE_PATH, MSG_SASEX_DP, PrintSasEx},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, PrintNvme},
    {MESSAGING_DEVICE_PATH, MSG_UFS_DP, PrintUfs},
    {MESSAGING_DEVICE_PATH, MSG_SD_DP, PrintSd},
    {MESSAGING_DEVICE_PATH, MSG_EMMC_DP, PrintEmmc},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, Print1394},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, PrintUsb},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, PrintUsbWwid},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, PrintUnit},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, PrintUsbClass},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, PrintSata},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, PrintI2o},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, PrintMac},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, PrintIpv4},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, PrintIpv6},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, PrintInfiniband},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, PrintUart},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, PrintVendorMessaging},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, PrintIscsi},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, PrintVlan},
    {MESSAGING_DEVICE_PATH, MSG_DNS_DP, PrintDns},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, PrintUri},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, PrintBluetooth},
    {MESSAGING_DEVICE_PATH, MSG_WIFI_DP, PrintWifi},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, PrintBluetoothLe},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, PrintHardDrive},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, PrintCdrom},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, PrintVendorMedia},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, PrintFilePath},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, PrintMediaProtocol},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, PrintFirmwareVolume},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, PrintFirmwareFile},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, PrintOffset},
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, PrintRamDisk},
    {BBS_DEVICE_PATH, BBS_BBS_DP, PrintBbs},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, PrintEndInstance},
};
static_assert(sizeof(kNodeText) / sizeof(kNodeText[0]) == 49, "49 node printers");

NODE_PRINTER FindPrinter(UINT8 Type, UINT8 SubType) {
  for (const NodeTextEntry &Entry : kNodeText)
    if (Entry.Type == Type && Entry.SubType == SubType) return Entry.Print;
  return nullptr;
}

// A pool copy of the node with kCopySlack zero bytes behind it; NULL when allocation fails.
UINT8 *CopyNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN Length = DevPathNodeLength(Node);
  UINT8 *Copy = (UINT8 *)PoolAllocZero(Length + kCopySlack);
  if (Copy != nullptr) MemCopy(Copy, Node, Length);
  return Copy;
}

void PrintCopy(DEVICE_PATH_TEXT *Text, UINT8 *Copy, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  NODE_PRINTER Print = FindPrinter(U8(Copy, 0), U8(Copy, 1));
  if (Print != nullptr) {
    Print(Text, Copy, DisplayOnly, AllowShortcuts);
  } else {
    PrintGeneric(Text, Copy);
  }
}

}  // namespace

void EFIAPI TextAppend(DEVICE_PATH_TEXT *Text, const CHAR16 *Format, ...) {
  EFI_VA_LIST Arguments;
  EFI_VA_START(Arguments, Format);
  UINTN Needed = FormatTextList(nullptr, 0, kUcs2Flags | FORMAT_COUNT_ONLY, Format, Arguments);
  EFI_VA_END(Arguments);

  if ((Text->Length + Needed + 1) * sizeof(CHAR16) > Text->Capacity) {
    UINTN Capacity = (Text->Length + 2 * (Needed + 1)) * sizeof(CHAR16);
    CHAR16 *Grown = (CHAR16 *)PoolRealloc(Text->Length * sizeof(CHAR16), Capacity, Text->String);
    if (Grown == nullptr) return;
    Text->String = Grown;
    Text->Capacity = Capacity;
  }

  // The piece is printed into exactly its own room, which also keeps the size within the
  // formatter's limit however long the text has grown.
  EFI_VA_START(Arguments, Format);
  Text->Length += FormatTextList(Text->String + Text->Length, Needed + 1, kUcs2Flags, Format, Arguments);
  EFI_VA_END(Arguments);
}

void DevPathNodeToText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly,
                       BOOLEAN AllowShortcuts) {
  UINT8 *Copy = CopyNode(Node);
  if (Copy == nullptr) return;
  PrintCopy(Text, Copy, DisplayOnly, AllowShortcuts);
  PoolFree(Copy);
}

CHAR16 *DevPathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  // The walk trusts no length it has not checked: a path that fails validation has no text.
  if (Path == nullptr || !DevPathIsValid(Path)) return nullptr;

  DEVICE_PATH_TEXT Text{};
  bool First = true;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEnd(Node); Node = DevPathNextNode(Node)) {
    UINT8 *Copy = CopyNode(Node);
    if (Copy != nullptr) {
      bool EndInstance = DevPathNodeType(Node) == END_DEVICE_PATH_TYPE &&
                         DevPathNodeSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE;
      bool AfterComma = Text.Length > 0 && Text.String[Text.Length - 1] == u',';
      if (!First && !EndInstance && !AfterComma) TextAppend(&Text, u"/");
      PrintCopy(&Text, Copy, DisplayOnly, AllowShortcuts);
      PoolFree(Copy);
    }
    First = false;
  }

  if (Text.String == nullptr) Text.String = (CHAR16 *)PoolAllocZero(sizeof(CHAR16));
  return Text.String;
}
