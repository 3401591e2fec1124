// Image loading paths not covered by the run tests: a simple file system, the three driver
// forms (PE32+ firmware image, host shared object, native entry reloaded by firmware from the
// dispatch volume), UnloadImage and StartImage rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <map>

#include "emulator/emu_test_util.h"
#include "support/pe_image_builder.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

using emu::Machine;
using emu::OutcomeKind;

// Looks the table up on every call, so the entry points and tests here need no Machine parameter.
// A current Machine must exist, since the pointer is used without a check.
EFI_BOOT_SERVICES *BS() { return Machine::Current()->BootServices(); }

// A one-directory file system over a map of names to contents.
struct TinyFs {
  // Must stay the first member: OpenVolume casts the protocol pointer straight back to TinyFs,
  // which works only while both share one address.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs{};
  struct File {
    // First for the same reason as TinyFs::fs: Of() turns the protocol pointer back into its File
    // by a plain cast.
    EFI_FILE_PROTOCOL proto{};
    TinyFs *owner = nullptr;
    // Points into TinyFs::files and owns nothing; null for the root directory. Adding entries to
    // the map leaves it valid, erasing its entry does not.
    const std::vector<uint8_t> *data = nullptr;
    size_t pos = 0;
    bool dir = false;
  };
  std::map<std::u16string, std::vector<uint8_t>> files;
  // Owns every handle given out. Close frees nothing, so a handle stays valid as long as the
  // TinyFs, and the unique_ptr keeps its address fixed when the vector grows.
  std::vector<std::unique_ptr<File>> open;
  std::vector<std::string> log;
  int closes = 0;

  static File *Of(EFI_FILE_PROTOCOL *p) { return reinterpret_cast<File *>(p); }
  // Sets only the four functions served here. The rest of the protocol stays null, so a loader
  // that began to call SetPosition, for example, would need it added here first.
  File *New(bool dir, const std::vector<uint8_t> *data) {
    auto f = std::make_unique<File>();
    f->owner = this;
    f->dir = dir;
    f->data = data;
    f->proto.Revision = EFI_FILE_PROTOCOL_REVISION;
    f->proto.Open = Open;
    f->proto.Close = Close;
    f->proto.Read = Read;
    f->proto.GetInfo = GetInfo;
    open.push_back(std::move(f));
    return open.back().get();
  }
  // Makes a new root handle on each call, so every opened volume needs its own Close, which shows
  // up in `closes`.
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root) {
    TinyFs *self = reinterpret_cast<TinyFs *>(This);
    *root = &self->New(true, nullptr)->proto;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
                                UINT64) {
    TinyFs *self = Of(This)->owner;
    // Logged before the lookup, so failed opens leave a line too.
    self->log.push_back("open " + emu::Utf16ToUtf8(name) + (mode == EFI_FILE_MODE_READ ? " read" : " other"));
    // The whole name is the key, compared exactly and with case. The handle it was opened on plays
    // no part, so relative names are not resolved.
    auto it = self->files.find(name);
    if (it == self->files.end()) return EFI_NOT_FOUND;
    *out = &self->New(false, &it->second)->proto;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    Of(This)->owner->closes++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buf) {
    File *f = Of(This);
    // Clamps to what is left: with 10 bytes, pos 8 and a request for 4, n is 2. A further read
    // gives 0 bytes with EFI_SUCCESS, which is how UEFI reports the end of a file. Needs a file
    // handle, as the root has no data.
    size_t n = std::min<size_t>(*size, f->data->size() - f->pos);
    std::memcpy(buf, f->data->data() + f->pos, n);
    f->pos += n;
    *size = n;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size, VOID *buf) {
    if (!GuidEqual(*type, gEfiFileInfoGuid)) return EFI_UNSUPPORTED;
    File *f = Of(This);
    UINTN need = sizeof(EFI_FILE_INFO) + 2;
    // Lets a caller ask with a small buffer first, learn the size needed and come back with enough
    // room.
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_INFO info{};
    info.Size = need;
    info.FileSize = f->dir ? 0 : f->data->size();
    info.Attribute = f->dir ? EFI_FILE_DIRECTORY : 0;
    // Clears the two bytes past the structure as well, which the copy below does not reach.
    std::memset(buf, 0, need);
    std::memcpy(buf, &info, sizeof info);
    *size = need;
    return EFI_SUCCESS;
  }
};

TEST(LoadImage, FromASimpleFileSystem) {
  Machine m;
  TinyFs fs;
  fs.fs.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  fs.fs.OpenVolume = TinyFs::OpenVolume;
  fs.files[u"\\EFI\\BOOT\\BOOTX64.EFI"] = testpe::MinimalDriver(10).bytes;
  // The handle's path is the same three nodes that `path` starts with. This is what ties the load
  // to this file system and leaves the two file nodes as the name to open.
  EFI_HANDLE part = m.AddDevice(emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)}));
  m.Install(&part, gEfiSimpleFileSystemProtocolGuid, &fs.fs);
  // The file path in two nodes, as boot options often carry it.
  emu::DevicePath path = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0),
                                  emu::DpFile(u"\\EFI\\BOOT"), emu::DpFile(u"BOOTX64.EFI")});
  EFI_HANDLE image = nullptr;
  // A failed ASSERT leaves only the lambda, so the checks below still run after a failed load.
  emu::Outcome o = m.RunOnFirmwareStack([&] {
    ASSERT_EQ(BS()->LoadImage(TRUE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                              nullptr, 0, &image),
              EFI_SUCCESS);
    BS()->StartImage(image, nullptr, nullptr);
  });
  // The two file nodes must be joined by one backslash into a single open; opening directory and
  // file in turn would log two lines.
  EXPECT_EQ(fs.log, (std::vector<std::string>{"open \\EFI\\BOOT\\BOOTX64.EFI read"}));
  EXPECT_EQ(fs.closes, 2);  // the file and the root
  EXPECT_EQ(o.kind, OutcomeKind::kHandoff);
  const emu::ImageRec *img = m.ImageOf(image);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->loaded.DeviceHandle, part);
  // The image built with 10 is loaded as loader code; the one built with 11 in the next test is
  // boot services code.
  EXPECT_EQ(img->loaded.ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(img->loaded.ParentHandle, m.CoreImageHandle());
  // A missing file.
  fs.files.clear();
  EFI_HANDLE none = nullptr;
  // The volume still opens, but Open finds no entry, and LoadImage has to pass that status on.
  EXPECT_EQ(BS()->LoadImage(TRUE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                            nullptr, 0, &none),
            EFI_NOT_FOUND);
}

TEST(LoadImage, PeFirmwareImageRuns) {
  Machine m;
  testpe::BuiltImage pe = testpe::MinimalDriver(11);
  m.AddPeDriver("Minimal", pe.bytes);
  emu::RunResult r = m.Run();
  // This is the expected end of a run that has no BDS to go to, not a failure of the driver.
  EXPECT_EQ(r.outcome.kind, OutcomeKind::kNoBds);
  const emu::ImageRec *img = m.Images().back().get();
  ASSERT_EQ(img->name, "Minimal");
  ASSERT_EQ(img->form, emu::ImageForm::kPe) << m.GetTrace().Text();
  // Its entry returns its second argument: the system table.
  EXPECT_EQ(img->exitStatus, reinterpret_cast<EFI_STATUS>(m.SystemTable()));
  EXPECT_NE(img->loaded.ImageBase, nullptr);
  EXPECT_EQ(img->loaded.ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(m.Symbolize(static_cast<uint8_t *>(img->loaded.ImageBase) + 0x1000), "Minimal+0x1000");
}

// The count lasts for the whole process, not for one Machine, so callers can rely on a result
// above zero but not on exactly 1.
EFI_STATUS EFIAPI CountingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static int runs;
  return static_cast<EFI_STATUS>(++runs);
}

TEST(LoadImage, FirmwareReloadsADriverFromTheDispatchVolume) {
  Machine m;
  m.AddNativeDriver("Counting", CountingEntry);
  const EFI_GUID file = m.Drivers()[0].fileGuid;
  emu::DevicePath path = emu::Dp({emu::DpFvVol(m.Config().dispatchVolume), emu::DpFvFile(file)});
  EFI_HANDLE a = nullptr;
  ASSERT_EQ(BS()->LoadImage(FALSE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                            nullptr, 0, &a),
            EFI_SUCCESS);
  EXPECT_EQ(m.ImageOf(a)->form, emu::ImageForm::kNative);
  EXPECT_EQ(m.ImageOf(a)->loaded.DeviceHandle, m.DispatchVolumeHandle());
  std::string fileText = emu::GuidText(&file);
  // DpText is expected to show the GUID in capitals. The cast keeps negative char values away from
  // toupper, which is undefined for them.
  for (char &c : fileText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the file node is left here; the volume part of the path is represented by DeviceHandle.
  EXPECT_EQ(emu::DpText(m.ImageOf(a)->loaded.FilePath), "FvFile(" + fileText + ")");
  EFI_STATUS first = BS()->StartImage(a, nullptr, nullptr);
  EXPECT_GT(first, 0u);
  EXPECT_EQ(BS()->StartImage(a, nullptr, nullptr), EFI_INVALID_PARAMETER);  // already started
  // A started driver without an Unload function cannot be unloaded.
  EXPECT_EQ(BS()->UnloadImage(a), EFI_UNSUPPORTED);
  EFI_HANDLE b = nullptr;
  ASSERT_EQ(BS()->LoadImage(FALSE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                            nullptr, 0, &b),
            EFI_SUCCESS);
  // Not started: unloading takes its protocols off.
  EXPECT_EQ(BS()->UnloadImage(b), EFI_SUCCESS);
  void *li = nullptr;
  // The handle itself is gone with its last protocol. A live handle that merely lacked the
  // protocol would give EFI_UNSUPPORTED.
  EXPECT_EQ(BS()->HandleProtocol(b, &gEfiLoadedImageProtocolGuid, &li), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->StartImage(b, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Exits with a pool buffer of exit data.
EFI_STATUS EFIAPI ExitWithDataEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
  CHAR16 *data = nullptr;
  if (BS()->AllocatePool(EfiBootServicesData, 8, reinterpret_cast<void **>(&data)) != EFI_SUCCESS) return EFI_ABORTED;
  // Eight bytes are the three characters and the terminator, two bytes each.
  std::memcpy(data, u"why", 8);
  // The buffer comes from the pool because whoever receives exit data releases it with FreePool.
  return BS()->Exit(image, EFI_ABORTED, 8, data);
}

// StartImage writes the exit data size only for a caller that takes the exit data; untaken
// exit data goes back to the pool.
TEST(StartImage, ExitDataSizeIsLeftAloneWithoutExitData) {
  Machine m;
  m.AddNativeDriver("Exiting", ExitWithDataEntry);
  emu::DevicePath path = emu::Dp({emu::DpFvVol(m.Config().dispatchVolume), emu::DpFvFile(m.Drivers()[0].fileGuid)});
  auto *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  EFI_HANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(BS()->LoadImage(FALSE, m.CoreImageHandle(), dp, nullptr, 0, &a), EFI_SUCCESS);
  // A marker that differs from the real size of 8, so any write to it is noticed.
  UINTN size = 77;
  EXPECT_EQ(BS()->StartImage(a, &size, nullptr), EFI_ABORTED);
  EXPECT_EQ(size, 77u);
  EXPECT_TRUE(m.Mem().Outstanding().empty());
  // Loaded again because an image can be started only once.
  ASSERT_EQ(BS()->LoadImage(FALSE, m.CoreImageHandle(), dp, nullptr, 0, &b), EFI_SUCCESS);
  CHAR16 *data = nullptr;
  EXPECT_EQ(BS()->StartImage(b, &size, &data), EFI_ABORTED);
  EXPECT_EQ(size, 8u);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::u16string(data), u"why");
  // Having taken the data, the caller owns it and must free it.
  BS()->FreePool(data);
}

// A firmware image whose entry writes a POST code and halts: "mov al, 0x5A; out 0x80, al; hlt;
// ret". The trapped instructions reach the bus; Halt ends the run from inside the trap.
TEST(LoadImage, PeImageHaltingInsideATrapEndsTheRunAndTheNextRunWorks) {
  testpe::ImageSpec def;
  def.subsystem = 11;
  testpe::SectionSpec text;
  text.name = ".text";
  text.data = {0xB0, 0x5A, 0xE6, 0x80, 0xF4, 0xC3};
  text.characteristics = testpe::kText;
  def.sections.push_back(text);
  std::vector<uint8_t> image = testpe::Build(def).bytes;
  // The second round gets a new Machine in the same process, so anything the halt left behind in
  // the trap handling would show there.
  for (int boot = 0; boot < 2; boot++) {
    Machine m;
    m.AddPeDriver("Halter", image);
    emu::RunResult r = m.Run();
    EXPECT_EQ(r.outcome.kind, OutcomeKind::kHalt) << m.GetTrace().Text();
    ASSERT_EQ(m.Hw().PostCodes().size(), 1u);
    EXPECT_EQ(m.Hw().PostCodes()[0].value, 0x5Au);
  }
}

TEST(LoadImage, SharedObjectDriverGetsFreshStateEveryBoot) {
  std::string so = std::string(HOST_DRIVER_DIR) + "/ImageVerifyDriver.so";
  struct stat st;
  // The driver is a separate build product; without it the test is skipped, not failed.
  if (stat(so.c_str(), &st) != 0) GTEST_SKIP() << "no " << so << " in this build";
  for (int boot = 0; boot < 2; boot++) {
    Machine m;
    m.AddSharedObjectDriver(so);
    emu::RunResult r = m.Run();
    const emu::ImageRec *img = m.Images().back().get();
    EXPECT_EQ(img->form, emu::ImageForm::kSharedObject);
    EXPECT_EQ(img->name, "ImageVerifyDriver");
    EXPECT_EQ(img->exitStatus, EFI_SUCCESS) << m.GetTrace().Text();
    void *sec2 = nullptr;
    // Asked of this boot's own Machine, so a protocol from the first boot cannot satisfy the
    // second.
    EXPECT_EQ(m.BootServices()->LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, &sec2), EFI_SUCCESS);
    (void)r;
  }
}

}  // namespace
