// The storage and firmware volume device models of the machine, in one include:
//
//   AddFirmwareVolume(m, FvDescription)       a firmware volume built from files (FV2 protocol,
//   AddFirmwareVolumeImage(m, bytes)          real FFS bytes at a fixed address), or from bytes
//   AddDisk(m, DiskConfig)                    a disk from a raw image: block I/O, disk info
//   AddLoadFileDevice(m, LoadFileConfig)      a load file / load file 2 device
//   InstallStorageDrivers(m)                  the disk I/O, partition and FAT drivers (AddDisk
//                                             installs them unless told not to)
//
// The drivers start when firmware (or a test) calls ConnectController on the disk handle.
#pragma once
#include "emulator/storage/block_device.h"
#include "emulator/storage/firmware_volume.h"
#include "emulator/storage/fv_image.h"
#include "emulator/storage/load_file_device.h"
#include "emulator/storage/storage_drivers.h"
