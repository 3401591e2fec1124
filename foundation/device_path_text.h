// The UEFI text form of device path nodes ("PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)").
// DevPathToText (foundation/device_path.h) walks a path and prints every node through the
// node-text table here: 49 printers by type and subtype, a generic form for all other nodes.
// Numbers go through the text formatter, so hexadecimal digits and GUIDs are upper case.
//
// DisplayOnly selects the short forms (Ata, CDROM, IPv4, IPv6, BBS and the ACPI expanded node);
// AllowShortcuts the messaging vendor shortcuts (VenPcAnsi(), VenVt100(), UartFlowCtrl(...),
// SAS(...), DebugPort(), ...).
#pragma once
#include "uefi/uefi.h"

// A growing UCS-2 string in pool memory; all zero is the empty text.
struct DEVICE_PATH_TEXT {
  CHAR16 *String;   // NUL-terminated once anything was appended; owned (PoolFree)
  UINTN Length;     // characters, terminator excluded
  UINTN Capacity;   // bytes allocated
};

// Appends text formatted from a UCS-2 Format (foundation/format.h). When the text does not fit,
// the string is reallocated to (Length + 2 * (needed + 1)) * 2 bytes first; when that fails
// nothing is appended and the text stays as it was.
void EFIAPI TextAppend(DEVICE_PATH_TEXT *Text, const CHAR16 *Format, ...);

// Appends the text of one node (End Instance prints ","). The node is first copied to an aligned
// pool buffer with zeroed room behind it, so its printer reads only the node's own bytes and
// zeros, whatever the node's alignment or length. Nothing is appended when that copy fails.
void DevPathNodeToText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly,
                       BOOLEAN AllowShortcuts);
