// Description sections: each model declares, in its own file, the field of a machine description
// that puts it in a machine: where the field sits, how it is read (strictly, with the JSON path in
// every error) and how the model is added. The reader (machine_description.cpp) walks the
// registered sections in their order; it knows no model by name.
//
// Adding a model's section, in the model's .cpp:
//
//   namespace {
//   FooConfig ReadFoo(const desc::Node &n, const desc::MachineDescription &d) {
//     n.OnlyFields({"bar"});
//     ...
//   }
//   void ApplyFoo(const FooConfig &c, Machine &m, const desc::MachineDescription &) { AddFoo(m, c); }
//   const bool kFooSection =
//       desc::RegisterModelSection<FooConfig>("platform.foo", desc::SectionOrder::kPlatform, ReadFoo, ApplyFoo);
//   }  // namespace
//
// and its section in docs/machine.md.
#pragma once
#include <any>
#include <functional>
#include <string>
#include <vector>

#include "emulator/description/json_reader.h"
#include "emulator/description/machine_description.h"

namespace emu {
class Machine;
}

namespace emu::desc {

// When a section is read and applied relative to the others. A section may look at what earlier
// ones read (PCI functions at the root bridges, the device paths other devices claimed); within
// one order, sections go by path.
enum class SectionOrder : int {
  kMachine = 0,      // name, boot mode, variables, PCDs, HOBs
  kBuses = 100,      // PCI root bridges
  kDevices = 200,    // PCI functions
  kFirmware = 300,   // firmware volumes and their layout
  kStorage = 400,    // disks and network boot devices
  kPlatform = 500,   // services of other platform drivers
};

struct Section {
  std::string path;  // a top-level field ("disks"), or a field of an object ("platform.step_hook")
  SectionOrder order = SectionOrder::kPlatform;
  // Reads the field (present in the document) into the description.
  std::function<void(const Node &, MachineDescription &)> read;
  // Adds what was read to a machine; unset for fields the reader itself uses. Exceptions other
  // than DescriptionError come out as a DescriptionError at the section's path.
  std::function<void(const MachineDescription &, Machine &)> apply;
};

// Registers a section (from a model's file at static initialization). Returns true; a path given
// twice aborts, since two models would claim one field.
bool RegisterSection(Section s);
// Every registered section, by order then path.
std::vector<const Section *> Sections();

// Registers a section kept as one value of type T under its path; `read` is any callable
// (node, description) -> T.
template <class T, class Read>
bool RegisterValueSection(const char *path, SectionOrder order, Read read,
                          void (*apply)(const T &, Machine &, const MachineDescription &)) {
  const std::string key = path;
  Section s;
  s.path = key;
  s.order = order;
  s.read = [key, read](const Node &n, MachineDescription &d) { d.values[key] = read(n, d); };
  s.apply = [key, apply](const MachineDescription &d, Machine &m) {
    if (const T *v = d.Value<T>(key)) apply(*v, m, d);
  };
  return RegisterSection(std::move(s));
}

// A section whose value is one record of the model's own type, kept in the description under the
// section's path (MachineDescription::Value). `apply` runs only when the field was given.
template <class T>
bool RegisterModelSection(const char *path, SectionOrder order, T (*read)(const Node &, const MachineDescription &),
                          void (*apply)(const T &, Machine &, const MachineDescription &)) {
  return RegisterValueSection<T>(path, order, read, apply);
}

// The same for a section whose reading also records in the description (the device paths its
// devices claim, the disk images to build).
template <class T>
bool RegisterModelSection(const char *path, SectionOrder order, T (*read)(const Node &, MachineDescription &),
                          void (*apply)(const T &, Machine &, const MachineDescription &)) {
  return RegisterValueSection<T>(path, order, read, apply);
}

}  // namespace emu::desc
