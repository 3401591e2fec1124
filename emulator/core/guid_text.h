// GUIDs in their registry text form, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": the one parser the
// description reader, the variable directory and the tools share.
#pragma once
#include <string>

#include "uefi/uefi.h"

namespace emu {

// Parses the registry form (either case); false for anything else.
bool ParseGuidText(const std::string &text, EFI_GUID *out);

}  // namespace emu
