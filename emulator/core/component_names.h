// Component Name 2 and Component Name (UEFI 2.10, 11.5, 11.6) of the device models' drivers.
// Every driver installed with Machine::InstallDriver carries them on its image handle, as the
// machine's settings say: GetDriverName gives the driver's name, and GetControllerName answers
// only for a controller the driver manages (it holds an open of it by driver) or, with a child,
// only for a child it made from that controller (it holds an open by child controller for it),
// and only in the languages the protocol lists; the model says what the name is.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "uefi/uefi.h"
#include "uefi/protocol/component_name.h"

namespace emu {

class Machine;

// The name of Controller (Child NULL) or of Child, or none.
using ControllerNamer = std::function<std::optional<std::u16string>(EFI_HANDLE controller, EFI_HANDLE child)>;

// Which protocols the drivers carry and their languages (a machine-wide setting).
struct ComponentNameSettings {
  bool name2 = true;
  bool name = true;
  std::string name2Languages = "en-US;en";  // RFC 4646 tags separated by ";"
  std::string nameLanguages = "eng";        // ISO 639-2 codes, three letters each, back to back
};
ComponentNameSettings &ComponentNamePolicy(Machine &m);

struct ComponentNames {
  struct Interface {
    EFI_COMPONENT_NAME2_PROTOCOL protocol;  // first
    ComponentNames *owner;
    bool iso639;  // the older protocol's three-letter codes
  };
  Interface name2{}, name{};
  Machine *machine = nullptr;
  EFI_HANDLE image = nullptr;  // the driver's image (and binding) handle
  std::u16string driverName;
  std::string name2Languages, nameLanguages;
  ControllerNamer namer;
};

// Installs the protocols the settings ask for on the driver's image handle.
ComponentNames *InstallComponentNames(Machine &m, EFI_HANDLE image, const std::string &driverName,
                                      ControllerNamer namer);

}  // namespace emu
