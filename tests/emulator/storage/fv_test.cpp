// Firmware volume devices and load file devices in a machine: the FV2 buffer rules of PI 1.8
// (allocation, the too-small warning with truncated data, the size query with a dummy buffer),
// file enumeration, device paths, nested volumes, and images loaded through the core's LoadImage;
// the Load File and Load File 2 buffer rules of UEFI 2.10.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/machine.h"
#include "emulator/storage/storage.h"
#include "support/pe_image_builder.h"
#include "uefi/protocol/loaded_image.h"

namespace emu {
namespace {

// Puts a small volume with known contents into an emulated machine and compares what its protocol
// returns with the same bytes made a second time. Each test makes its own Machine, so handles and
// allocations are not shared between tests. Volume() describes the files, AddFirmwareVolume turns
// the description into a device, and the tests call through the device's fv2 interface or the boot
// services. The load file tests do the same with a LoadFileConfig and AddLoadFileDevice. Contents
// come from Pattern() and AppImage(), which give equal bytes on each call, so expected values can
// be rebuilt where they are checked.
constexpr EFI_GUID kVolumeName = {0x6c4d2c5e, 0x1a2b, 0x4c3d, {0x8e, 0x9f, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};
constexpr EFI_GUID kNestedName = {0x6c4d2c5e, 0x1a2b, 0x4c3d, {0x8e, 0x9f, 0x10, 0x21, 0x32, 0x43, 0x54, 0x66}};
constexpr EFI_GUID kApp = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01}};
constexpr EFI_GUID kData = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x02}};
constexpr EFI_GUID kRaw = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x03}};
// Exists only inside the nested volume, so a lookup in the outer volume must fail. Several tests
// use it as the absent file.
constexpr EFI_GUID kInner = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x04}};
constexpr EFI_GUID kFvFile = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x05}};

// Byte i is seed + 3 * i modulo 256, so seed 1 gives 1, 4, 7. Neighbouring bytes differ, which
// makes a shifted copy show up in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 3);
  return v;
}

// Built once and kept, so the size and bytes expected by the lookups are those of the image placed
// in the volume.
const std::vector<uint8_t> &AppImage() {
  static const std::vector<uint8_t> image = testpe::MinimalDriver(10).bytes;
  return image;
}

FvFile File(const EFI_GUID &name, EFI_FV_FILETYPE type, std::vector<FvSection> sections) {
  FvFile f;
  f.name = name;
  f.type = type;
  f.sections = std::move(sections);
  return f;
}

// The order of the files matters: the enumeration test expects kApp at index 0 and kRaw at index
// 2. Sizes and seeds are repeated as literals in the tests, so change both together.
FvDescription Volume() {
  FvDescription inner;
  inner.name = kNestedName;
  inner.files = {File(kInner, EFI_FV_FILETYPE_FREEFORM, {FvSection::Raw(Pattern(33, 4))})};
  // Filled in by hand because File() sets sections, while this file carries bare bytes. That is
  // why its size is exactly 77 and a section lookup in it finds nothing.
  FvFile raw;
  raw.name = kRaw;
  raw.type = EFI_FV_FILETYPE_RAW;
  raw.raw = Pattern(77, 9);
  FvDescription fv;
  fv.name = kVolumeName;
  fv.files = {File(kApp, EFI_FV_FILETYPE_APPLICATION, {FvSection::Pe32(AppImage()), FvSection::UserInterface(u"App")}),
              File(kData, EFI_FV_FILETYPE_FREEFORM, {FvSection::Raw(Pattern(1000, 1))}), raw,
              File(kFvFile, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                   {FvSection::FirmwareVolumeImage(BuildFirmwareVolume(inner))})};
  return fv;
}

TEST(StorageFirmwareVolume, ReadSectionBufferRules) {
  Machine m;
  FirmwareVolumeDevice *dev = AddFirmwareVolume(m, Volume());
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = &dev->fv2;
  const std::vector<uint8_t> data = Pattern(1000, 1);
  // Starts at a nonzero value so that the later check for 0 proves the call wrote it.
  UINT32 auth = 99;

  // *Buffer NULL: the volume allocates from pool, the caller frees.
  void *buf = nullptr;
  // With a null *Buffer the incoming size is no limit: 0 goes in and 1000 comes out.
  UINTN size = 0;
  ASSERT_EQ(fv->ReadSection(fv, &kData, EFI_SECTION_RAW, 0, &buf, &size, &auth), EFI_SUCCESS);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(std::memcmp(buf, data.data(), size), 0);
  EXPECT_EQ(auth, 0u);
  EXPECT_EQ(m.BootServices()->FreePool(buf), EFI_SUCCESS);

  struct Case {
    const char *what;
    UINTN bufferSize;
    EFI_STATUS status;
  };
  // The section holds 1000 bytes. A size of 10 must deliver the first 10 with a warning, and a
  // size of 0 must deliver none with the same warning.
  const Case cases[] = {
      {"exact", 1000, EFI_SUCCESS},
      {"larger", 1200, EFI_SUCCESS},
      {"too small: truncated data", 10, EFI_WARN_BUFFER_TOO_SMALL},
      {"size query: a dummy buffer of size 0", 0, EFI_WARN_BUFFER_TOO_SMALL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Larger than the biggest size passed in (1200), so a write past the stated size lands in the
    // filler and is caught instead of running off the vector.
    std::vector<uint8_t> mine(1300, 0xEE);
    void *p = mine.data();
    size = c.bufferSize;
    ASSERT_EQ(fv->ReadSection(fv, &kData, EFI_SECTION_RAW, 0, &p, &size, &auth), c.status);
    // An unchanged pointer shows that the caller's buffer was used and no pool memory was put in
    // its place.
    EXPECT_EQ(p, mine.data());
    // The full section size comes back in all four cases: 1200 shrinks to 1000, while 10 and 0
    // grow to it.
    EXPECT_EQ(size, data.size());
    // Gives 1000, 1000, 10 and 0 for the four cases. The bytes before this point must match the
    // section and those after it must still be filler.
    const size_t copied = std::min<size_t>(c.bufferSize, data.size());
    EXPECT_EQ(std::memcmp(mine.data(), data.data(), copied), 0);
    for (size_t i = copied; i < mine.size(); i++) ASSERT_EQ(mine[i], 0xEE) << "byte " << i;
  }

  struct Lookup {
    const char *what;
    const EFI_GUID *file;
    EFI_SECTION_TYPE type;
    UINTN instance;
    EFI_STATUS status;
    size_t size;
  };
  // The user interface section is 8 bytes: three characters and a terminator at two bytes each.
  // The absent file does exist in the nested volume, so that row also shows that a lookup does not
  // descend into it.
  const Lookup lookups[] = {
      {"PE32 section", &kApp, EFI_SECTION_PE32, 0, EFI_SUCCESS, AppImage().size()},
      {"user interface section", &kApp, EFI_SECTION_USER_INTERFACE, 0, EFI_SUCCESS, 8},
      {"second PE32 instance", &kApp, EFI_SECTION_PE32, 1, EFI_NOT_FOUND, 0},
      {"absent section type", &kApp, EFI_SECTION_TE, 0, EFI_NOT_FOUND, 0},
      {"absent file", &kInner, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, 0},
      {"raw file has no sections", &kRaw, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, 0},
  };
  for (const Lookup &l : lookups) {
    SCOPED_TRACE(l.what);
    // Must be null again on each round: it asks for an allocation, and on failure it shows that
    // none was handed out.
    void *p = nullptr;
    size = 0;
    ASSERT_EQ(fv->ReadSection(fv, l.file, l.type, l.instance, &p, &size, &auth), l.status);
    if (l.status != EFI_SUCCESS) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    EXPECT_EQ(size, l.size);
    m.BootServices()->FreePool(p);
  }
  // The user interface section holds the UCS-2 name.
  void *p = nullptr;
  ASSERT_EQ(fv->ReadSection(fv, &kApp, EFI_SECTION_USER_INTERFACE, 0, &p, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(static_cast<char16_t *>(p)), u"App");
  m.BootServices()->FreePool(p);
  // EFI_SECTION_ALL is a wild card: instance n is the n-th section of any type.
  struct Wild {
    UINTN instance;
    EFI_STATUS status;
    size_t size;
  };
  // kApp has two sections, the PE32 at index 0 and the name at index 1, so index 2 is the first
  // one past the end.
  for (const Wild &w : {Wild{0, EFI_SUCCESS, AppImage().size()}, Wild{1, EFI_SUCCESS, 8}, Wild{2, EFI_NOT_FOUND, 0}}) {
    SCOPED_TRACE(w.instance);
    void *any = nullptr;
    UINTN anySize = 0;
    ASSERT_EQ(fv->ReadSection(fv, &kApp, EFI_SECTION_ALL, w.instance, &any, &anySize, &auth), w.status);
    if (w.status != EFI_SUCCESS) continue;
    EXPECT_EQ(anySize, w.size);
    if (w.instance == 0) {
      EXPECT_EQ(std::memcmp(any, AppImage().data(), anySize), 0);
    }
    m.BootServices()->FreePool(any);
  }
  void *file = nullptr;
  UINTN fileSize = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  ASSERT_EQ(fv->ReadFile(fv, &kApp, &file, &fileSize, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_FV_FILETYPE_APPLICATION);
  EXPECT_NE(attributes & EFI_FV_FILE_ATTRIB_MEMORY_MAPPED, 0u);
  m.BootServices()->FreePool(file);
  // Here Buffer itself is null, unlike the earlier calls that passed the address of a null
  // pointer.
  EXPECT_EQ(fv->ReadSection(fv, &kData, EFI_SECTION_RAW, 0, nullptr, &size, &auth), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fv->WriteFile(fv, 0, EFI_FV_RELIABLE_WRITE, nullptr), EFI_WRITE_PROTECTED);
}

TEST(StorageFirmwareVolume, ReadFileAndGetNextFile) {
  Machine m;
  FirmwareVolumeDevice *dev = AddFirmwareVolume(m, Volume());
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = &dev->fv2;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  UINTN size = 0;
  // Buffer NULL: size, type and attributes only.
  ASSERT_EQ(fv->ReadFile(fv, &kRaw, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  // ReadFile takes a null Buffer as a size query, where ReadSection rejects it. The 77 bytes are
  // the bare contents, with no section header counted.
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(type, EFI_FV_FILETYPE_RAW);
  std::vector<uint8_t> small(20, 0);
  void *p = small.data();
  size = small.size();
  ASSERT_EQ(fv->ReadFile(fv, &kRaw, &p, &size, &type, &attributes, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 77u);
  const std::vector<uint8_t> raw = Pattern(77, 9);
  EXPECT_EQ(small, std::vector<uint8_t>(raw.begin(), raw.begin() + 20));
  // Even a query without a buffer must report a missing file.
  EXPECT_EQ(fv->ReadFile(fv, &kInner, nullptr, &size, &type, &attributes, &auth), EFI_NOT_FOUND);

  // Enumeration in volume order; a type filter; the end.
  std::vector<uint8_t> key(fv->KeySize, 0);
  std::vector<EFI_GUID> names;
  for (;;) {
    // Both an input filter and an output that receives the type found, so it is set again for each
    // call. Otherwise the first file's type would filter the rest.
    EFI_FV_FILETYPE t = EFI_FV_FILETYPE_ALL;
    EFI_GUID name;
    // The key carries the position from call to call. Any status other than success ends the loop,
    // so the count below is what catches an early error.
    if (fv->GetNextFile(fv, key.data(), &t, &name, &attributes, &size) != EFI_SUCCESS) break;
    names.push_back(name);
  }
  ASSERT_EQ(names.size(), 4u);
  EXPECT_TRUE(GuidEqual(names[0], kApp));
  EXPECT_TRUE(GuidEqual(names[2], kRaw));
  // A key of all zeros starts the enumeration again from the first file.
  std::fill(key.begin(), key.end(), 0);
  EFI_FV_FILETYPE t = EFI_FV_FILETYPE_FREEFORM;
  EFI_GUID name;
  ASSERT_EQ(fv->GetNextFile(fv, key.data(), &t, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_TRUE(GuidEqual(name, kData));
  // The file size counts the 4-byte section header, 1004 in total, while ReadSection reported 1000
  // for the data alone.
  EXPECT_EQ(size, 1000u + sizeof(EFI_COMMON_SECTION_HEADER));
  t = EFI_FV_FILETYPE_FREEFORM;
  // kData is the only freeform file at this level, since kInner belongs to the nested volume. The
  // second call therefore reaches the end.
  EXPECT_EQ(fv->GetNextFile(fv, key.data(), &t, &name, &attributes, &size), EFI_NOT_FOUND);

  EFI_FV_ATTRIBUTES va = 0;
  ASSERT_EQ(fv->GetVolumeAttributes(fv, &va), EFI_SUCCESS);
  EXPECT_NE(va & EFI_FV2_READ_STATUS, 0u);
  EXPECT_EQ(va & EFI_FV2_WRITE_STATUS, 0u);
  EXPECT_EQ(va & EFI_FV2_ALIGNMENT, static_cast<EFI_FV_ATTRIBUTES>(EFI_FVB2_ALIGNMENT_16));
}

TEST(StorageFirmwareVolume, DevicePathsBytesAndNestedVolumes) {
  Machine m;
  FirmwareVolumeDevice *dev = AddFirmwareVolume(m, Volume());
  // Named volume: the PIWG firmware volume node.
  void *path = nullptr;
  ASSERT_EQ(m.BootServices()->HandleProtocol(dev->handle, &gEfiDevicePathProtocolGuid, &path), EFI_SUCCESS);
  const DevicePath expected = Dp({DpFvVol(kVolumeName)});
  // The sizes must agree before the bytes are compared, or memcmp could read past the shorter
  // path.
  ASSERT_EQ(DpSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(path)), expected.size());
  EXPECT_EQ(std::memcmp(path, expected.data(), expected.size()), 0);
  // The real bytes: a volume header at the base, aligned as the header asks.
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, dev->Base(), sizeof h);
  EXPECT_EQ(h.Signature, EFI_FVH_SIGNATURE);
  EXPECT_EQ(h.FvLength, dev->Length());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dev->Base()) % 16, 0u);

  // The volume inside the firmware volume image file: its own handle, parent set.
  ASSERT_EQ(dev->children.size(), 1u);
  FirmwareVolumeDevice *child = dev->children[0];
  // The link is checked both ways: the parent lists the child, and the child names the parent's
  // handle and the file it was found in.
  EXPECT_EQ(child->fv2.ParentHandle, dev->handle);
  ASSERT_TRUE(child->parentFile.has_value());
  EXPECT_TRUE(GuidEqual(*child->parentFile, kFvFile));
  EXPECT_TRUE(GuidEqual(*child->Name(), kNestedName));
  void *p = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  ASSERT_EQ(child->fv2.ReadSection(&child->fv2, &kInner, EFI_SECTION_RAW, 0, &p, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(size, 33u);
  m.BootServices()->FreePool(p);

  // A volume without a name: a memory-mapped node over its bytes.
  FvDescription anonymous;
  anonymous.files = {File(kData, EFI_FV_FILETYPE_FREEFORM, {FvSection::Raw({1, 2, 3})})};
  FirmwareVolumeDevice *plain = AddFirmwareVolume(m, anonymous);
  const uint64_t base = reinterpret_cast<uintptr_t>(plain->Base());
  // The end address is inclusive, hence the - 1: a volume of 0x1000 bytes at 0x10000 ends at
  // 0x10FFF.
  const DevicePath memmap = Dp({DpMemMap(EfiMemoryMappedIO, base, base + plain->Length() - 1)});
  EXPECT_EQ(plain->devicePath, memmap);

  // Bytes that are not a volume are refused with the reason.
  std::vector<uint8_t> bad(dev->Base(), dev->Base() + dev->Length());
  // One flipped bit breaks the header's 16-bit sum while signature and length stay valid, so the
  // checksum alone must cause the refusal.
  bad[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)] ^= 1;
  EXPECT_THROW(AddFirmwareVolumeImage(m, bad), std::invalid_argument);
}

TEST(StorageFirmwareVolume, ReadDisabledVolumeRefusesReads) {
  Machine m;
  FvDescription d = Volume();
  // Clears only the read status bit. kData is still in the volume, so the answer must be access
  // denied and not "not found".
  d.attributes &= ~static_cast<EFI_FVB_ATTRIBUTES_2>(EFI_FVB2_READ_STATUS);
  FirmwareVolumeDevice *dev = AddFirmwareVolume(m, d, FirmwareVolumeOptions{{}, nullptr, std::nullopt, false});
  void *p = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  EXPECT_EQ(dev->fv2.ReadSection(&dev->fv2, &kData, EFI_SECTION_RAW, 0, &p, &size, &auth), EFI_ACCESS_DENIED);
  std::vector<uint8_t> key(dev->fv2.KeySize, 0);
  EFI_FV_FILETYPE t = 0;
  EFI_GUID name;
  EFI_FV_FILE_ATTRIBUTES a;
  EXPECT_EQ(dev->fv2.GetNextFile(&dev->fv2, key.data(), &t, &name, &a, &size), EFI_ACCESS_DENIED);
}

TEST(StorageFirmwareVolume, LoadImageOfAFirmwareFile) {
  Machine m;
  FirmwareVolumeDevice *dev = AddFirmwareVolume(m, Volume());
  // The volume's own path followed by a file node. LoadImage gets no source buffer, so the image
  // bytes have to be found through this path.
  const DevicePath path = Dp({dev->devicePath, DpFvFile(kApp)});
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(m.BootServices()->LoadImage(FALSE, m.CoreImageHandle(),
                                        reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path.data())),
                                        nullptr, 0, &image),
            EFI_SUCCESS);
  void *li = nullptr;
  ASSERT_EQ(m.BootServices()->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, &li), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li)->DeviceHandle, dev->handle);
  EXPECT_EQ(m.BootServices()->UnloadImage(image), EFI_SUCCESS);
  // A file that is not in the volume does not load.
  const DevicePath missing = Dp({dev->devicePath, DpFvFile(kInner)});
  EXPECT_TRUE(EFI_ERROR(m.BootServices()->LoadImage(
      FALSE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(missing.data())),
      nullptr, 0, &image)));
}

// ---- Load file devices --------------------------------------------------------------------

TEST(StorageLoadFile, BufferRulesAndPaths) {
  Machine m;
  LoadFileConfig c;
  c.path = Dp({DpPciRoot(0), DpPci(0x19, 0)});
  c.loadFile = true;
  c.loadFile2 = true;
  const DevicePath named = Dp({DpFvFile(kApp)});
  // The entry with the empty path is the default file, chosen by a path that is just an end node.
  // The last entry's true flag makes its delivery return EFI_WARN_FILE_SYSTEM.
  c.files = {{{}, Pattern(300, 1), false}, {named, Pattern(40, 2), false}, {Dp({DpFile(u"disk.img")}), Pattern(50, 3), true}};
  LoadFileDevice *dev = AddLoadFileDevice(m, c);
  EFI_LOAD_FILE_PROTOCOL *lf = &dev->loadFile.protocol;
  EFI_LOAD_FILE2_PROTOCOL *lf2 = &dev->loadFile2.protocol;
  DevicePath end = DpEnd();
  // Takes a non-const reference, so it cannot bind to a temporary. The table below keeps these
  // pointers, and the paths must outlive it.
  auto at = [](DevicePath &p) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(p.data()); };
  DevicePath namedPath = named, imagePath = Dp({DpFile(u"disk.img")}), otherPath = Dp({DpFvFile(kData)});

  struct Case {
    const char *what;
    bool second;
    EFI_DEVICE_PATH_PROTOCOL *path;
    BOOLEAN bootPolicy;
    UINTN size;
    bool buffer;
    EFI_STATUS status;
    UINTN sizeAfter;
  };
  // A size of 299 is one short of the default file's 300. Not found, a null path and a refused
  // boot policy leave the size as it was passed in.
  const Case cases[] = {
      {"size query", false, at(end), TRUE, 0, false, EFI_BUFFER_TOO_SMALL, 300},
      {"too small", false, at(end), TRUE, 299, true, EFI_BUFFER_TOO_SMALL, 300},
      {"the default file", false, at(end), TRUE, 300, true, EFI_SUCCESS, 300},
      {"a named file", false, at(namedPath), FALSE, 100, true, EFI_SUCCESS, 40},
      {"a file system image", false, at(imagePath), FALSE, 100, true, EFI_WARN_FILE_SYSTEM, 50},
      {"a file that is not there", false, at(otherPath), FALSE, 100, true, EFI_NOT_FOUND, 100},
      {"no path", false, nullptr, FALSE, 100, true, EFI_INVALID_PARAMETER, 100},
      {"load file 2: boot policy refused", true, at(end), TRUE, 300, true, EFI_UNSUPPORTED, 300},
      {"load file 2: the default file", true, at(end), FALSE, 300, true, EFI_SUCCESS, 300},
      {"load file 2: size query", true, at(namedPath), FALSE, 0, false, EFI_BUFFER_TOO_SMALL, 40},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> buf(400, 0xEE);
    UINTN size = k.size;
    void *b = k.buffer ? buf.data() : nullptr;
    const EFI_STATUS s = k.second ? lf2->LoadFile(lf2, k.path, k.bootPolicy, &size, b)
                                  : lf->LoadFile(lf, k.path, k.bootPolicy, &size, b);
    EXPECT_EQ(s, k.status);
    EXPECT_EQ(size, k.sizeAfter);
    // EFI_WARN_FILE_SYSTEM is a warning and not an error, so that case skips this check.
    if (EFI_ERROR(s)) {
      EXPECT_EQ(buf[0], 0xEE);  // nothing written on failure
    }
  }
  EXPECT_EQ(lf->LoadFile(lf, at(end), TRUE, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(StorageLoadFile, LoadImageThroughLoadFile2) {
  Machine m;
  LoadFileConfig c;
  c.path = Dp({DpVendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, kVolumeName)});
  // With only Load File 2 on the handle, a successful load must have gone through it.
  c.loadFile = false;
  c.loadFile2 = true;
  // The path passed to LoadImage is the device's own with nothing after it, so the default file is
  // the one that answers.
  c.files = {{{}, AppImage(), false}};
  LoadFileDevice *dev = AddLoadFileDevice(m, c);
  DevicePath path = c.path;
  EFI_HANDLE image = nullptr;
  // Boot policy is FALSE because the Load File 2 interface refuses TRUE, as the buffer rules test
  // shows.
  ASSERT_EQ(m.BootServices()->LoadImage(FALSE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                        nullptr, 0, &image),
            EFI_SUCCESS);
  EXPECT_EQ(dev->deliveries, 1u);
  EXPECT_EQ(m.BootServices()->UnloadImage(image), EFI_SUCCESS);
}

}  // namespace
}  // namespace emu
