/*
 * Offers firmware images through the UEFI firmware management protocol and carries out updates on
 * the emulated SPI flash. Each configured image becomes an instance with its own protocol, and the
 * member functions that need an instance find it by the protocol pointer they were called with.
 * GetImageInfo describes the image from its config and the last update attempt; SetImage erases
 * and programs the flash through the controller's registers and records the result for the next
 * GetImageInfo. The instances sit in a per-machine slot, filled by AddFirmwareManagement.
 */
#include "emulator/platform/firmware_management.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/pci/spi_flash.h"
#include "emulator/platform/platform_calls.h"

namespace emu {
namespace {

constexpr uint64_t kStatus = 0x04, kControl = 0x06, kAddress = 0x08, kData = 0x10;
constexpr uint64_t kDone = 0x01, kFailed = 0x06;
constexpr uint32_t kWriteCycle = 2, kErase4KCycle = 3;
// Bounds the status polling, so a cycle that never finishes becomes a failure instead of a hang.
constexpr uint32_t kPollLimit = 64;
constexpr uint64_t kAttributes = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE | IMAGE_ATTRIBUTE_RESET_REQUIRED | IMAGE_ATTRIBUTE_IN_USE;

struct FirmwareManagementSlot {
  std::vector<FirmwareManagementInstance *> instances;
};

// A configured size wins. Otherwise it is the BIOS region's size, where biosLimit is the last byte
// inside the region, hence the + 1; without a flash part it is 0.
uint64_t DescribedSize(Machine &m, const FirmwareManagementInstance &f) {
  if (f.config.size != 0) return f.config.size;
  const SpiFlashModel *flash = FindSpiFlash(m);
  return flash == nullptr ? 0 : flash->config.biosLimit - flash->config.biosBase + 1;
}

// Copies the string with its terminator, two bytes per character, so three characters take 8
// bytes. The copy comes from pool because the caller of the protocol frees it; null when the
// allocation fails.
CHAR16 *PoolString(Machine &m, const std::u16string &s) {
  void *p = nullptr;
  if (EFI_ERROR(m.BootServices()->AllocatePool(EfiBootServicesData, (s.size() + 1) * 2, &p))) return nullptr;
  std::memcpy(p, s.c_str(), (s.size() + 1) * 2);
  return static_cast<CHAR16 *>(p);
}

// One hardware sequencing cycle through the controller's registers; false when it failed or
// never ended.
bool SpiCycle(Machine &m, uint32_t type, uint32_t address, uint32_t bytes) {
  const uint64_t base = kSpiControllerBase;
  // The address goes in first, since the control write below sets the start bit.
  m.Hw().MmioWrite(base + kAddress, 4, address);
  // The byte count is stored less one, above the cycle type and the start bit: a 64-byte write
  // gives (63 << 8) | (2 << 1) | 1 = 0x3F05, and an erase, passed as 1 byte, gives 7.
  m.Hw().MmioWrite(base + kControl, 2, ((bytes - 1) << 8) | (type << 1) | 1);
  for (uint32_t i = 0; i < kPollLimit; i++) {
    const uint64_t status = m.Hw().MmioRead(base + kStatus, 2);
    if ((status & (kDone | kFailed)) == 0) continue;
    // Writing the bits back clears them, so the next cycle's poll does not take this result for
    // its own.
    m.Hw().MmioWrite(base + kStatus, 2, kDone | kFailed);
    // Uses the value read before the clearing; either failure bit makes the cycle fail, even with
    // the done bit set.
    return (status & kFailed) == 0;
  }
  return false;
}

EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *ImageInfoSize,
                               EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo, UINT32 *DescriptorVersion,
                               UINT8 *DescriptorCount, UINTN *DescriptorSize, UINT32 *PackageVersion,
                               CHAR16 **PackageVersionName) {
  Machine &m = *Machine::Current();
  FirmwareManagementInstance *f = FirmwareManagementOf(m, This);
  auto done = [&](EFI_STATUS s) {
    RecordPlatformCall(m, "firmware_management", "GetImageInfo",
                       ImageInfoSize == nullptr ? "NULL" : std::to_string(*ImageInfoSize), StatusName(s));
    return s;
  };
  if (f == nullptr || ImageInfoSize == nullptr) return done(EFI_INVALID_PARAMETER);
  // Comes before the checks on the other pointers, so a caller can ask with size 0 and a null
  // buffer and learn the size to allocate.
  if (*ImageInfoSize < sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR)) {
    // The size is saved before it is overwritten so that the log shows what the caller asked with;
    // done would log the new value.
    const UINTN asked = *ImageInfoSize;
    *ImageInfoSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
    RecordPlatformCall(m, "firmware_management", "GetImageInfo", std::to_string(asked), "EFI_BUFFER_TOO_SMALL");
    return EFI_BUFFER_TOO_SMALL;
  }
  if (ImageInfo == nullptr || DescriptorVersion == nullptr || DescriptorCount == nullptr || DescriptorSize == nullptr ||
      PackageVersion == nullptr || PackageVersionName == nullptr)
    return done(EFI_INVALID_PARAMETER);
  EFI_FIRMWARE_IMAGE_DESCRIPTOR d{};
  d.ImageIndex = f->config.index;
  d.ImageTypeId = f->config.imageType;
  d.ImageId = f->config.index;
  // Both name pointers lead into the instance's own strings, which must not change while a caller
  // may hold the descriptor.
  d.ImageIdName = reinterpret_cast<CHAR16 *>(f->idName.data());
  d.Version = f->config.version;
  d.VersionName = reinterpret_cast<CHAR16 *>(f->versionName.data());
  d.Size = DescribedSize(m, *f);
  d.AttributesSupported = d.AttributesSetting = kAttributes;
  d.LastAttemptVersion = f->lastAttemptVersion;
  d.LastAttemptStatus = f->lastAttemptStatus;
  std::memcpy(ImageInfo, &d, sizeof d);
  *ImageInfoSize = sizeof d;
  *DescriptorVersion = EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION;
  *DescriptorCount = 1;
  *DescriptorSize = sizeof d;
  *PackageVersion = 0xFFFFFFFF;  // no package version
  *PackageVersionName = PoolString(m, u"");
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *, UINT8, VOID *, UINTN *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI CheckImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const VOID *Image, UINTN,
                             UINT32 *ImageUpdatable) {
  FirmwareManagementInstance *f = FirmwareManagementOf(*Machine::Current(), This);
  // The contents of the image are not examined; the answer depends on the arguments alone.
  if (f == nullptr || Image == nullptr || ImageUpdatable == nullptr || ImageIndex != f->config.index)
    return EFI_INVALID_PARAMETER;
  *ImageUpdatable = 1;  // IMAGE_UPDATABLE_VALID
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *, UINT32 *, CHAR16 **, UINT32 *, UINT64 *,
                                 UINT64 *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *, const VOID *, UINTN, const VOID *, UINT32,
                                 const CHAR16 *) {
  return EFI_UNSUPPORTED;
}

// The instance's own update: the image becomes the BIOS region's contents from its base.
EFI_STATUS EFIAPI SetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const VOID *Image,
                           UINTN ImageSize, const VOID *, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress,
                           CHAR16 **AbortReason) {
  Machine &m = *Machine::Current();
  FirmwareManagementInstance *f = FirmwareManagementOf(m, This);
  // Every return after the instance is found goes through here, so the attempt status, the abort
  // reason and the call log stay in step. The version noted is the configured one, as the image's
  // own version is not read.
  auto done = [&](EFI_STATUS s, const char16_t *reason) {
    if (f != nullptr) {
      f->lastAttemptVersion = f->config.version;
      f->lastAttemptStatus = EFI_ERROR(s) ? 1u : 0u;  // LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL or SUCCESS
    }
    if (reason != nullptr && AbortReason != nullptr) *AbortReason = PoolString(m, reason);
    RecordPlatformCall(m, "firmware_management", "SetImage",
                       std::to_string(ImageIndex) + ", " + std::to_string(ImageSize),
                       StatusName(s) + (reason != nullptr ? " (" + Utf16ToUtf8(reason) + ")" : ""));
    return s;
  };
  if (f == nullptr) return EFI_INVALID_PARAMETER;
  // Counted before the checks, so refused calls are included.
  f->ownSetImageCalls++;
  if (Image == nullptr || ImageIndex != f->config.index) return done(EFI_INVALID_PARAMETER, nullptr);
  SpiFlashModel *flash = FindSpiFlash(m);
  if (flash == nullptr) return done(EFI_UNSUPPORTED, u"no flash part");
  const uint64_t base = flash->config.biosBase;
  // Both limits apply, because a configured size may be larger than the flash region. Size 0 is
  // refused here, which also keeps it out of the progress division.
  if (ImageSize == 0 || ImageSize > DescribedSize(m, *f) || ImageSize > flash->config.biosLimit - base + 1)
    return done(EFI_INVALID_PARAMETER, u"the image does not fit the BIOS region");
  const auto *image = static_cast<const uint8_t *>(Image);
  // Flash is erased in 4 KB blocks before it is programmed. An image of 0x1800 bytes erases two
  // blocks and writes 64 and then 32 chunks; the rest of the second block stays erased. A failure
  // returns at once, with the earlier blocks already rewritten.
  for (uint64_t block = 0; block < ImageSize; block += 0x1000) {
    if (!SpiCycle(m, kErase4KCycle, uint32_t(base + block), 1)) return done(EFI_ABORTED, u"the flash refused an erase");
    for (uint64_t at = block; at < std::min<uint64_t>(ImageSize, block + 0x1000); at += 64) {
      // The controller's data window is loaded with at most 64 bytes per cycle; the last chunk may
      // be shorter, such as 36 bytes for a 100-byte image.
      const uint32_t n = uint32_t(std::min<uint64_t>(64, ImageSize - at));
      for (uint32_t i = 0; i < n; i++) m.Hw().MmioWrite(kSpiControllerBase + kData + i, 1, image[at + i]);
      if (!SpiCycle(m, kWriteCycle, uint32_t(base + at), n)) return done(EFI_ABORTED, u"the flash refused a write");
    }
    // Progress runs from 1 to 100: for 0x3000 bytes the three blocks report 34, 67 and 100. The
    // last block is set to 99 + 1 directly, since a partial block would otherwise push the result
    // above 100.
    if (Progress != nullptr) Progress(UINTN(1 + (block + 0x1000 >= ImageSize ? 99 : (block + 0x1000) * 99 / ImageSize)));
  }
  return done(EFI_SUCCESS, nullptr);
}

}  // namespace

std::vector<FirmwareManagementInstance *> AddFirmwareManagement(Machine &m, const std::vector<FirmwareImageConfig> &images) {
  std::vector<FirmwareManagementInstance *> out;
  for (const FirmwareImageConfig &c : images) {
    auto *f = m.Make<FirmwareManagementInstance>();
    f->config = c;
    f->idName = Utf8ToUtf16(c.idName);
    f->versionName = Utf8ToUtf16(c.versionName);
    f->protocol = {GetImageInfo, GetImage, SetImage, CheckImage, GetPackageInfo, SetPackageInfo};
    // Listed before it is installed, so a call made as soon as the protocol appears already finds
    // its instance.
    m.Ext<FirmwareManagementSlot>().instances.push_back(f);
    m.Install(&f->handle, gEfiFirmwareManagementProtocolGuid, &f->protocol);
    out.push_back(f);
  }
  return out;
}

// Compares addresses only and never reads through the pointer, so a null or foreign one just gives
// nullptr.
FirmwareManagementInstance *FirmwareManagementOf(Machine &m, const EFI_FIRMWARE_MANAGEMENT_PROTOCOL *protocol) {
  for (FirmwareManagementInstance *f : m.Ext<FirmwareManagementSlot>().instances)
    if (&f->protocol == protocol) return f;
  return nullptr;
}

// ---- Description section "platform.firmware_management" ---------------------------------------

namespace {

std::vector<FirmwareImageConfig> ReadFirmwareManagementSection(const desc::Node &n, const desc::MachineDescription &) {
  std::vector<FirmwareImageConfig> out;
  for (const desc::Node &e : n.Items()) {
    e.OnlyFields({"image_type", "index", "id_name", "version", "version_name", "size"});
    FirmwareImageConfig c;
    c.imageType = e.Field("image_type").Guid();
    c.index = uint8_t(e.UintOr("index", 1, 255));
    // The default is 1, so a zero can come only from a field that is present, and the error can
    // point at it.
    if (c.index == 0) e.Field("index").Fail("image indexes start at 1");
    c.idName = e.StringOr("id_name", c.idName);
    c.version = uint32_t(e.UintOr("version", c.version, 0xFFFFFFFF));
    // Without a name the version number is used in decimal, so version 3 is named "3".
    c.versionName = e.StringOr("version_name", std::to_string(c.version));
    if (e.Has("size")) c.size = desc::ReadByteSize(e.Field("size"), 1ull << 32);
    out.push_back(std::move(c));
  }
  return out;
}

void ApplyFirmwareManagementSection(const std::vector<FirmwareImageConfig> &images, Machine &m,
                                    const desc::MachineDescription &) {
  AddFirmwareManagement(m, images);
}

// Registered during static initialization; applying the section adds one instance per list item.
[[maybe_unused]] const bool kFirmwareManagementSection = desc::RegisterModelSection<std::vector<FirmwareImageConfig>>(
    "platform.firmware_management", desc::SectionOrder::kPlatform, ReadFirmwareManagementSection,
    ApplyFirmwareManagementSection);

}  // namespace

}  // namespace emu
