/*
 * Turns the text form of a UEFI device path, such as PciRoot(0)/Pci(0x1F,2), into its binary
 * nodes. ParseDevicePathText walks the text and calls ReadNode for one node at a time; ReadNode
 * finds the name in the Forms table, cuts out the arguments and lets the form's builder encode
 * them. Arguments carry their position in the whole text, so a helper deep in a builder can point
 * at the wrong character. Errors travel as a thrown Refusal, which ParseDevicePathText turns into
 * its false result. The caller's path is written only once the whole text has been accepted.
 */
#include "emulator/description/device_path_parser.h"

#include <cctype>
#include <cstring>
#include <functional>

#include "emulator/description/json_reader.h"

namespace emu::desc {

namespace {

// Thrown by Refuse and caught in ParseDevicePathText, so it does not leave this code. The position
// is an offset into the whole path text.
struct Refusal {
  size_t position;
  std::string reason;
};

// Marked noreturn so that callers can go on as if the check had passed, with no dummy return.
[[noreturn]] void Refuse(size_t position, std::string reason) { throw Refusal{position, std::move(reason)}; }

// One argument of a node: its text and where it starts in the whole path text.
struct Arg {
  std::string text;
  // Helpers add an index within `text` to this, so a part cut out of an argument needs its own
  // start here.
  size_t pos;
};

// Appends the low `bytes` bytes, lowest first: 0x0A03 in two bytes becomes 03 0A. Higher bytes are
// dropped silently, so callers bound the value first, mostly through the limit they give Number.
void PutLe(DevicePath &out, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

// Copies the GUID as it lies in memory, which on a little-endian host is the byte order device
// path nodes use.
void PutGuid(DevicePath &out, const EFI_GUID &g) {
  const auto *p = reinterpret_cast<const uint8_t *>(&g);
  out.insert(out.end(), p, p + sizeof g);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads decimal or 0x-hexadecimal text and refuses anything above `max`, which callers set to the
// width of the field they fill. A leading zero does not mean octal: "010" is 10.
uint64_t Number(const Arg &a, uint64_t max) {
  const std::string &s = a.text;
  // Needs a digit after the prefix. A bare "0x" is taken as decimal and refused at its 'x'.
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  size_t start = hex ? 2 : 0;
  if (s.size() == start) Refuse(a.pos, "expected a number, found \"" + s + "\"");
  uint64_t v = 0, base = hex ? 16 : 10;
  for (size_t i = start; i < s.size(); i++) {
    int d = HexDigit(s[i]);
    // HexDigit also accepts a to f, so the comparison with the base is what refuses them in a
    // decimal number.
    if (d < 0 || (uint64_t)d >= base)
      Refuse(a.pos + i, "expected a decimal or 0x-hexadecimal number, found \"" + s + "\"");
    // Tests before multiplying, since the product itself could wrap. For 18446744073709551616 the
    // last step has v = 1844674407370955161 and d = 6; the limit is (UINT64_MAX - 6) / 10 =
    // 1844674407370955160, so it is refused, while a last digit of 5 still fits.
    if (v > (UINT64_MAX - (uint64_t)d) / base) Refuse(a.pos, "number \"" + s + "\" does not fit in 64 bits");
    v = v * base + (uint64_t)d;
  }
  if (v > max) Refuse(a.pos, "value " + s + " is above the largest allowed here, " + std::to_string(max));
  return v;
}

// Two digits make one byte, in the order written: "0A1f" gives 0A 1F. Separators and a 0x prefix
// are refused.
std::vector<uint8_t> HexBytes(const Arg &a) {
  const std::string &s = a.text;
  if (s.size() % 2 != 0) Refuse(a.pos, "odd number of hexadecimal digits");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = HexDigit(s[i]), l = HexDigit(s[i + 1]);
    if (h < 0) Refuse(a.pos + i, "not a hexadecimal digit");
    if (l < 0) Refuse(a.pos + i + 1, "not a hexadecimal digit");
    out.push_back((uint8_t)(h << 4 | l));
  }
  return out;
}

EFI_GUID Guid(const Arg &a) {
  EFI_GUID g;
  if (!ParseGuidText(a.text, &g)) Refuse(a.pos, "expected a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx), found \"" + a.text + "\"");
  return g;
}

// "a.b.c.d" or "a.b.c.d:port".
void Ipv4(const Arg &a, uint8_t address[4], uint16_t *port) {
  std::string s = a.text;
  size_t colon = s.find(':');
  if (colon != std::string::npos) {
    // A null `port` marks an address that takes none, such as a gateway or a mask. When the text
    // has no colon, *port keeps the caller's value.
    if (port == nullptr) Refuse(a.pos + colon, "no port belongs here");
    *port = (uint16_t)Number(Arg{s.substr(colon + 1), a.pos + colon + 1}, 0xFFFF);
    s = s.substr(0, colon);
  }
  size_t at = 0;
  for (int i = 0; i < 4; i++) {
    // The fourth part runs to the end of the text instead of to a dot, so in "1.2.3.4.5" it is
    // "4.5" and the digit check below refuses it.
    size_t dot = i < 3 ? s.find('.', at) : s.size();
    if (dot == std::string::npos) Refuse(a.pos + s.size(), "expected an IPv4 address a.b.c.d");
    std::string part = s.substr(at, dot - at);
    // Number would also take 0x forms, so the digits are checked here first.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
      Refuse(a.pos + at, "expected a decimal address byte");
    address[i] = (uint8_t)Number(Arg{part, a.pos + at}, 255);
    at = dot + 1;
  }
}

// The result ends up in a NUL-terminated field, where a NUL inside the path would cut it short;
// hence the refusal.
std::u16string Ucs2(const Arg &a) {
  std::u16string out;
  size_t at = 0;
  std::string why;
  if (!Utf8ToUcs2(a.text, &out, &at, &why)) Refuse(a.pos + at, why == "outside UCS-2" ? "character outside UCS-2" : why);
  for (size_t i = 0; i < out.size(); i++)
    if (out[i] == 0) Refuse(a.pos + i, "a file path cannot hold a NUL character");
  return out;
}

DevicePath Node(uint8_t type, uint8_t subType, const DevicePath &payload, size_t at) {
  // The 4 bytes are the node header, which counts in the node's 16-bit length, so a payload may
  // have up to 65531 bytes. `at` serves only as the position for this error.
  if (payload.size() + 4 > 0xFFFF) Refuse(at, "node longer than 65535 bytes");
  return DpNode(type, subType, payload.data(), payload.size());
}

// The path is stored as UCS-2 with a closing NUL: "\E" becomes 5C 00 45 00 00 00.
DevicePath FileNode(const Arg &a) {
  std::u16string path = Ucs2(a);
  if (path.empty()) Refuse(a.pos, "empty file path");
  DevicePath p;
  for (char16_t c : path) PutLe(p, c, 2);
  PutLe(p, 0, 2);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, p, a.pos);
}

// The GUID comes first, then the optional second argument as raw bytes. Without it the node holds
// the GUID alone.
DevicePath Vendor(uint8_t type, uint8_t subType, const std::vector<Arg> &args) {
  DevicePath p;
  PutGuid(p, Guid(args[0]));
  if (args.size() > 1) {
    auto data = HexBytes(args[1]);
    p.insert(p.end(), data.begin(), data.end());
  }
  return Node(type, subType, p, args[0].pos);
}

// Accepts PNP and four hexadecimal digits, or the finished 32-bit value as a number. PNP0A03
// collects id = 0x0A03, which EISA_PNP_ID packs into 0x0A0341D0. The prefix must be upper case,
// and IDs of other vendors have to be given as numbers.
uint32_t AcpiHid(const Arg &a) {
  const std::string &s = a.text;
  if (s.size() == 7 && s.compare(0, 3, "PNP") == 0) {
    uint32_t id = 0;
    for (size_t i = 3; i < 7; i++) {
      int d = HexDigit(s[i]);
      if (d < 0) Refuse(a.pos + i, "expected PNP and four hexadecimal digits");
      id = id << 4 | (uint32_t)d;
    }
    return EISA_PNP_ID(id);
  }
  return (uint32_t)Number(a, 0xFFFFFFFF);
}

// The payload is a fixed 8 bytes, so the length check in Node is not needed here.
DevicePath Acpi(uint32_t hid, uint32_t uid) {
  DevicePath p;
  PutLe(p, hid, 4);
  PutLe(p, uid, 4);
  return DpNode(ACPI_DEVICE_PATH, ACPI_DP, p.data(), p.size());
}

// Builds a node from its bare subtype and payload bytes, with no check that the payload suits the
// subtype. A null `data` gives a node of only a header.
DevicePath Generic(uint64_t type, const Arg &subType, const Arg *data, size_t at) {
  DevicePath p;
  if (data != nullptr) p = HexBytes(*data);
  return Node((uint8_t)type, (uint8_t)Number(subType, 0xFF), p, at);
}

// The text of a raw-text node split at its commas, each part with its position.
std::vector<Arg> SplitArgs(const Arg &a) {
  std::vector<Arg> parts;
  size_t at = 0;
  for (;;) {
    size_t comma = a.text.find(',', at);
    size_t end = comma == std::string::npos ? a.text.size() : comma;
    // Empty parts are kept and blanks are not trimmed: "a,,b" gives three parts, the middle one
    // empty. Callers must judge them.
    parts.push_back(Arg{a.text.substr(at, end - at), a.pos + at});
    if (comma == std::string::npos) return parts;
    at = comma + 1;
  }
}

// UsbWwid(vendor,product,interface,"serial"): the serial number as UCS-2 without a NUL, quoted
// or not (it runs to the closing parenthesis and may hold commas).
DevicePath UsbWwid(const Arg &a, size_t at) {
  std::vector<Arg> parts;
  size_t from = 0;
  // Only the first three commas separate arguments; whatever follows belongs to the serial number,
  // further commas included.
  for (int i = 0; i < 3; i++) {
    size_t comma = a.text.find(',', from);
    if (comma == std::string::npos) Refuse(a.pos + a.text.size(), "UsbWwid takes 4 arguments (vendor, product, interface, serial)");
    parts.push_back(Arg{a.text.substr(from, comma - from), a.pos + from});
    from = comma + 1;
  }
  Arg serial{a.text.substr(from), a.pos + from};
  // The size test keeps a single quote character from counting as both the opening and the closing
  // one. The position moves past the opening quote so that errors still point at the right
  // character.
  if (serial.text.size() >= 2 && serial.text.front() == '"' && serial.text.back() == '"')
    serial = Arg{serial.text.substr(1, serial.text.size() - 2), serial.pos + 1};
  DevicePath p;
  // The node stores the interface first, unlike the text. UsbWwid(0x1234,0x5678,1,"A") gives 01 00
  // 34 12 78 56 41 00.
  PutLe(p, Number(parts[2], 0xFFFF), 2);
  PutLe(p, Number(parts[0], 0xFFFF), 2);
  PutLe(p, Number(parts[1], 0xFFFF), 2);
  std::u16string text;
  size_t bad = 0;
  std::string why;
  if (!Utf8ToUcs2(serial.text, &text, &bad, &why)) Refuse(serial.pos + bad, why);
  for (char16_t c : text) {
    if (c == 0) Refuse(serial.pos, "a serial number cannot hold a NUL character");
    PutLe(p, c, 2);
  }
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, p, at);
}

// BBS(type,description[,flags]): type Floppy, HD, CDROM, PCMCIA, USB, Network or a number; the
// description is ASCII (it may be empty) and the node keeps it with a NUL.
DevicePath Bbs(const Arg &a, size_t at) {
  std::vector<Arg> parts = SplitArgs(a);
  if (parts.size() < 2) Refuse(a.pos + a.text.size(), "BBS takes 2 or 3 arguments (type, description, flags)");
  Arg flags{"0", a.pos};
  // With three or more parts the last one is taken as the flags, so a description with a comma
  // needs explicit flags: HD,a,b,0 has the description "a,b", while in HD,a,b the "b" is read as
  // flags and refused.
  if (parts.size() > 2) {
    flags = parts.back();
    parts.pop_back();
  }
  // A description with commas in it: everything between the type and the flags.
  std::string description;
  for (size_t i = 1; i < parts.size(); i++) description += (i > 1 ? "," : "") + parts[i].text;
  static const char *const kTypes[] = {"Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};
  uint64_t type = 0;
  // A name stands for its place in the list counted from 1, so HD is 2. Zero is left to mean that
  // no name matched, and the text is then read as a number.
  for (size_t i = 0; i < 6; i++)
    if (parts[0].text == kTypes[i]) type = i + 1;
  if (type == 0) type = Number(parts[0], 0xFFFF);
  // The rejoined description equals the source text from parts[1] on, so the index gives the exact
  // position.
  for (size_t i = 0; i < description.size(); i++)
    if (description[i] == 0 || (unsigned char)description[i] >= 0x80) Refuse(parts[1].pos + i, "a BBS description is ASCII");
  DevicePath p;
  PutLe(p, type, 2);
  PutLe(p, Number(flags, 0xFFFF), 2);
  p.insert(p.end(), description.begin(), description.end());
  p.push_back(0);
  return Node(BBS_DEVICE_PATH, BBS_BBS_DP, p, at);
}

// Uart(baud,data,parity,stop): each DEFAULT or a value; parity D, N, E, O, M or S; stop bits D,
// 1, 1.5 or 2.
DevicePath Uart(const std::vector<Arg> &a, size_t at) {
  // DEFAULT is stored as 0, so writing 0 gives the same node.
  auto valueOrDefault = [](const Arg &arg, uint64_t max) { return arg.text == "DEFAULT" ? 0 : Number(arg, max); };
  // The index of the matching name is the stored value, so the order of the lists passed in is
  // part of the encoding: parity "N" gives 1 and stop bits "1.5" give 2.
  auto choice = [](const Arg &arg, const std::vector<std::string> &names, const char *what) {
    for (size_t i = 0; i < names.size(); i++)
      if (arg.text == names[i]) return static_cast<uint8_t>(i);
    std::string list;
    for (const std::string &n : names) list += (list.empty() ? "" : ", ") + n;
    Refuse(arg.pos, std::string(what) + " is one of " + list + ", not \"" + arg.text + "\"");
    return uint8_t{0};
  };
  DevicePath p;
  // The reserved field that precedes the baud rate.
  PutLe(p, 0, 4);
  PutLe(p, valueOrDefault(a[0], UINT64_MAX), 8);
  p.push_back(static_cast<uint8_t>(valueOrDefault(a[1], 0xFF)));
  p.push_back(choice(a[2], {"D", "N", "E", "O", "M", "S"}, "a UART parity"));
  p.push_back(choice(a[3], {"D", "1", "1.5", "2"}, "a UART stop bit count"));
  return Node(MESSAGING_DEVICE_PATH, MSG_UART_DP, p, at);
}

// The vendor messaging node of a terminal type.
DevicePath Terminal(const EFI_GUID &type, size_t at) {
  DevicePath p;
  PutGuid(p, type);
  return Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, p, at);
}

using Builder = std::function<DevicePath(const std::vector<Arg> &, size_t at)>;

// One node name and how to read it. ReadNode checks the number of arguments against minArgs and
// maxArgs before it calls `build`, so a builder may index the first minArgs arguments unchecked
// and must test the size for later ones.
struct Form {
  const char *name;
  size_t minArgs, maxArgs;
  Builder build;
  bool rawText = false;  // one argument: all text up to the closing ')' (File, Uri)
};

// The table of node names, matched with case. It is built once and never changed, so ReadNode may
// hold a pointer to an entry. Builders write fields in the order of the binary node, which often
// differs from the order of the arguments.
const std::vector<Form> &Forms() {
  static const std::vector<Form> forms = {
      {"PciRoot", 1, 1, [](const auto &a, size_t) { return Acpi(EISA_PNP_ID(0x0A03), (uint32_t)Number(a[0], 0xFFFFFFFF)); }},
      {"PcieRoot", 1, 1, [](const auto &a, size_t) { return Acpi(EISA_PNP_ID(0x0A08), (uint32_t)Number(a[0], 0xFFFFFFFF)); }},
      {"Acpi", 2, 2, [](const auto &a, size_t) { return Acpi(AcpiHid(a[0]), (uint32_t)Number(a[1], 0xFFFFFFFF)); }},
      {"Serial", 1, 1, [](const auto &a, size_t) { return Acpi(EISA_PNP_ID(0x0501), (uint32_t)Number(a[0], 0xFFFFFFFF)); }},
      {"Keyboard", 1, 1, [](const auto &a, size_t) { return Acpi(EISA_PNP_ID(0x0301), (uint32_t)Number(a[0], 0xFFFFFFFF)); }},
      {"Floppy", 1, 1, [](const auto &a, size_t) { return Acpi(EISA_PNP_ID(0x0604), (uint32_t)Number(a[0], 0xFFFFFFFF)); }},
      {"ParallelPort", 1, 1, [](const auto &a, size_t) { return Acpi(EISA_PNP_ID(0x0401), (uint32_t)Number(a[0], 0xFFFFFFFF)); }},
      {"AcpiAdr", 1, 16,
       [](const auto &a, size_t at) {
         DevicePath p;
         // The node is a plain array of 4-byte values, one per argument.
         for (const auto &adr : a) PutLe(p, Number(adr, 0xFFFFFFFF), 4);
         return Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, p, at);
       }},
      {"Pci", 2, 2,
       [](const auto &a, size_t at) {
         DevicePath p;
         // The text gives the device before the function, but the node stores the function first:
         // Pci(0x1F,2) becomes 02 1F. Reading the device first also reports its error first.
         uint8_t device = (uint8_t)Number(a[0], 0x1F);
         p.push_back((uint8_t)Number(a[1], 7));
         p.push_back(device);
         return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, p, at);
       }},
      {"Ctrl", 1, 1,
       [](const auto &a, size_t at) {
         DevicePath p;
         PutLe(p, Number(a[0], 0xFFFFFFFF), 4);
         return Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, p, at);
       }},
      {"MemoryMapped", 3, 3,
       [](const auto &a, size_t at) {
         DevicePath p;
         PutLe(p, Number(a[0], 0xFFFFFFFF), 4);
         uint64_t start = Number(a[1], UINT64_MAX), end = Number(a[2], UINT64_MAX);
         // Equal addresses are accepted; only an end below the start is refused.
         if (end < start) Refuse(a[2].pos, "the end address lies below the start");
         PutLe(p, start, 8);
         PutLe(p, end, 8);
         return Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, p, at);
       }},
      {"VenHw", 1, 2, [](const auto &a, size_t) { return Vendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, a); }},
      {"Scsi", 2, 2,
       [](const auto &a, size_t at) {
         DevicePath p;
         PutLe(p, Number(a[0], 0xFFFF), 2);
         PutLe(p, Number(a[1], 0xFFFF), 2);
         return Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, p, at);
       }},
      {"USB", 2, 2,
       [](const auto &a, size_t at) {
         DevicePath p;
         p.push_back((uint8_t)Number(a[0], 0xFF));
         p.push_back((uint8_t)Number(a[1], 0xFF));
         return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, p, at);
       }},
      {"UsbClass", 5, 5,
       [](const auto &a, size_t at) {
         DevicePath p;
         PutLe(p, Number(a[0], 0xFFFF), 2);
         PutLe(p, Number(a[1], 0xFFFF), 2);
         for (int i = 2; i < 5; i++) p.push_back((uint8_t)Number(a[i], 0xFF));
         return Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, p, at);
       }},
      {"Sata", 3, 3,
       [](const auto &a, size_t at) {
         DevicePath p;
         for (int i = 0; i < 3; i++) PutLe(p, Number(a[i], 0xFFFF), 2);
         return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, p, at);
       }},
      {"NVMe", 2, 2,
       [](const auto &a, size_t at) {
         DevicePath p;
         PutLe(p, Number(a[0], 0xFFFFFFFF), 4);
         // The EUI-64 is written from its last byte to its first, as firmware prints it.
         const std::string &s = a[1].text;
         // Eight bytes of two digits and seven dashes make 23 characters. With the length fixed,
         // the loop can index without further bounds checks.
         if (s.size() != 23) Refuse(a[1].pos, "expected an EUI-64 as xx-xx-xx-xx-xx-xx-xx-xx");
         uint8_t eui[8];
         for (int i = 0; i < 8; i++) {
           // Byte i starts at character 3 * i. For i = 1 that is 3, and the byte goes to eui[6],
           // so 00-11-22-33-44-55-66-77 is stored as 77 66 55 44 33 22 11 00. No dash is looked
           // for after the last byte.
           size_t o = (size_t)i * 3;
           if (i < 7 && s[o + 2] != '-') Refuse(a[1].pos + o + 2, "expected '-' between the EUI-64 bytes");
           int h = HexDigit(s[o]), l = HexDigit(s[o + 1]);
           if (h < 0 || l < 0) Refuse(a[1].pos + o + (h < 0 ? 0 : 1), "not a hexadecimal digit");
           eui[7 - i] = (uint8_t)(h << 4 | l);
         }
         p.insert(p.end(), eui, eui + 8);
         return Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, p, at);
       }},
      {"MAC", 2, 2,
       [](const auto &a, size_t at) {
         auto mac = HexBytes(a[0]);
         if (mac.empty() || mac.size() > 32) Refuse(a[0].pos, "a MAC address has 1 to 32 bytes");
         // The address field always has 32 bytes, so shorter addresses are padded with zeros
         // before the interface type follows as byte 33.
         mac.resize(32, 0);
         mac.push_back((uint8_t)Number(a[1], 0xFF));
         return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac, at);
       }},
      {"IPv4", 1, 6,
       [](const auto &a, size_t at) {
         // The table can express only a range of 1 to 6 arguments, so 2, 3 and 5 are refused here.
         if (a.size() != 1 && a.size() != 4 && a.size() != 6)
           Refuse(a.back().pos, "IPv4 takes 1, 4 or 6 arguments (remote, protocol, Static|DHCP, local, gateway, mask)");
         uint8_t local[4] = {}, remote[4] = {}, gateway[4] = {}, mask[4] = {};
         uint16_t localPort = 0, remotePort = 0, protocol = 0;
         uint8_t isStatic = 0;
         Ipv4(a[0], remote, &remotePort);
         if (a.size() >= 4) {
           // TCP and UDP are the IP protocol numbers 6 and 17; other protocols are given as
           // numbers.
           protocol = a[1].text == "TCP" ? 6 : a[1].text == "UDP" ? 17 : (uint16_t)Number(a[1], 0xFFFF);
           if (a[2].text == "Static") isStatic = 1;
           else if (a[2].text != "DHCP") Refuse(a[2].pos, "expected Static or DHCP");
           Ipv4(a[3], local, &localPort);
         }
         if (a.size() == 6) {
           Ipv4(a[4], gateway, nullptr);
           Ipv4(a[5], mask, nullptr);
         }
         // The local address precedes the remote one in the node, although the text starts with
         // the remote one. With a single argument the other fields stay zero, which also means
         // DHCP.
         DevicePath p(local, local + 4);
         p.insert(p.end(), remote, remote + 4);
         PutLe(p, localPort, 2);
         PutLe(p, remotePort, 2);
         PutLe(p, protocol, 2);
         p.push_back(isStatic);
         p.insert(p.end(), gateway, gateway + 4);
         p.insert(p.end(), mask, mask + 4);
         return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, p, at);
       }},
      {"Uri", 1, 1,
       [](const auto &a, size_t at) {
         for (size_t i = 0; i < a[0].text.size(); i++)
           if ((unsigned char)a[0].text[i] < 0x20 || (unsigned char)a[0].text[i] >= 0x7F)
             Refuse(a[0].pos + i, "a URI holds printable ASCII only");
         // The text is stored without a closing NUL; the node length marks its end.
         return Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, DevicePath(a[0].text.begin(), a[0].text.end()), at);
       },
       true},
      {"Uart", 4, 4, [](const auto &a, size_t at) { return Uart(a, at); }},
      {"VenPcAnsi", 0, 0, [](const auto &, size_t at) { return Terminal(gEfiPcAnsiGuid, at); }},
      {"VenVt100", 0, 0, [](const auto &, size_t at) { return Terminal(gEfiVT100Guid, at); }},
      {"VenVt100Plus", 0, 0, [](const auto &, size_t at) { return Terminal(gEfiVT100PlusGuid, at); }},
      {"VenUtf8", 0, 0, [](const auto &, size_t at) { return Terminal(gEfiVTUTF8Guid, at); }},
      {"VenMsg", 1, 2, [](const auto &a, size_t) { return Vendor(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, a); }},
      {"UsbWwid", 1, 1, [](const auto &a, size_t at) { return UsbWwid(a[0], at); }, true},
      {"HD", 5, 5,
       [](const auto &a, size_t at) {
         DevicePath p;
         PutLe(p, Number(a[0], 0xFFFFFFFF), 4);
         // Start and size are the last two arguments but come right after the partition number in
         // the node, ahead of the signature.
         PutLe(p, Number(a[3], UINT64_MAX), 8);
         PutLe(p, Number(a[4], UINT64_MAX), 8);
         // Always 16 bytes in the node. An MBR signature fills the first four and the rest stay
         // zero.
         uint8_t signature[16] = {};
         uint8_t mbrType, signatureType;
         if (a[1].text == "GPT") {
           EFI_GUID g = Guid(a[2]);
           std::memcpy(signature, &g, 16);
           mbrType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
           signatureType = SIGNATURE_TYPE_GUID;
         } else if (a[1].text == "MBR") {
           uint32_t s = (uint32_t)Number(a[2], 0xFFFFFFFF);
           std::memcpy(signature, &s, 4);
           mbrType = MBR_TYPE_PCAT;
           signatureType = SIGNATURE_TYPE_MBR;
         } else {
           signatureType = (uint8_t)Number(a[1], 0xFF);
           // This branch stores a zero signature, so the two types that carry a real one must be
           // written by name.
           if (signatureType == SIGNATURE_TYPE_MBR || signatureType == SIGNATURE_TYPE_GUID)
             Refuse(a[1].pos, "write MBR or GPT for signature types 1 and 2");
           // The limit of 0 makes Number itself refuse any larger value.
           if (Number(a[2], 0) != 0) Refuse(a[2].pos, "expected 0");
           mbrType = MBR_TYPE_PCAT;
         }
         p.insert(p.end(), signature, signature + 16);
         p.push_back(mbrType);
         p.push_back(signatureType);
         return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, p, at);
       }},
      {"CDROM", 3, 3,
       [](const auto &a, size_t at) {
         DevicePath p;
         PutLe(p, Number(a[0], 0xFFFFFFFF), 4);
         PutLe(p, Number(a[1], UINT64_MAX), 8);
         PutLe(p, Number(a[2], UINT64_MAX), 8);
         return Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, p, at);
       }},
      {"VenMedia", 1, 2, [](const auto &a, size_t) { return Vendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, a); }},
      {"File", 1, 1, [](const auto &a, size_t) { return FileNode(a[0]); }, true},
      {"Media", 1, 1,
       [](const auto &a, size_t at) {
         DevicePath p;
         PutGuid(p, Guid(a[0]));
         return Node(MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, p, at);
       }},
      {"FvFile", 1, 1,
       [](const auto &a, size_t at) {
         DevicePath p;
         PutGuid(p, Guid(a[0]));
         return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, p, at);
       }},
      {"Fv", 1, 1,
       [](const auto &a, size_t at) {
         DevicePath p;
         PutGuid(p, Guid(a[0]));
         return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, p, at);
       }},
      {"Offset", 2, 2,
       [](const auto &a, size_t at) {
         DevicePath p;
         // The reserved field ahead of the two offsets.
         PutLe(p, 0, 4);
         uint64_t start = Number(a[0], UINT64_MAX), end = Number(a[1], UINT64_MAX);
         if (end < start) Refuse(a[1].pos, "the ending offset lies below the start");
         PutLe(p, start, 8);
         PutLe(p, end, 8);
         return Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, p, at);
       }},
      {"BBS", 1, 1, [](const auto &a, size_t at) { return Bbs(a[0], at); }, true},
      {"HardwarePath", 1, 2, [](const auto &a, size_t at) { return Generic(1, a[0], a.size() > 1 ? &a[1] : nullptr, at); }},
      {"AcpiPath", 1, 2, [](const auto &a, size_t at) { return Generic(2, a[0], a.size() > 1 ? &a[1] : nullptr, at); }},
      {"Msg", 1, 2, [](const auto &a, size_t at) { return Generic(3, a[0], a.size() > 1 ? &a[1] : nullptr, at); }},
      {"MediaPath", 1, 2, [](const auto &a, size_t at) { return Generic(4, a[0], a.size() > 1 ? &a[1] : nullptr, at); }},
      {"BbsPath", 1, 2, [](const auto &a, size_t at) { return Generic(5, a[0], a.size() > 1 ? &a[1] : nullptr, at); }},
      {"Path", 2, 3,
       [](const auto &a, size_t at) {
         uint64_t type = Number(a[0], 0xFF);
         // An end node given as a device node would cut the path short for anyone walking it.
         if (type == 0 || type == END_DEVICE_PATH_TYPE)
           Refuse(a[0].pos, "node type " + a[0].text + " is not a device node (',' ends an instance; the path end is implied)");
         return Generic(type, a[1], a.size() > 2 ? &a[2] : nullptr, at);
       }},
  };
  return forms;
}

// True at a separator and also at or past the end of the text, so callers may pass an index one
// past the last character.
bool EndsNode(const std::string &t, size_t i) { return i >= t.size() || t[i] == '/' || t[i] == ','; }

// Reads one node starting at `pos`; returns the position after it.
size_t ReadNode(const std::string &t, size_t pos, DevicePath &out) {
  // A bare file path stops at the next '/' or ','. A path that contains either has to be written
  // as File(...).
  if (t[pos] == '\\') {
    size_t end = pos;
    while (!EndsNode(t, end)) end++;
    DevicePath n = FileNode(Arg{t.substr(pos, end - pos), pos});
    out.insert(out.end(), n.begin(), n.end());
    return end;
  }
  size_t open = pos;
  while (open < t.size() && (std::isalnum((unsigned char)t[open]) || t[open] == '_' || t[open] == '-')) open++;
  if (open == pos)
    Refuse(pos, std::string("expected a node such as Pci(...) or a file path starting with '\\', found '") + t[pos] + "'");
  std::string name = t.substr(pos, open - pos);
  const Form *form = nullptr;
  for (const Form &f : Forms())
    if (name == f.name) form = &f;
  if (form == nullptr) Refuse(pos, "unknown node type \"" + name + "\"");
  if (open >= t.size() || t[open] != '(') Refuse(open, "expected '(' after " + name);

  std::vector<Arg> args;
  size_t close;
  if (form->rawText) {
    // A ')' closes raw text only when a separator or the end follows it. In File(\a(1).efi) the
    // first ')' is followed by '.', so it stays part of the path.
    close = open + 1;
    while (close < t.size() && !(t[close] == ')' && EndsNode(t, close + 1))) close++;
    if (close >= t.size()) Refuse(t.size(), "missing ')' to close " + name + "(");
    args.push_back(Arg{t.substr(open + 1, close - open - 1), open + 1});
  } else {
    close = t.find(')', open);
    if (close == std::string::npos) Refuse(t.size(), "missing ')' to close " + name + "(");
    size_t at = open + 1;
    // Nothing between the parentheses means no arguments, as VenUtf8() needs, and not one empty
    // argument.
    if (close > at) {
      while (true) {
        size_t comma = t.find(',', at);
        // The search for a comma is not limited to this node, so one found beyond the ')' belongs
        // to later text and is ignored.
        size_t end = comma == std::string::npos || comma > close ? close : comma;
        // Blanks around an argument are allowed.
        size_t b = at, e = end;
        while (b < e && t[b] == ' ') b++;
        while (e > b && t[e - 1] == ' ') e--;
        // Refuses doubled commas as well as one right before the ')'.
        if (b == e) Refuse(b, "empty argument to " + name);
        args.push_back(Arg{t.substr(b, e - b), b});
        if (end == close) break;
        at = end + 1;
      }
    }
  }
  // Has to come before build, because the builders index their arguments without checking.
  if (args.size() < form->minArgs || args.size() > form->maxArgs) {
    std::string count = form->minArgs == form->maxArgs ? std::to_string(form->minArgs)
                                                       : std::to_string(form->minArgs) + " to " + std::to_string(form->maxArgs);
    Refuse(open, name + " takes " + count + " argument" + (form->maxArgs == 1 ? "" : "s") + ", found " +
                     std::to_string(args.size()));
  }
  DevicePath n = form->build(args, pos);
  out.insert(out.end(), n.begin(), n.end());
  if (!EndsNode(t, close + 1)) Refuse(close + 1, "expected '/' or ',' after " + name + "(...)");
  // The position is that of the separator, or the length of the text after the last node.
  return close + 1;
}

}  // namespace

// Returns false with the position and reason in *error, which may be null, and then leaves *out as
// it was. Only a Refusal is caught; other exceptions, such as a failed allocation, pass through to
// the caller.
bool ParseDevicePathText(const std::string &text, DevicePath *out, DevicePathTextError *error) {
  try {
    if (text.empty()) Refuse(0, "empty device path");
    DevicePath path;
    size_t pos = 0;
    while (true) {
      pos = ReadNode(text, pos, path);
      if (pos >= text.size()) break;
      char sep = text[pos];
      // A comma starts another instance of the path and is stored as an end-of-instance node. A
      // '/' leaves nothing in the binary form.
      if (sep == ',') {
        DevicePath end = DpNode(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE);
        path.insert(path.end(), end.begin(), end.end());
      }
      pos++;
      // Refuses trailing and doubled separators. It also ensures that ReadNode starts at a
      // character inside the text, which it reads without a check.
      if (pos >= text.size() || text[pos] == '/' || text[pos] == ',')
        Refuse(pos, std::string("a node must follow '") + sep + "'");
    }
    // The text has no sign for the end of the path, so the closing node is added here.
    DevicePath end = DpEnd();
    path.insert(path.end(), end.begin(), end.end());
    *out = std::move(path);
    return true;
  } catch (const Refusal &r) {
    if (error != nullptr) *error = DevicePathTextError{r.position, r.reason};
    return false;
  }
}

}  // namespace emu::desc
