// The one device path printer of the host side: the UEFI text form as the firmware writes it
// (display-only and shortcuts off: upper-case hexadecimal and GUIDs, an NVMe EUI-64 from its last
// byte, IPv4 with all its fields), restricted to texts the description reader reads back to the
// same bytes. A node whose keyword form would lose or change a byte (a port in an IPv4 node, a
// MAC past its printed length, a file name holding ',' or ')/', a node longer than its fields)
// is printed in the generic form, which carries every byte.
#include <cstdio>
#include <cstring>

#include "emulator/core/device_path.h"
#include "emulator/core/trace.h"

namespace emu {

namespace {

// Node fields are packed and can start at any byte, so the value is copied out instead of read
// through a cast pointer. It comes out in host byte order, and the caller must have checked that
// the bytes are there.
template <class T>
T Rd(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// No zero padding, so 0 prints as 0x0. The longest result, 0x with 16 digits and the NUL, takes 19
// of the 24 bytes.
std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Two digits a byte with no prefix or separator: AB 0C gives AB0C. A count of zero gives an empty
// string.
std::string Bytes(const uint8_t *p, size_t n) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, "%02X", p[i]);
    out += buf;
  }
  return out;
}

std::string Guid(const uint8_t *p) {
  std::string g = GuidText(p);
  for (char &c : g)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return g;
}

std::string Ipv4(const uint8_t *p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

bool AllZero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}

// Text the reader takes back inside a node that runs to its closing parenthesis (File, Uri,
// UsbWwid, BBS): no ')' that a '/' or ',' follows or that ends it, no control characters.
bool FitsRawArgument(const std::string &text) {
  for (size_t i = 0; i < text.size(); i++) {
    // The cast keeps UTF-8 bytes from 0x80 up from being negative and so counted as control
    // characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // The reader would take such a parenthesis for the node's own end: "a)b" passes, while "a)",
    // "a)/b" and "a),b" do not.
    if (c == ')' && (i + 1 == text.size() || text[i + 1] == '/' || text[i + 1] == ',')) return false;
  }
  return true;
}

// Well-formed UTF-8 of characters from U+0080 on, as a URI of international text holds it.
bool IsUtf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot lead, such as a stray
    // continuation byte.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Lead bytes 0xC0 and 0xC1 could only encode characters below U+0080, which need one byte.
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) return false;
    // The mask keeps the lead byte's value bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
    uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; k++) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Refuses three and four byte forms of characters that fit in fewer bytes, values above
    // U+10FFFF, and surrogates.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// UCS-2 characters as UTF-8; false for a NUL or a surrogate (no UCS-2 text holds them).
bool Ucs2Text(const uint8_t *p, size_t chars, std::string *out) {
  std::u16string s;
  for (size_t i = 0; i < chars; i++) {
    // The low byte comes first, and reading byte by byte needs no alignment: 41 00 is 'A'. On
    // failure *out is left as it was.
    const char16_t c = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return false;
    s += c;
  }
  *out = Utf16ToUtf8(s);
  return true;
}

// Indexed by node type. Slot 0 only fills the place of a type that Generic prints as Path(...).
const char *const kGenericTypeNames[] = {nullptr, "HardwarePath", "AcpiPath", "Msg", "MediaPath", "BbsPath"};

// Types 1 to 5 are named by a word and the others by number inside Path(...), so no type is lost.
// Type 2, subtype 9 with payload 01 FF gives AcpiPath(9,01FF); an empty payload adds no comma.
std::string Generic(uint8_t type, uint8_t sub, const uint8_t *p, size_t pl) {
  std::string out = type >= 1 && type <= 5 ? std::string(kGenericTypeNames[type]) + "(" + std::to_string(sub)
                                           : "Path(" + std::to_string(type) + "," + std::to_string(sub);
  if (pl > 0) out += "," + Bytes(p, pl);
  return out + ")";
}

// The smallest payload (bytes after the 4-byte header) of the node kinds with fixed fields.
struct FixedSize {
  uint8_t type, sub;
  size_t payload;
  const char *name;
};
// Keyword reads fields at fixed offsets and relies on these minimums having been checked, so a
// kind it reads without a length test of its own needs a row here. Sizes leave out the header:
// HD's 38 means a node of 42 bytes. Longer nodes pass and are left to Keyword to accept or refuse.
constexpr FixedSize kFixedSizes[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, "Pci"},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, 1, "PcCard"},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 20, "MemoryMapped"},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 16, "VenHw"},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, 4, "Ctrl"},
    {ACPI_DEVICE_PATH, ACPI_DP, 8, "Acpi"},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, 4, "AcpiAdr"},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, 4, "Scsi"},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, 2, "USB"},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 33, "MAC"},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, 15, "IPv4"},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, 39, "IPv6"},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, 16, "VenMsg"},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, 7, "UsbClass"},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, 6, "UsbWwid"},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, 6, "Sata"},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, 12, "NVMe"},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 38, "HD"},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, 20, "CDROM"},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 16, "VenMedia"},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, 16, "Media"},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 16, "FvFile"},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 16, "Fv"},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, 20, "Offset"},
    {BBS_DEVICE_PATH, BBS_BBS_DP, 4, "BBS"},
};

// Why a node cannot be printed at all, or "" when it can.
std::string NodeProblem(uint8_t type, uint8_t sub, const uint8_t *p, size_t pl) {
  // A kind without a row has no minimum here. A Pci node with one payload byte reports 5 bytes,
  // shorter than its 6.
  for (const FixedSize &f : kFixedSizes)
    if (f.type == type && f.sub == sub && pl < f.payload)
      return std::string(f.name) + " node of " + std::to_string(pl + 4) + " bytes, shorter than its " +
             std::to_string(f.payload + 4);
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_FILEPATH_DP) {
    if (pl % 2 != 0) return "file path node of odd length " + std::to_string(pl + 4);
    // The length test comes first because p[pl - 2] would lie before the payload otherwise.
    if (pl < 2 || p[pl - 1] != 0 || p[pl - 2] != 0) return "file path node without its terminating NUL";
  }
  return {};
}

struct UsbClassName {
  uint8_t cls;
  const char *name;
};
// Class 0xFE has no row because its name depends on the subclass as well.
constexpr UsbClassName kUsbClasses[] = {
    {0x01, "UsbAudio"},        {0x02, "UsbCDCControl"}, {0x03, "UsbHID"},        {0x06, "UsbImage"},
    {0x07, "UsbPrinter"},      {0x08, "UsbMassStorage"}, {0x09, "UsbHub"},       {0x0A, "UsbCDCData"},
    {0x0B, "UsbSmartCard"},    {0x0E, "UsbVideo"},      {0xDC, "UsbDiagnostic"}, {0xE0, "UsbWireless"},
};
// Indexed by the subclass of class 0xFE; Keyword lets only 1 to 3 through.
constexpr const char *kUsbFeSubclasses[] = {nullptr, "UsbDeviceFirmwareUpdate", "UsbIrdaBridge", "UsbTestAndMeasurement"};

// The keyword form of a well-formed node, or "" when only the generic form keeps its bytes.
std::string Keyword(uint8_t type, uint8_t sub, const uint8_t *p, size_t pl) {
  // A node longer than its fields has bytes the keyword text cannot show, so it must fail this
  // test and fall through to the empty result.
  auto exactly = [&](size_t n) { return pl == n; };
  switch (type) {
    case HARDWARE_DEVICE_PATH:
      // The function is stored before the device but printed after it: payload 02 1F gives
      // Pci(0x1F,0x2).
      if (sub == HW_PCI_DP && exactly(2)) return "Pci(" + Hex(p[1]) + "," + Hex(p[0]) + ")";
      if (sub == HW_MEMMAP_DP && exactly(20) && Rd<uint64_t>(p + 12) >= Rd<uint64_t>(p + 4))
        return "MemoryMapped(" + Hex(Rd<uint32_t>(p)) + "," + Hex(Rd<uint64_t>(p + 4)) + "," + Hex(Rd<uint64_t>(p + 12)) + ")";
      if (sub == HW_CONTROLLER_DP && exactly(4)) return "Ctrl(" + Hex(Rd<uint32_t>(p)) + ")";
      if (sub == HW_VENDOR_DP) return "VenHw(" + Guid(p) + (pl > 16 ? "," + Bytes(p + 16, pl - 16) : "") + ")";
      return {};
    case ACPI_DEVICE_PATH:
      if (sub == ACPI_DP && exactly(8)) {
        const uint32_t hid = Rd<uint32_t>(p), uid = Rd<uint32_t>(p + 4);
        // The low half 0x41D0 is the compressed vendor "PNP" and the high half the product number.
        // 0x0A0341D0 therefore prints as PciRoot, while an id of another vendor prints as all 32
        // bits.
        if ((hid & 0xFFFF) != 0x41D0) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "0x%08X", hid);
          return std::string("Acpi(") + buf + "," + Hex(uid) + ")";
        }
        static const std::pair<uint32_t, const char *> shortcuts[] = {{0x0A03, "PciRoot"},     {0x0A08, "PcieRoot"},
                                                                       {0x0604, "Floppy"},      {0x0501, "Serial"},
                                                                       {0x0401, "ParallelPort"}, {0x0301, "Keyboard"}};
        for (const auto &[id, name] : shortcuts)
          if (hid >> 16 == id) return std::string(name) + "(" + Hex(uid) + ")";
        char buf[16];
        std::snprintf(buf, sizeof buf, "PNP%04X", hid >> 16);
        return std::string("Acpi(") + buf + "," + Hex(uid) + ")";
      }
      // The node may hold several addresses. NodeProblem has ensured at least one, and a length
      // that is no multiple of 4 would leave bytes unprinted.
      if (sub == ACPI_ADR_DP && pl % 4 == 0) {
        std::string out = "AcpiAdr(";
        for (size_t i = 0; i < pl; i += 4) out += (i ? "," : "") + Hex(Rd<uint32_t>(p + i));
        return out + ")";
      }
      return {};
    case MESSAGING_DEVICE_PATH:
      if (sub == MSG_SCSI_DP && exactly(4)) return "Scsi(" + Hex(Rd<uint16_t>(p)) + "," + Hex(Rd<uint16_t>(p + 2)) + ")";
      if (sub == MSG_USB_DP && exactly(2)) return "USB(" + Hex(p[0]) + "," + Hex(p[1]) + ")";
      if (sub == MSG_SATA_DP && exactly(6))
        return "Sata(" + Hex(Rd<uint16_t>(p)) + "," + Hex(Rd<uint16_t>(p + 2)) + "," + Hex(Rd<uint16_t>(p + 4)) + ")";
      if (sub == MSG_NVME_NAMESPACE_DP && exactly(12)) {
        // The EUI-64 from its last byte to its first.
        std::string eui;
        for (int i = 7; i >= 0; i--) eui += (i == 7 ? "" : "-") + Bytes(p + 4 + i, 1);
        return "NVMe(" + Hex(Rd<uint32_t>(p)) + "," + eui + ")";
      }
      if (sub == MSG_USB_CLASS_DP && exactly(7)) {
        const uint16_t vendor = Rd<uint16_t>(p), product = Rd<uint16_t>(p + 2);
        const uint8_t cls = p[4], subclass = p[5], protocol = p[6];
        // The name stands for the class number, so the class is not repeated among the arguments.
        for (const UsbClassName &c : kUsbClasses)
          if (c.cls == cls)
            return std::string(c.name) + "(" + Hex(vendor) + "," + Hex(product) + "," + Hex(subclass) + "," + Hex(protocol) + ")";
        // Here the name stands for both class and subclass, and only the protocol is left to
        // print.
        if (cls == 0xFE && subclass >= 1 && subclass <= 3)
          return std::string(kUsbFeSubclasses[subclass]) + "(" + Hex(vendor) + "," + Hex(product) + "," + Hex(protocol) + ")";
        return "UsbClass(" + Hex(vendor) + "," + Hex(product) + "," + Hex(cls) + "," + Hex(subclass) + "," + Hex(protocol) + ")";
      }
      // The subtraction cannot wrap, since NodeProblem has already refused payloads under 6 bytes.
      if (sub == MSG_USB_WWID_DP && (pl - 6) % 2 == 0) {
        std::string serial;
        // The quotes are part of the tested text, so a serial ending in ')' passes: the closing
        // quote follows it, not the end of the text.
        if (!Ucs2Text(p + 6, (pl - 6) / 2, &serial) || !FitsRawArgument("\"" + serial + "\"")) return {};
        // The interface number is stored first but printed after vendor and product.
        return "UsbWwid(" + Hex(Rd<uint16_t>(p + 2)) + "," + Hex(Rd<uint16_t>(p + 4)) + "," + Hex(Rd<uint16_t>(p)) +
               ",\"" + serial + "\")";
      }
      if (sub == MSG_MAC_ADDR_DP && exactly(33)) {
        // Interface types 0 and 1 print 6 address bytes, the others all 32. Hidden bytes must be
        // zero, or reading the text back would lose them.
        const size_t shown = p[32] == 0 || p[32] == 1 ? 6 : 32;
        if (!AllZero(p + shown, 32 - shown)) return {};
        return "MAC(" + Bytes(p, shown) + "," + Hex(p[32]) + ")";
      }
      if (sub == MSG_IPv4_DP && exactly(23)) {
        // Local address, remote address, ports, protocol, static flag, gateway, mask; the text
        // has no place for the ports.
        const uint16_t protocol = Rd<uint16_t>(p + 12);
        // The flag prints as one of two words, so a value above 1 could not be recovered either.
        if (Rd<uint16_t>(p + 8) != 0 || Rd<uint16_t>(p + 10) != 0 || p[14] > 1) return {};
        const std::string proto = protocol == 6 ? "TCP" : protocol == 17 ? "UDP" : Hex(protocol);
        // The remote address at offset 4 is printed first, and the local one at offset 0 only
        // after the DHCP or Static word.
        return "IPv4(" + Ipv4(p + 4) + "," + proto + "," + (p[14] ? "Static" : "DHCP") + "," + Ipv4(p) + "," +
               Ipv4(p + 15) + "," + Ipv4(p + 19) + ")";
      }
      if (sub == MSG_URI_DP) {
        // The payload carries no terminator, so its length sets the end of the string. An empty
        // payload gives Uri().
        const std::string uri(reinterpret_cast<const char *>(p), pl);
        if (uri.find('\0') != std::string::npos || !IsUtf8(uri) || !FitsRawArgument(uri)) return {};
        return "Uri(" + uri + ")";
      }
      if (sub == MSG_VENDOR_DP) return "VenMsg(" + Guid(p) + (pl > 16 ? "," + Bytes(p + 16, pl - 16) : "") + ")";
      return {};
    case MEDIA_DEVICE_PATH:
      if (sub == MEDIA_HARDDRIVE_DP && exactly(38)) {
        // Start and size are stored before the signature but printed after it, so the tail is
        // built once for all the forms below.
        const std::string tail = "," + Hex(Rd<uint64_t>(p + 4)) + "," + Hex(Rd<uint64_t>(p + 12)) + ")";
        const std::string partition = "HD(" + std::to_string(Rd<uint32_t>(p)) + ",";
        const uint8_t mbrType = p[36], signatureType = p[37];
        // GPT in the text stands for both bytes at once; a GUID signature with another partition
        // format needs the generic form.
        if (signatureType == SIGNATURE_TYPE_GUID && mbrType == MBR_TYPE_EFI_PARTITION_TABLE_HEADER)
          return partition + "GPT," + Guid(p + 20) + tail;
        if (mbrType != MBR_TYPE_PCAT) return {};
        // An MBR signature uses 4 of the 16 signature bytes and only those are printed, so the
        // other 12 must be zero.
        if (signatureType == SIGNATURE_TYPE_MBR && AllZero(p + 24, 12)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "0x%08X", Rd<uint32_t>(p + 20));
          return partition + "MBR," + buf + tail;
        }
        // Other signature types print as a number with 0 for the signature, which is true only
        // when all 16 bytes are zero.
        if (signatureType != SIGNATURE_TYPE_MBR && signatureType != SIGNATURE_TYPE_GUID && AllZero(p + 20, 16))
          return partition + std::to_string(signatureType) + ",0" + tail;
        return {};
      }
      if (sub == MEDIA_CDROM_DP && exactly(20))
        return "CDROM(" + Hex(Rd<uint32_t>(p)) + "," + Hex(Rd<uint64_t>(p + 4)) + "," + Hex(Rd<uint64_t>(p + 12)) + ")";
      if (sub == MEDIA_VENDOR_DP) return "VenMedia(" + Guid(p) + (pl > 16 ? "," + Bytes(p + 16, pl - 16) : "") + ")";
      if (sub == MEDIA_FILEPATH_DP) {
        // A name starting with '\' without a separator in it prints as it stands; any other in
        // File(...), which runs to its closing parenthesis.
        std::string name;
        // The count leaves out the terminator: a payload of 10 bytes holds 4 characters. Under 4
        // bytes the name is empty, and name[0] below needs at least one character.
        if (pl < 4 || !Ucs2Text(p, pl / 2 - 1, &name) || !FitsRawArgument(name)) return {};
        // A '/' or ',' in a bare name would read as the start of another node or instance.
        if (name[0] == '\\' && name.find_first_of("/,") == std::string::npos) return name;
        return "File(" + name + ")";
      }
      if (sub == MEDIA_PROTOCOL_DP && exactly(16)) return "Media(" + Guid(p) + ")";
      if (sub == MEDIA_PIWG_FW_FILE_DP && exactly(16)) return "FvFile(" + Guid(p) + ")";
      if (sub == MEDIA_PIWG_FW_VOL_DP && exactly(16)) return "Fv(" + Guid(p) + ")";
      // The first four bytes have no place in the text, so they must be zero.
      if (sub == MEDIA_RELATIVE_OFFSET_RANGE_DP && exactly(20) && Rd<uint32_t>(p) == 0 &&
          Rd<uint64_t>(p + 12) >= Rd<uint64_t>(p + 4))
        return "Offset(" + Hex(Rd<uint64_t>(p + 4)) + "," + Hex(Rd<uint64_t>(p + 12)) + ")";
      return {};
    case BBS_DEVICE_PATH:
      // Four fixed bytes and the description's NUL make 5, the least this form needs; the
      // description is the pl - 5 bytes between them.
      if (sub == BBS_BBS_DP && pl >= 5 && p[pl - 1] == 0) {
        const std::string description(reinterpret_cast<const char *>(p + 4), pl - 5);
        for (unsigned char c : description)
          if (c == 0 || c >= 0x80) return {};
        if (!FitsRawArgument(description)) return {};
        static const char *const kTypes[] = {"Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};
        const uint16_t deviceType = Rd<uint16_t>(p);
        // Types 1 to 6 index the table from 0, so 2 gives HD; the rest print as numbers, 0x80 as
        // 0x80.
        const std::string typeText = deviceType >= 1 && deviceType <= 6 ? kTypes[deviceType - 1] : Hex(deviceType);
        return "BBS(" + typeText + "," + description + "," + Hex(Rd<uint16_t>(p + 2)) + ")";
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

// Walks the nodes by their own lengths and checks each one before reading its payload. *text is
// written only on success, so the caller keeps its old value on failure; problem may be null.
bool DpTextOf(const uint8_t *bytes, size_t size, std::string *text, DpTextProblem *problem) {
  std::string out;
  size_t off = 0;
  // Captures off by reference, so the reported offset is that of the node being looked at when the
  // check fails.
  auto fail = [&](std::string what) {
    if (problem != nullptr) *problem = DpTextProblem{off, std::move(what)};
    return false;
  };
  for (;;) {
    // off grows only by lengths already checked against the rest, so it never passes size and the
    // subtraction cannot wrap.
    if (size - off < 4)
      return fail(off == size ? "the path ends without an End Entire node" : "a node header runs past the path's end");
    const uint8_t type = bytes[off], sub = bytes[off + 1];
    const size_t len = static_cast<size_t>(bytes[off + 2] | bytes[off + 3] << 8);
    // Without this check a length of 0 would loop forever and one of 1 to 3 would make the payload
    // size wrap.
    if (len < 4) return fail("node length " + std::to_string(len) + ", shorter than a node header");
    if (len > size - off) return fail("node of " + std::to_string(len) + " bytes runs past the path's end");
    const uint8_t *p = bytes + off + 4;
    const size_t pl = len - 4;
    // The walk stops here, and bytes after this node are not looked at.
    if (type == END_DEVICE_PATH_TYPE && sub == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    if (type == END_DEVICE_PATH_TYPE && sub == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
      out += ",";
    } else {
      if (std::string why = NodeProblem(type, sub, p, pl); !why.empty()) return fail(why);
      // No slash at the start or after the comma between instances: Pci(0x1,0x0),Pci(0x2,0x0).
      if (!out.empty() && out.back() != ',') out += "/";
      std::string node = Keyword(type, sub, p, pl);
      out += node.empty() ? Generic(type, sub, p, pl) : node;
    }
    off += len;
  }
  *text = std::move(out);
  return true;
}

// The size measured by DpSize bounds the walk in DpTextOf. A path holding only its End Entire node
// has empty text and is shown as End, to tell it from no output.
std::string DpText(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  if (dp == nullptr) return "NULL";
  const size_t total = DpSize(dp);
  if (total == 0) return "<malformed device path>";
  std::string text;
  DpTextProblem problem;
  if (!DpTextOf(reinterpret_cast<const uint8_t *>(dp), total, &text, &problem))
    return "<malformed device path: " + problem.what + " at offset " + std::to_string(problem.offset) + ">";
  return text.empty() ? std::string("End") : text;
}

}  // namespace emu
