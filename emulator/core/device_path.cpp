/*
 * Builds, measures, copies and prints UEFI device paths held as plain byte vectors. The typed
 * builders pack a payload and pass it to DpNode, which adds the four-byte header; Dp then joins
 * nodes or whole paths and closes them with a single end node. Reading goes the other way: DpSize
 * walks the node lengths and checks them against a limit, and DpCopy and DpText rely on its result
 * before they touch the bytes. The payload offsets used by a builder and by its branch in DpText
 * must stay in step.
 */
#include "emulator/core/device_path.h"

#include <cstdio>
#include <cstring>

#include "emulator/core/trace.h"

namespace emu {

// The length field counts the header and is stored low byte first: a 6-byte payload gives length
// 10, stored as 0x0A, 0x00.
DevicePath DpNode(uint8_t type, uint8_t subType, const void *payload, size_t payloadSize) {
  DevicePath n(4 + payloadSize);
  n[0] = type;
  n[1] = subType;
  n[2] = static_cast<uint8_t>(n.size());
  n[3] = static_cast<uint8_t>(n.size() >> 8);
  // DpEnd passes no payload, and memcpy must not be given a null pointer even for zero bytes.
  if (payloadSize) std::memcpy(n.data() + 4, payload, payloadSize);
  return n;
}

DevicePath DpPci(uint8_t device, uint8_t function) {
  // The node stores the function before the device, the reverse of the parameters and of the text
  // form. Device 0x14, function 0 becomes the bytes 0x00, 0x14 and prints as Pci(0x14,0x0).
  uint8_t p[2] = {function, device};
  return DpNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, p, 2);
}

DevicePath DpAcpi(uint32_t hid, uint32_t uid) {
  uint32_t p[2] = {hid, uid};
  return DpNode(ACPI_DEVICE_PATH, ACPI_DP, p, 8);
}

// The compressed EISA id is 0x0A0341D0, the value DpText recognises to print PciRoot instead of
// Acpi.
DevicePath DpPciRoot(uint32_t uid) { return DpAcpi(EISA_PNP_ID(0x0A03), uid); }

DevicePath DpMemMap(uint32_t memoryType, uint64_t start, uint64_t end) {
  // Packed by hand because the 64-bit start sits at offset 4; an ordinary struct would normally
  // pad it to offset 8 and grow to 24 bytes.
  uint8_t p[20];
  std::memcpy(p, &memoryType, 4);
  std::memcpy(p + 4, &start, 8);
  std::memcpy(p + 12, &end, 8);
  return DpNode(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, p, 20);
}

DevicePath DpVendor(uint8_t type, uint8_t subType, const EFI_GUID &guid, const std::vector<uint8_t> &data) {
  // The GUID always takes the first 16 bytes, and the vendor data, if there is any, follows
  // directly.
  std::vector<uint8_t> p(16 + data.size());
  std::memcpy(p.data(), &guid, 16);
  if (!data.empty()) std::memcpy(p.data() + 16, data.data(), data.size());
  return DpNode(type, subType, p.data(), p.size());
}

DevicePath DpFvVol(const EFI_GUID &fvName) { return DpNode(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, &fvName, 16); }
DevicePath DpFvFile(const EFI_GUID &fileName) { return DpNode(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &fileName, 16); }

DevicePath DpFile(const std::u16string &path) {
  // The extra zeroed character is the terminator the node must carry: a path of 4 characters gives
  // a 10-byte payload and a 14-byte node.
  std::vector<uint8_t> p((path.size() + 1) * 2, 0);
  for (size_t i = 0; i < path.size(); i++) {
    p[2 * i] = static_cast<uint8_t>(path[i]);
    p[2 * i + 1] = static_cast<uint8_t>(path[i] >> 8);
  }
  return DpNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, p.data(), p.size());
}

DevicePath DpUsb(uint8_t port, uint8_t interface) {
  uint8_t p[2] = {port, interface};
  return DpNode(MESSAGING_DEVICE_PATH, MSG_USB_DP, p, 2);
}

// Three 16-bit fields have no padding between them, so the array can serve as the payload
// directly.
DevicePath DpSata(uint16_t port, uint16_t multiplier, uint16_t lun) {
  uint16_t p[3] = {port, multiplier, lun};
  return DpNode(MESSAGING_DEVICE_PATH, MSG_SATA_DP, p, 6);
}

DevicePath DpHardDrive(uint32_t partition, uint64_t start, uint64_t size, const EFI_GUID &signature) {
  // Packed layout: partition number at 0, start at 4, size at 12, signature at 20, then the
  // partition format and signature type bytes. Start and size are counted in blocks.
  uint8_t p[38] = {};
  std::memcpy(p, &partition, 4);
  std::memcpy(p + 4, &start, 8);
  std::memcpy(p + 12, &size, 8);
  std::memcpy(p + 20, &signature, 16);
  p[36] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  p[37] = SIGNATURE_TYPE_GUID;
  return DpNode(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, p, 38);
}

DevicePath DpEnd() { return DpNode(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }

// Parts may be bare nodes or whole paths, and an empty part adds nothing. Joining DpPciRoot(0) and
// DpPci(0x14, 0) gives 12 + 6 + 4 = 22 bytes; no parts at all give a lone end node.
DevicePath Dp(const std::vector<DevicePath> &parts) {
  DevicePath out;
  for (const auto &p : parts) {
    size_t n = p.size();
    // Drop a trailing end node from whole paths.
    if (n >= 4 && p[n - 4] == END_DEVICE_PATH_TYPE && p[n - 3] == END_ENTIRE_DEVICE_PATH_SUBTYPE && p[n - 2] == 4 &&
        p[n - 1] == 0) {
      // The last four bytes of a bare node's payload may happen to look like an end node. Only
      // when walking from the start also ends exactly at n is it a real one; for a bare node the
      // walk runs out and returns 0, so its bytes are kept.
      size_t size = DpSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p.data()), n);
      if (size == n) n -= 4;
    }
    out.insert(out.end(), p.begin(), p.begin() + static_cast<long>(n));
  }
  DevicePath e = DpEnd();
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

// An end-of-instance node is not the end here, because another instance follows it.
bool DpIsEnd(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Counts the whole path, across instances and including the final end node. Returns 0 for null, or
// when no end node is reached within limit.
size_t DpSize(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t limit) {
  if (dp == nullptr) return 0;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(dp);
  size_t off = 0;
  for (;;) {
    // The header must fit before its length bytes are read.
    if (off + 4 > limit) return 0;
    size_t len = static_cast<size_t>(b[off + 2] | (b[off + 3] << 8));
    // A length below 4 cannot cover the header, and a length of 0 would keep the walk on the same
    // node forever.
    if (len < 4 || off + len > limit) return 0;
    if (b[off] == END_DEVICE_PATH_TYPE && b[off + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return off + len;
    off += len;
  }
}

// Unlike DpSize, this stops at either kind of end node and leaves it out of the count. An empty
// instance therefore has the valid size 0, which is why failure is SIZE_MAX.
size_t DpInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t limit) {
  if (dp == nullptr) return SIZE_MAX;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(dp);
  size_t off = 0;
  for (;;) {
    if (off + 4 > limit) return SIZE_MAX;
    size_t len = static_cast<size_t>(b[off + 2] | (b[off + 3] << 8));
    if (len < 4 || off + len > limit) return SIZE_MAX;
    if (b[off] == END_DEVICE_PATH_TYPE) return off;
    off += len;
  }
}

DevicePath DpCopy(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  size_t n = DpSize(dp);
  // Null and malformed paths both give an empty vector, which differs from a valid empty path of
  // one end node.
  if (n == 0) return {};
  const uint8_t *b = reinterpret_cast<const uint8_t *>(dp);
  return DevicePath(b, b + n);
}

namespace {
// The casts match the ll length modifiers in the formats. Formats that use fewer than three values
// are fine, since snprintf ignores surplus arguments; text beyond 95 characters is cut.
std::string Fmt(const char *f, uint64_t a, uint64_t b = 0, uint64_t c = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, f, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                static_cast<unsigned long long>(c));
  return buf;
}

// Fields in a packed node may be unaligned, so they are copied out rather than read through a cast
// pointer.
template <class T>
T Rd(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

std::string DpText(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  if (dp == nullptr) return "NULL";
  // This walk proves that each node is at least 4 bytes long and lies within total, so the loop
  // below can subtract the header size and advance without checking again.
  size_t total = DpSize(dp);
  if (total == 0) return "<malformed>";
  const uint8_t *b = reinterpret_cast<const uint8_t *>(dp);
  std::string out;
  size_t off = 0;
  while (off < total) {
    uint8_t type = b[off], sub = b[off + 1];
    size_t len = static_cast<size_t>(b[off + 2] | (b[off + 3] << 8));
    const uint8_t *p = b + off + 4;
    size_t pl = len - 4;
    // An end-of-instance node becomes a comma between instances; the final end node prints
    // nothing.
    if (type == END_DEVICE_PATH_TYPE) {
      if (sub == END_INSTANCE_DEVICE_PATH_SUBTYPE) out += ",";
      off += len;
      continue;
    }
    // No slash goes at the very start or straight after the comma that opens a new instance.
    if (!out.empty() && out.back() != ',') out += "/";
    // Each branch with fixed fields also requires a payload long enough for them, so a short node
    // drops to the generic Path form instead of being read past its end.
    if (type == HARDWARE_DEVICE_PATH && sub == HW_PCI_DP && pl >= 2) {
      out += Fmt("Pci(0x%llX,0x%llX)", p[1], p[0]);
    } else if (type == HARDWARE_DEVICE_PATH && sub == HW_MEMMAP_DP && pl >= 20) {
      out += Fmt("MemoryMapped(0x%llX,0x%llX,0x%llX)", Rd<uint32_t>(p), Rd<uint64_t>(p + 4), Rd<uint64_t>(p + 12));
    } else if (type == HARDWARE_DEVICE_PATH && sub == HW_CONTROLLER_DP && pl >= 4) {
      out += Fmt("Ctrl(0x%llX)", Rd<uint32_t>(p));
    } else if (type == ACPI_DEVICE_PATH && sub == ACPI_DP && pl >= 8) {
      uint32_t hid = Rd<uint32_t>(p);
      // The low half 0x41D0 is the compressed "PNP" and the high half the product number:
      // 0x050141D0 with uid 0 prints as Acpi(PNP0501,0x0).
      if ((hid & 0xFFFF) == 0x41D0 && (hid >> 16) == 0x0A03)
        out += Fmt("PciRoot(0x%llX)", Rd<uint32_t>(p + 4));
      else
        out += Fmt("Acpi(PNP%04llX,0x%llX)", hid >> 16, Rd<uint32_t>(p + 4));
    } else if (type == ACPI_DEVICE_PATH && sub == ACPI_ADR_DP && pl >= 4) {
      out += Fmt("AcpiAdr(0x%llX", Rd<uint32_t>(p));
      // The node may hold several 32-bit addresses; the first is printed above, the others follow
      // with commas.
      for (size_t i = 4; i + 4 <= pl; i += 4) out += Fmt(",0x%llX", Rd<uint32_t>(p + i));
      out += ")";
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_NVME_NAMESPACE_DP && pl >= 12) {
      out += Fmt("NVMe(0x%llX,", Rd<uint32_t>(p));
      for (size_t i = 0; i < 8; i++) out += Fmt(i ? "-%02llX" : "%02llX", p[4 + i]);
      out += ")";
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_MAC_ADDR_DP && pl >= 33) {
      out += "MAC(";
      // The address field is 32 bytes wide, but only the first six are shown; the interface type
      // follows it at offset 32.
      for (size_t i = 0; i < 6; i++) out += Fmt("%02llX", p[i]);
      out += Fmt(",0x%llX)", p[32]);
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_IPv4_DP && pl >= 8) {
      // Bytes 4 to 7 are the remote address; the local one before them is not shown. Fmt takes
      // three values, so the fourth needs a second call.
      out += Fmt("IPv4(%llu.%llu.%llu", p[4], p[5], p[6]) + Fmt(".%llu)", p[7]);
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_IPv6_DP && pl >= 32) {
      out += "IPv6(";
      // Prints the remote address at offset 16 as eight big-endian groups, without shortening runs
      // of zeros to "::".
      for (size_t i = 0; i < 16; i += 2) out += Fmt(i ? ":%llx" : "%llx", (unsigned)(p[16 + i] << 8 | p[17 + i]));
      out += ")";
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_URI_DP) {
      // The URI has no terminator in the node, so its length comes from the payload size.
      out += "Uri(" + std::string(reinterpret_cast<const char *>(p), pl) + ")";
    } else if (type == MEDIA_DEVICE_PATH && sub == MEDIA_RELATIVE_OFFSET_RANGE_DP && pl >= 20) {
      out += Fmt("Offset(0x%llX,0x%llX)", Rd<uint64_t>(p + 4), Rd<uint64_t>(p + 12));
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_USB_CLASS_DP && pl >= 7) {
      out += Fmt("UsbClass(0x%llX,", Rd<uint16_t>(p)) + Fmt("0x%llX,", Rd<uint16_t>(p + 2)) +
             Fmt("0x%llX,", p[4]) + Fmt("0x%llX,", p[5]) + Fmt("0x%llX)", p[6]);
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_USB_WWID_DP && pl >= 6) {
      // The interface number comes first in the node but is printed third, after the vendor and
      // product ids.
      out += Fmt("UsbWwid(0x%llX,", Rd<uint16_t>(p + 2)) + Fmt("0x%llX,", Rd<uint16_t>(p + 4)) +
             Fmt("0x%llX,\"", Rd<uint16_t>(p));
      for (size_t i = 6; i + 2 <= pl; i += 2) {
        const uint16_t c = Rd<uint16_t>(p + i);
        // Quotes and characters outside printable ASCII are escaped so that they cannot end or
        // garble the quoted serial number: a quote becomes \x0022.
        out += c >= 0x20 && c < 0x7F && c != '"' ? std::string(1, static_cast<char>(c)) : Fmt("\\x%04llX", c);
      }
      out += "\")";
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_USB_DP && pl >= 2) {
      out += Fmt("USB(0x%llX,0x%llX)", p[0], p[1]);
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_SATA_DP && pl >= 6) {
      out += Fmt("Sata(0x%llX,0x%llX,0x%llX)", Rd<uint16_t>(p), Rd<uint16_t>(p + 2), Rd<uint16_t>(p + 4));
    } else if (type == MEDIA_DEVICE_PATH && sub == MEDIA_HARDDRIVE_DP && pl >= 38) {
      // UEFI's text form, so a path from a report can be pasted into a machine description.
      const uint8_t signatureType = p[37];
      std::string signature = signatureType == SIGNATURE_TYPE_GUID  ? "GPT," + GuidText(p + 20)
                              : signatureType == SIGNATURE_TYPE_MBR ? Fmt("MBR,0x%08llX", Rd<uint32_t>(p + 20))
                                                                    : Fmt("%llu,0", signatureType);
      out += Fmt("HD(%llu,", Rd<uint32_t>(p)) + signature +
             Fmt(",0x%llX,0x%llX)", Rd<uint64_t>(p + 4), Rd<uint64_t>(p + 12));
    } else if (type == MEDIA_DEVICE_PATH && sub == MEDIA_FILEPATH_DP) {
      std::u16string s;
      // Stops at the terminator or at the end of the payload, so a name without a terminator is
      // still bounded.
      for (size_t i = 0; i + 1 < pl; i += 2) {
        char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
        if (c == 0) break;
        s += c;
      }
      out += Utf16ToUtf8(s);
    } else if (type == MEDIA_DEVICE_PATH && sub == MEDIA_PIWG_FW_VOL_DP && pl >= 16) {
      out += "Fv(" + GuidText(p) + ")";
    } else if (type == MEDIA_DEVICE_PATH && sub == MEDIA_PIWG_FW_FILE_DP && pl >= 16) {
      out += "FvFile(" + GuidText(p) + ")";
    } else if ((sub == HW_VENDOR_DP && type == HARDWARE_DEVICE_PATH) ||
               (sub == MSG_VENDOR_DP && type == MESSAGING_DEVICE_PATH) ||
               (sub == MEDIA_VENDOR_DP && type == MEDIA_DEVICE_PATH)) {
      out += type == HARDWARE_DEVICE_PATH ? "VenHw(" : type == MESSAGING_DEVICE_PATH ? "VenMsg(" : "VenMedia(";
      // A vendor node too short for a GUID shows "?", and the data loop, which starts at 16, then
      // prints nothing.
      out += pl >= 16 ? GuidText(p) : std::string("?");
      if (pl > 16) out += ",";
      for (size_t i = 16; i < pl; i++) out += Fmt("%02llX", p[i]);
      out += ")";
    } else {
      out += Fmt("Path(%llu,%llu,", type, sub);
      // Unknown nodes show at most 32 payload bytes, and longer ones are cut without a mark.
      for (size_t i = 0; i < pl && i < 32; i++) out += Fmt("%02llX", p[i]);
      out += ")";
    }
    off += len;
  }
  // The text is empty only when the path is nothing but its end node.
  return out.empty() ? std::string("End") : out;
}

}  // namespace emu
