// The UEFI text form of device paths (UEFI 2.10, 10.6), read back into nodes on the host: what a
// machine description writes for a disk, a network card or a firmware volume, in the form the
// firmware itself prints ("PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)").
//
// Nodes, separated by '/'; instances separated by ',' (End Instance nodes); the whole closed by an
// End Entire node. Numbers are decimal or 0x-hexadecimal and must fit their field. Forms read:
//
//   PciRoot(uid) PcieRoot(uid) Acpi(hid,uid)         ACPI nodes (hid "PNP0A03" or a number)
//   AcpiAdr(adr[,adr...])                            ACPI _ADR node (display outputs)
//   Pci(device,function) Ctrl(n) MemoryMapped(type,start,end) VenHw(guid[,hex])
//   Scsi(pun,lun) USB(port,interface) UsbClass(vid,pid,class,subclass,protocol)
//   Sata(port,multiplier,lun) NVMe(nsid,xx-xx-xx-xx-xx-xx-xx-xx) MAC(hex,iftype)
//   IPv4(remote[,protocol,Static|DHCP,local[,gateway,mask]]) Uri(text) VenMsg(guid[,hex])
//   HD(partition,MBR|GPT,signature,start,size) CDROM(entry,start,size) VenMedia(guid[,hex])
//   \path\file or File(path)  Media(guid) Fv(guid) FvFile(guid) Offset(start,end)
//   UsbWwid(vendor,product,interface,"serial") BBS(type,description[,flags])
//   HardwarePath/AcpiPath/Msg/MediaPath/BbsPath(subtype[,hex]) Path(type,subtype[,hex])
//
// A plain file path node runs up to the next '/' or ','; File(...) takes any text up to the ')'
// that ends the node. Every refusal names the character position (0-based) it stopped at.
#pragma once
#include <cstddef>
#include <string>

#include "emulator/core/device_path.h"

namespace emu::desc {

struct DevicePathTextError {
  size_t position = 0;  // offset in the text where reading stopped
  std::string reason;
};

// Parses `text` into a whole device path (End Entire included). False with *error filled when the
// text is malformed; *out is then left unchanged.
bool ParseDevicePathText(const std::string &text, DevicePath *out, DevicePathTextError *error);

}  // namespace emu::desc
