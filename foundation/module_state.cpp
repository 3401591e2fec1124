#include "foundation/module_state.h"

#include <stdint.h>

#if defined(FIRMWARE_IMAGE)
void ModuleStateReset(void) {}
#else
// The linker provides the bounds of a section whose name is a C identifier. One anchor keeps the
// section present even in a driver that has no other state yet.
extern "C" uint8_t __start_module_state[] __attribute__((visibility("hidden")));
extern "C" uint8_t __stop_module_state[] __attribute__((visibility("hidden")));
namespace {
MODULE_STATE uint64_t gModuleStateAnchor;
}

// Written as a plain loop outside the address sanitizer's view: the section may hold its padding
// between variables.
__attribute__((no_sanitize("address"))) void ModuleStateReset(void) {
  gModuleStateAnchor = 0;
  for (volatile uint8_t *p = __start_module_state; p < __stop_module_state; p++) *p = 0;
}
#endif
