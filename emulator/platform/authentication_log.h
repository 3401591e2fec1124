// The record of every authentication the DXE core asked of the security architectural
// protocols: each image load with its file buffer and each connect-policy query, with the
// image's device path, what kind of device the machine's models put behind that path, the
// answer, and whether the image was held back until End of DXE (deferred) and authenticated
// again after it (released). Built from the core's trace, with End of DXE watched as a member of
// its event group; for reports (bootsim) and scenario tests.
//
// The origin class a security driver gives an image is its own decision and not visible from
// outside; `device` is the emulator's view of the path, which a reader compares with it.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

class Machine;

struct AuthenticationRecord {
  std::string path;         // the device path in text form, or "NULL"
  bool withBuffer = false;  // false: the connect-policy query of ConnectController
  bool bootPolicy = false;
  std::string device;       // "firmware volume", "option ROM", "embedded option ROM", "PCI device",
                            // "removable media", "fixed media", "network", "load file", "unknown device"
  std::string answer;       // the status name
  bool afterEndOfDxe = false;
  bool deferred = false;    // refused with EFI_ACCESS_DENIED before End of DXE
  bool released = false;    // deferred, and authenticated again with a buffer after End of DXE
};

class AuthenticationLog {
 public:
  explicit AuthenticationLog(Machine &m);
  // The records in the order the core asked (needs the machine's trace on). The device kind is
  // judged from the devices present when this is called.
  std::vector<AuthenticationRecord> Records() const;
  bool EndOfDxeSeen() const { return endOfDxeAt_ != 0; }

  static VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID *Context);

 private:
  Machine &m_;
  EFI_EVENT event_ = nullptr;
  size_t endOfDxeAt_ = 0;  // trace length + 1 when End of DXE was signalled
};

// Arms the log on a machine (before it runs); the machine owns it. A description arms it with
// "platform": {"authentication_log": {}}.
AuthenticationLog *AddAuthenticationLog(Machine &m);
// The log armed last on the machine, or nullptr when it has none.
AuthenticationLog *FindAuthenticationLog(Machine &m);

// One line per record: "<answer> <device> <path>[ deferred][ released][ connect]".
std::string AuthenticationReportText(const std::vector<AuthenticationRecord> &records);

}  // namespace emu
