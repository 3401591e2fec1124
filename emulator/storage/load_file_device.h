// Load file devices: EFI_LOAD_FILE_PROTOCOL and/or EFI_LOAD_FILE2_PROTOCOL serving files from
// memory on a handle with the machine's device path, as a network boot device or a built-in
// image device does (UEFI 2.10, 13.1 and 13.2).
//
// A request names a file by the remaining device path (what follows the device's own path).
// A NULL buffer or a *BufferSize below the file's size gives EFI_BUFFER_TOO_SMALL with the size
// needed; a file marked as a file system image answers EFI_WARN_FILE_SYSTEM when delivered
// through Load File (a RAM disk image, as HTTP boot hands out); Load File 2 refuses boot-policy
// requests with EFI_UNSUPPORTED.
#pragma once
#include <cstdint>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/protocol/load_file.h"

namespace emu {

class Machine;

struct LoadFileEntry {
  // The remaining device path that names the file, End node included; empty: the device's
  // default file, asked for with a path that is just the End node (a network boot image).
  DevicePath remaining;
  std::vector<uint8_t> data;
  bool fileSystemImage = false;
  // A boot-policy request (BootPolicy TRUE) for the default file is served only by Load File.
};

struct LoadFileConfig {
  DevicePath path;                  // the device's path (empty: none)
  EFI_HANDLE handle = nullptr;      // install on this handle instead of a new one
  bool loadFile = true;             // install EFI_LOAD_FILE_PROTOCOL
  bool loadFile2 = false;           // install EFI_LOAD_FILE2_PROTOCOL
  std::vector<LoadFileEntry> files;
  // What a request for a file that is not there answers (a network device without a server
  // answers EFI_NO_RESPONSE, for instance).
  EFI_STATUS missing = EFI_NOT_FOUND;
};

struct LoadFileDevice {
  struct LoadFileInterface {
    EFI_LOAD_FILE_PROTOCOL protocol;  // first
    LoadFileDevice *owner;
  };
  struct LoadFile2Interface {
    EFI_LOAD_FILE2_PROTOCOL protocol;  // first
    LoadFileDevice *owner;
  };
  LoadFileInterface loadFile{};
  LoadFile2Interface loadFile2{};
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  LoadFileConfig config;
  size_t deliveries = 0;  // files handed out in full
};

LoadFileDevice *AddLoadFileDevice(Machine &m, LoadFileConfig cfg);

}  // namespace emu
