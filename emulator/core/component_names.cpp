/*
 * Answers GetDriverName and GetControllerName for both name protocols with one pair of functions.
 * InstallComponentNames builds a record per driver with two Interface structs that point back to
 * it; a call casts This to its Interface, whose iso639 flag selects the language list and its
 * format. Settings read from the machine description are stored on the machine and copied at
 * installation, so they affect only drivers installed after they are applied. Whether a controller
 * may be named is decided from the open records on its handle.
 */
#include "emulator/core/component_names.h"

#include <cctype>
#include <cstring>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/core/services_internal.h"

namespace emu {
namespace {

bool SameTag(const std::string &a, const char *b, size_t n) {
  if (a.size() != n) return false;
  // tolower is undefined for negative values other than EOF, so both characters pass through
  // unsigned char.
  for (size_t i = 0; i < n; i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Language is one of the protocol's languages.
bool Supported(const ComponentNames::Interface &i, const char *language) {
  const std::string &list = i.iso639 ? i.owner->nameLanguages : i.owner->name2Languages;
  // The cap bounds the read when the caller's string lacks a terminator.
  const size_t n = strnlen(language, 64);
  if (i.iso639) {
    // Steps by whole codes: "engfra" is tried as "eng", then "fra", so "ngf" cannot match across a
    // boundary.
    for (size_t at = 0; at + 3 <= list.size(); at += 3)
      if (SameTag(list.substr(at, 3), language, n)) return true;
    return false;
  }
  size_t at = 0;
  // With "en-US;en" the tags start at 0 and 6; then at becomes 9, past the size of 8, and the loop
  // ends. Tags match whole: "en-GB" does not fall back to "en".
  while (at <= list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    if (SameTag(list.substr(at, end - at), language, n)) return true;
    at = end + 1;
  }
  return false;
}

// The driver holds an open of a protocol of Controller with one of the Attributes bits (for Child
// when given).
bool Holds(Machine &m, EFI_HANDLE image, EFI_HANDLE controller, EFI_HANDLE child, uint32_t attributes) {
  HandleRec *h = m.Handles().Lookup(controller);
  if (h == nullptr) return false;
  for (const auto &p : h->protocols)
    for (const OpenRecord &o : p->opens)
      if (o.agent == image && (o.attributes & attributes) != 0 && (child == nullptr || o.controller == child)) return true;
  return false;
}

// The cast holds only while protocol is the first member of Interface. It serves the older
// protocol too, because that one is installed with the same structure.
const ComponentNames::Interface &Of(EFI_COMPONENT_NAME2_PROTOCOL *This) {
  return *reinterpret_cast<const ComponentNames::Interface *>(This);
}

const char *ProtocolName(const ComponentNames::Interface &i) { return i.iso639 ? "ComponentName" : "ComponentName2"; }

std::string Text(const char *s) { return s == nullptr ? "NULL" : "\"" + std::string(s, strnlen(s, 64)) + "\""; }

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language, CHAR16 **DriverName) {
  const ComponentNames::Interface &i = Of(This);
  ComponentNames &n = *i.owner;
  Call call(TraceKind::kProtocol, (std::string(ProtocolName(i)) + ".GetDriverName").c_str(),
            Args({n.machine->Sym(n.image), Text(Language)}));
  // Must precede Supported, which reads Language. On success the caller gets a pointer into the
  // record's own driverName, not a copy.
  if (Language == nullptr || DriverName == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!Supported(i, Language)) return call.Ret(EFI_UNSUPPORTED);
  *DriverName = reinterpret_cast<CHAR16 *>(n.driverName.data());
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, CHAR8 *Language, CHAR16 **ControllerName) {
  const ComponentNames::Interface &i = Of(This);
  ComponentNames &n = *i.owner;
  Machine &m = *n.machine;
  Call call(TraceKind::kProtocol, (std::string(ProtocolName(i)) + ".GetControllerName").c_str(),
            Args({m.Sym(n.image), m.Sym(ControllerHandle), m.Sym(ChildHandle), Text(Language)}));
  if (ControllerHandle == nullptr || Language == nullptr || ControllerName == nullptr)
    return call.Ret(EFI_INVALID_PARAMETER);
  if (!Supported(i, Language)) return call.Ret(EFI_UNSUPPORTED);
  // Without a child, an open by driver is enough; with one, the open record must also name that
  // child, so a child of another controller is refused.
  const bool ours = ChildHandle == nullptr
                        ? Holds(m, n.image, ControllerHandle, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER)
                        : Holds(m, n.image, ControllerHandle, ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  // Calling an empty std::function would throw and end up as a device error; testing it here
  // reports an unnamed controller as unsupported.
  if (!ours || !n.namer) return call.Ret(EFI_UNSUPPORTED);
  std::optional<std::u16string> name;
  // The namer is supplied by the model and may throw; the exception must not unwind into the EFI
  // caller.
  try {
    name = n.namer(ControllerHandle, ChildHandle);
  } catch (...) {
    return call.Ret(EFI_DEVICE_ERROR);
  }
  if (!name) return call.Ret(EFI_UNSUPPORTED);
  // The text lives as long as the machine, as a driver's own strings do.
  auto *kept = m.Make<std::u16string>();
  *kept = *name;
  *ControllerName = reinterpret_cast<CHAR16 *>(kept->data());
  return call.Ret(EFI_SUCCESS, "\"" + Utf16ToUtf8(*kept) + "\"");
}

// The machine description's "component_names": which protocols the drivers carry, in which languages.
ComponentNameSettings ReadComponentNames(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"protocols", "name2_languages", "name_languages"});
  ComponentNameSettings s;
  if (n.Has("protocols")) {
    const desc::Node p = n.Field("protocols");
    const std::string v = p.String();
    // Both flags start out true, so "name2" and "name" only clear the other one, and omitting the
    // field means "both".
    if (v == "both") s.name2 = s.name = true;
    else if (v == "name2") s.name = false;
    else if (v == "name") s.name2 = false;
    else if (v == "none") s.name2 = s.name = false;
    else p.Fail("\"" + v + "\" is none of both, name2, name, none");
  }
  // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x21) or unsigned
  // (above 0x7E).
  auto ascii = [](const desc::Node &f) {
    const std::string v = f.String();
    for (char c : v)
      if (c < 0x21 || c > 0x7E) f.Fail("languages are printable ASCII without blanks");
    return v;
  };
  if (n.Has("name2_languages")) s.name2Languages = ascii(n.Field("name2_languages"));
  if (n.Has("name_languages")) {
    s.nameLanguages = ascii(n.Field("name_languages"));
    // Both tests are needed: "en;fra" has six characters and passes the length test, yet Supported
    // would cut it into "en;" and "fra".
    if (s.nameLanguages.size() % 3 != 0 || s.nameLanguages.find(';') != std::string::npos)
      n.Field("name_languages").Fail("three-letter codes back to back (\"engfra\")");
  }
  return s;
}
void ApplyComponentNames(const ComponentNameSettings &s, Machine &m, const desc::MachineDescription &) {
  ComponentNamePolicy(m) = s;
}
// The initializer registers the section during static initialization; nothing reads the constant,
// hence maybe_unused.
[[maybe_unused]] const bool kComponentNamesSection = desc::RegisterModelSection<ComponentNameSettings>(
    "component_names", desc::SectionOrder::kMachine, ReadComponentNames, ApplyComponentNames);

}  // namespace

// Returned by reference, so ApplyComponentNames changes the very settings InstallComponentNames
// later reads.
ComponentNameSettings &ComponentNamePolicy(Machine &m) { return m.Ext<ComponentNameSettings>(); }

ComponentNames *InstallComponentNames(Machine &m, EFI_HANDLE image, const std::string &driverName,
                                      ControllerNamer namer) {
  const ComponentNameSettings &settings = ComponentNamePolicy(m);
  auto *n = m.Make<ComponentNames>();
  n->machine = &m;
  n->image = image;
  n->driverName = Utf8ToUtf16(driverName);
  // The strings are filled before the protocol structures take data() pointers into them. Changing
  // them or moving the record afterwards would leave those pointers stale.
  n->name2Languages = settings.name2Languages;
  n->nameLanguages = settings.nameLanguages;
  n->namer = std::move(namer);
  n->name2 = {{GetDriverName, GetControllerName, n->name2Languages.data()}, n, false};
  n->name = {{GetDriverName, GetControllerName, n->nameLanguages.data()}, n, true};
  EFI_HANDLE h = image;
  // With both settings off nothing is installed, but the record is still made and returned.
  if (settings.name2) m.Install(&h, gEfiComponentName2ProtocolGuid, &n->name2.protocol);
  if (settings.name) m.Install(&h, gEfiComponentNameProtocolGuid, &n->name.protocol);
  return n;
}

}  // namespace emu
