// Disks in a machine, connected the way firmware connects them: ConnectController on the disk
// handle starts the disk I/O, partition and FAT drivers; the partition children carry the hard
// drive nodes sgdisk reports and open their parent BY_CHILD_CONTROLLER; the FAT volumes answer
// through EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL as UEFI describes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "emulator/machine.h"
#include "emulator/storage/storage.h"
#include "support/disk_images.h"
#include "support/pe_image_builder.h"

namespace emu {
namespace {

using disk_images::FatSpec;
using disk_images::GptPartitionSpec;

// The term i * 31 repeats every 256 bytes, and i >> 8 shifts each such run by one, so neighbouring
// sectors differ and a read from the wrong one is noticed. With seed 7, byte 0 is 7, byte 1 is 38
// and byte 256 is 8.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

// Both paths close with a 4-byte end node. The partition test leaves that node out when it
// compares the disk's path with the start of a child's path.
const DevicePath kSataPath = Dp({DpPciRoot(0), DpPci(0x1F, 2), DpSata(0, 0xFFFF, 0)});
const DevicePath kUsbPath = Dp({DpPciRoot(0), DpPci(0x14, 0), DpUsb(3, 0)});

// A real PE image rather than a pattern, because LoadImage has to accept the file. It is built
// anew on each call and must come out the same, since the file test compares it with what is on
// the disk.
std::vector<uint8_t> LoaderImage() { return testpe::MinimalDriver(10).bytes; }

// One 512-byte sector per cluster makes even small files span several clusters: 3000 bytes take
// six. The long file name also gets a short alias, which the file test opens.
FatSpec EspSpec() {
  FatSpec s;
  s.fatBits = 32;
  s.label = "ESP";
  s.sectorsPerCluster = 1;
  s.files = {{"EFI/BOOT/BOOTX64.EFI", LoaderImage()},
             {"EFI/vendor/A file with a rather long name.cfg", Pattern(3000, 7)},
             {"EFI/vendor/small.txt", Pattern(100, 9)}};
  return s;
}

// Serves as the second GPT partition and as the first MBR partition. Its 5000 bytes need ten
// clusters, so reading it follows a cluster chain.
FatSpec DataSpec() {
  FatSpec s;
  s.fatBits = 16;
  s.label = "DATA";
  s.sectorsPerCluster = 1;
  s.files = {{"notes.txt", Pattern(5000, 3)}};
  return s;
}

// The order matters: the system partition comes first, so the tests take children[0] as the system
// partition and report[1] as the data partition.
std::vector<GptPartitionSpec> GptLayout() {
  return {{disk_images::kFat32Bytes, "EF00", "EFI system partition", "", EspSpec()},
          {disk_images::kFat16Bytes, "0700", "data", "", DataSpec()}};
}

EFI_DEVICE_PATH_PROTOCOL *PathOf(Machine &m, EFI_HANDLE h) {
  void *p = nullptr;
  if (EFI_ERROR(m.BootServices()->HandleProtocol(h, &gEfiDevicePathProtocolGuid, &p))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p);
}

// The last node before the end of a path.
const EFI_DEVICE_PATH_PROTOCOL *LastNode(const EFI_DEVICE_PATH_PROTOCOL *p) {
  // Stays null when the path holds nothing but its end node.
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
  while (!DpIsEnd(p)) {
    last = p;
    // The node length is two little-endian bytes and counts the node's own header, so adding it
    // reaches the next node. The path must be well formed, as a length of zero would never
    // advance.
    p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(p) +
                                                           (p->Length[0] | (p->Length[1] << 8)));
  }
  return last;
}

// Gives an empty list when the query fails, for instance when the handle lacks the protocol.
// Children relies on this after a disconnect, when the disk I/O is gone.
std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> OpenInfo(Machine &m, EFI_HANDLE h, const EFI_GUID &g) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> out;
  if (EFI_ERROR(m.BootServices()->OpenProtocolInformation(h, &g, &entries, &count))) return out;
  out.assign(entries, entries + count);
  // The entry array is pool memory that the caller must free, so the entries are copied out first.
  m.BootServices()->FreePool(entries);
  return out;
}

// The partition children of a disk: the controllers that opened its disk I/O BY_CHILD_CONTROLLER.
std::vector<EFI_HANDLE> Children(Machine &m, EFI_HANDLE disk) {
  std::vector<EFI_HANDLE> out;
  // The order of the open entries is kept, and the tests match children[i] with the i-th partition
  // by it.
  for (const auto &e : OpenInfo(m, disk, gEfiDiskIoProtocolGuid))
    if (e.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) out.push_back(e.ControllerHandle);
  return out;
}

// Returns null when the handle does not carry the protocol. With T as void it serves as a plain
// test for presence.
template <class T>
T *Protocol(Machine &m, EFI_HANDLE h, const EFI_GUID &g) {
  void *p = nullptr;
  if (EFI_ERROR(m.BootServices()->HandleProtocol(h, &g, &p))) return nullptr;
  return static_cast<T *>(p);
}

// Opens the root of the volume on `h`.
EFI_FILE_PROTOCOL *Root(Machine &m, EFI_HANDLE h) {
  auto *fs = Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(m, h, gEfiSimpleFileSystemProtocolGuid);
  if (fs == nullptr) return nullptr;
  // The caller owns the root handle and has to close it; until then it counts in OpenFileCount.
  EFI_FILE_PROTOCOL *root = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root))) return nullptr;
  return root;
}

// Asks twice: a size of 0 makes the first call fail and report the bytes needed, then the second
// fills a buffer of that size. If the first call fails for another reason, the result is empty and
// the status tells why.
std::vector<uint8_t> GetInfo(EFI_FILE_PROTOCOL *f, const EFI_GUID &type, EFI_STATUS *status = nullptr) {
  UINTN size = 0;
  EFI_STATUS s = f->GetInfo(f, &type, &size, nullptr);
  std::vector<uint8_t> out;
  if (s == EFI_BUFFER_TOO_SMALL) {
    out.resize(size);
    s = f->GetInfo(f, &type, &size, out.data());
  }
  if (status) *status = s;
  return out;
}

// The name follows the fixed part of the information and ends at its NUL, so the buffer must come
// from a successful call.
std::u16string InfoName(const std::vector<uint8_t> &info) {
  return reinterpret_cast<const char16_t *>(info.data() + SIZE_OF_EFI_FILE_INFO);
}

// Reads once from the current position into 1 MiB, which is far more than the test files hold; a
// longer file would be cut there. The handle stays open and is left at the end of the file.
std::vector<uint8_t> ReadWhole(EFI_FILE_PROTOCOL *f, EFI_STATUS *status = nullptr) {
  std::vector<uint8_t> out(1 << 20);
  UINTN size = out.size();
  EFI_STATUS s = f->Read(f, &size, out.data());
  if (status) *status = s;
  // Read replaces size with the bytes delivered. After an error that value is not a count of data,
  // so the result is emptied.
  out.resize(EFI_ERROR(s) ? 0 : size);
  return out;
}

// Shares one GPT image between the tests. GptImage gives the path of that image, so the sgdisk
// report taken in a test describes the very disk that AddGptDisk attached.
class StorageDisk : public ::testing::Test {
 protected:
  DiskDevice *AddGptDisk(Machine &m, const DevicePath &path = kSataPath) {
    DiskConfig c;
    c.imagePath = GptImage();
    c.path = path;
    return AddDisk(m, c);
  }
  static std::string GptImage() { return disk_images::CachedGptDisk(64ull << 20, GptLayout()); }
};

TEST_F(StorageDisk, GptChildrenCarryTheHardDriveNodesSgdiskReports) {
  Machine m;
  DiskDevice *disk = AddGptDisk(m);
  EFI_BOOT_SERVICES *bs = m.BootServices();
  // TRUE makes the connect recursive. Without it the partition children would appear, but the FAT
  // driver would not be started on them.
  ASSERT_EQ(bs->ConnectController(disk->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);

  const auto report = disk_images::SgdiskReport(GptImage());
  const std::vector<EFI_HANDLE> children = Children(m, disk->handle);
  // An assertion rather than an expectation, since the loop indexes both lists with the same i.
  ASSERT_EQ(children.size(), report.size());
  StorageDrivers *sd = FindStorageDrivers(m);
  ASSERT_NE(sd, nullptr);
  for (size_t i = 0; i < children.size(); i++) {
    SCOPED_TRACE(i);
    EFI_HANDLE child = children[i];
    // The child's path is the disk's path plus one hard drive node.
    EFI_DEVICE_PATH_PROTOCOL *path = PathOf(m, child);
    ASSERT_NE(path, nullptr);
    const size_t diskBytes = kSataPath.size() - 4;
    // The disk's path without its end node, one hard drive node, and a new 4-byte end node.
    ASSERT_EQ(DpSize(path), diskBytes + sizeof(HARDDRIVE_DEVICE_PATH) + 4);
    EXPECT_EQ(std::memcmp(path, kSataPath.data(), diskBytes), 0);
    HARDDRIVE_DEVICE_PATH hd;
    // Copied into a local structure because nodes follow one another without padding and the wide
    // fields may be unaligned in place.
    std::memcpy(&hd, LastNode(path), sizeof hd);
    EXPECT_EQ(hd.Header.Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(hd.Header.SubType, MEDIA_HARDDRIVE_DP);
    EXPECT_EQ(hd.PartitionNumber, report[i].number);
    EXPECT_EQ(hd.PartitionStart, report[i].firstSector);
    // Both sectors belong to the partition, hence the added 1: sectors 2048 to 4095 make 2048.
    EXPECT_EQ(hd.PartitionSize, report[i].lastSector - report[i].firstSector + 1);
    EXPECT_EQ(std::vector<uint8_t>(hd.Signature, hd.Signature + 16), disk_images::GuidBytes(report[i].uniqueGuid));
    EXPECT_EQ(hd.MBRType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
    EXPECT_EQ(hd.SignatureType, SIGNATURE_TYPE_GUID);
    // Block I/O of the partition alone.
    auto *bio = Protocol<EFI_BLOCK_IO_PROTOCOL>(m, child, gEfiBlockIoProtocolGuid);
    ASSERT_NE(bio, nullptr);
    EXPECT_TRUE(bio->Media->LogicalPartition);
    EXPECT_EQ(bio->Media->LastBlock, hd.PartitionSize - 1);
    EXPECT_EQ(bio->Media->MediaId, disk->media.MediaId);
    // Block 0 of the child must be the disk's block at PartitionStart, which shows that the
    // partition's offset is added to the block number.
    std::vector<uint8_t> first(512), raw(512);
    ASSERT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, 512, first.data()), EFI_SUCCESS);
    ASSERT_EQ(disk->ReadRaw(hd.PartitionStart, 1, raw.data()), EFI_SUCCESS);
    EXPECT_EQ(first, raw);
    // This block exists on the disk but lies one past the partition, so the limit has to be the
    // partition's size and not the disk's.
    EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, hd.PartitionSize, 512, first.data()), EFI_INVALID_PARAMETER);
    // The partition info and the system partition marker.
    auto *info = Protocol<EFI_PARTITION_INFO_PROTOCOL>(m, child, gEfiPartitionInfoProtocolGuid);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Type, static_cast<UINT32>(PARTITION_TYPE_GPT));
    EXPECT_EQ(info->System, i == 0 ? 1 : 0);
    void *marker = nullptr;
    // Only the status is compared, because a marker GUID may be installed with a null interface.
    EXPECT_EQ(bs->HandleProtocol(child, &gEfiPartTypeSystemPartGuid, &marker) == EFI_SUCCESS, i == 0);
    // Each child holds its parent's disk I/O by child controller, for the partition driver.
    bool opened = false;
    for (const auto &e : OpenInfo(m, disk->handle, gEfiDiskIoProtocolGuid))
      opened |= e.ControllerHandle == child && e.AgentHandle == sd->partition.binding.DriverBindingHandle &&
                e.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
    EXPECT_TRUE(opened);
    // Each partition got a file system (recursive connect), the whole disk none.
    EXPECT_NE(Protocol<void>(m, child, gEfiSimpleFileSystemProtocolGuid), nullptr);
  }
  EXPECT_EQ(Protocol<void>(m, disk->handle, gEfiSimpleFileSystemProtocolGuid), nullptr);

  // Who holds what on the disk: block I/O by the disk I/O driver, disk I/O by the partition driver.
  auto byDriver = [&](const EFI_GUID &g) {
    // Comparing whole lists below also proves that a single driver holds each protocol, not just
    // that the expected one is among the holders.
    std::vector<EFI_HANDLE> agents;
    for (const auto &e : OpenInfo(m, disk->handle, g))
      if (e.Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) agents.push_back(e.AgentHandle);
    return agents;
  };
  EXPECT_EQ(byDriver(gEfiBlockIoProtocolGuid), std::vector<EFI_HANDLE>{sd->diskIo.binding.DriverBindingHandle});
  EXPECT_EQ(byDriver(gEfiDiskIoProtocolGuid), std::vector<EFI_HANDLE>{sd->partition.binding.DriverBindingHandle});

  // Disconnecting the disk takes the children and their file systems away.
  ASSERT_EQ(bs->DisconnectController(disk->handle, nullptr, nullptr), EFI_SUCCESS);
  // Empty as well because the disk I/O protocol is itself gone. The two driver lists below are
  // what show that the partition and mount records were released.
  EXPECT_TRUE(Children(m, disk->handle).empty());
  EXPECT_TRUE(sd->partitions.empty());
  EXPECT_TRUE(sd->mounts.empty());
  EXPECT_EQ(Protocol<void>(m, disk->handle, gEfiDiskIoProtocolGuid), nullptr);
}

TEST_F(StorageDisk, RemainingPathNamesOnePartition) {
  Machine m;
  DiskDevice *disk = AddGptDisk(m);
  EFI_BOOT_SERVICES *bs = m.BootServices();
  const auto report = disk_images::SgdiskReport(GptImage());
  const auto sig = disk_images::GuidBytes(report[1].uniqueGuid);
  EFI_GUID g;
  std::memcpy(&g, sig.data(), 16);
  // Number, start, size and signature are taken from the second entry of the sgdisk report, so the
  // node describes an existing partition. The path is not const because ConnectController takes a
  // mutable pointer.
  DevicePath remaining =
      Dp({DpHardDrive(2, report[1].firstSector, report[1].lastSector - report[1].firstSector + 1, g)});
  ASSERT_EQ(bs->ConnectController(disk->handle, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(remaining.data()),
                                  FALSE),
            EFI_SUCCESS);
  const auto children = Children(m, disk->handle);
  // The disk has two partitions, but the remaining path limits the driver to creating the one it
  // names.
  ASSERT_EQ(children.size(), 1u);
  HARDDRIVE_DEVICE_PATH hd;
  std::memcpy(&hd, LastNode(PathOf(m, children[0])), sizeof hd);
  EXPECT_EQ(hd.PartitionNumber, 2u);
  // Not recursive: no file system yet.
  EXPECT_EQ(Protocol<void>(m, children[0], gEfiSimpleFileSystemProtocolGuid), nullptr);
}

TEST_F(StorageDisk, FilesOnTheSystemPartition) {
  Machine m;
  DiskDevice *disk = AddGptDisk(m);
  ASSERT_EQ(m.BootServices()->ConnectController(disk->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  const auto children = Children(m, disk->handle);
  ASSERT_EQ(children.size(), 2u);
  EFI_FILE_PROTOCOL *root = Root(m, children[0]);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Revision, EFI_FILE_PROTOCOL_REVISION2);

  struct Case {
    const char16_t *name;
    EFI_STATUS status;
    std::vector<uint8_t> contents;  // files
  };
  const std::vector<uint8_t> loader = LoaderImage();
  const Case cases[] = {
      {u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_SUCCESS, loader},
      {u"efi\\boot\\bootx64.efi", EFI_SUCCESS, loader},
      {u"\\EFI\\.\\vendor\\..\\BOOT\\\\BootX64.efi", EFI_SUCCESS, loader},
      {u"EFI\\VENDOR\\a file with a RATHER long name.CFG", EFI_SUCCESS, Pattern(3000, 7)},
      {u"EFI\\vendor\\AFILEW~1.CFG", EFI_SUCCESS, Pattern(3000, 7)},
      {u"EFI\\vendor\\small.txt.", EFI_SUCCESS, Pattern(100, 9)},
      {u"\\EFI\\BOOT\\BOOTIA32.EFI", EFI_NOT_FOUND, {}},
      {u"\\EFI\\BOOT\\BOOTX64.EFI\\more", EFI_NOT_FOUND, {}},
      {u"\\..\\EFI", EFI_NOT_FOUND, {}},
      {u"EFI/BOOT/BOOTX64.EFI", EFI_NOT_FOUND, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    EFI_FILE_PROTOCOL *f = nullptr;
    ASSERT_EQ(root->Open(root, &f, c.name, EFI_FILE_MODE_READ, 0), c.status);
    // A failed open leaves no handle, so there is nothing to read or close.
    if (c.status != EFI_SUCCESS) continue;
    EFI_STATUS s;
    EXPECT_EQ(ReadWhole(f, &s), c.contents);
    EXPECT_EQ(s, EFI_SUCCESS);
    // At the end, a read gives nothing; past the end, an error.
    UINTN size = 10;
    uint8_t buf[10];
    EXPECT_EQ(f->Read(f, &size, buf), EFI_SUCCESS);
    EXPECT_EQ(size, 0u);
    // Moving past the end is itself allowed; the read that follows is what fails. The size is set
    // again before it because the empty read left 0 there.
    EXPECT_EQ(f->SetPosition(f, c.contents.size() + 1), EFI_SUCCESS);
    size = 10;
    EXPECT_EQ(f->Read(f, &size, buf), EFI_DEVICE_ERROR);
    EXPECT_EQ(f->Close(f), EFI_SUCCESS);
  }

  // File information, positions and the read-only rules on one file.
  EFI_FILE_PROTOCOL *f = nullptr;
  ASSERT_EQ(root->Open(root, &f, u"\\EFI\\vendor\\A file with a rather long name.cfg", EFI_FILE_MODE_READ, 0),
            EFI_SUCCESS);
  EFI_STATUS s;
  const auto info = GetInfo(f, gEfiFileInfoGuid, &s);
  ASSERT_EQ(s, EFI_SUCCESS);
  EFI_FILE_INFO fi;
  // Only the fixed part fits the structure; the variable-length name is read from the original
  // buffer.
  std::memcpy(&fi, info.data(), SIZE_OF_EFI_FILE_INFO);
  EXPECT_EQ(fi.Size, info.size());
  EXPECT_EQ(fi.FileSize, 3000u);
  EXPECT_EQ(fi.PhysicalSize, 3072u);  // six 512-byte clusters
  EXPECT_EQ(fi.Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_GE(fi.ModificationTime.Year, 2020);
  EXPECT_EQ(fi.ModificationTime.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
  EXPECT_EQ(InfoName(info), u"A file with a rather long name.cfg");
  // Room for the fixed part but not for the name, which needs 70 more bytes for 34 characters and
  // a NUL. The call fails and reports the full size.
  UINTN small = SIZE_OF_EFI_FILE_INFO;
  std::vector<uint8_t> buf(small);
  EXPECT_EQ(f->GetInfo(f, &gEfiFileInfoGuid, &small, buf.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, info.size());
  EXPECT_EQ(f->SetPosition(f, 2990), EFI_SUCCESS);
  UINT64 pos = 0;
  EXPECT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 2990u);
  // From position 2990 of 3000 only 10 bytes remain, so a request for 100 succeeds and n drops to
  // 10.
  UINTN n = 100;
  std::vector<uint8_t> tail(100);
  EXPECT_EQ(f->Read(f, &n, tail.data()), EFI_SUCCESS);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(std::memcmp(tail.data(), Pattern(3000, 7).data() + 2990, 10), 0);
  // All bits set is the UEFI request to go to the end of the file, not a literal offset, so the
  // position becomes 3000.
  EXPECT_EQ(f->SetPosition(f, ~0ull), EFI_SUCCESS);
  EXPECT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 3000u);
  n = 4;
  EXPECT_EQ(f->Write(f, &n, tail.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(f->SetInfo(f, &gEfiFileInfoGuid, info.size(), const_cast<uint8_t *>(info.data())), EFI_WRITE_PROTECTED);
  EXPECT_EQ(f->Flush(f), EFI_WRITE_PROTECTED);
  // A valid GUID that names no kind of file information.
  EXPECT_EQ(f->GetInfo(f, &gEfiPartTypeSystemPartGuid, &n, tail.data()), EFI_UNSUPPORTED);
  // Deleting fails on the read-only volume, yet the handle is gone afterwards, so no Close
  // follows.
  EXPECT_EQ(f->Delete(f), EFI_WARN_DELETE_FAILURE);  // closes the handle

  // Opening for writing or creating is refused on the read-only volume; bad modes are invalid.
  struct ModeCase {
    UINT64 mode;
    UINT64 attributes;
    EFI_STATUS status;
  };
  // Bad combinations are reported ahead of write protection: the third row differs from the second
  // in its attributes alone and becomes invalid. Write without read, and create without write, are
  // not modes UEFI allows.
  const ModeCase modes[] = {
      {EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0, EFI_WRITE_PROTECTED},
      {EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0, EFI_WRITE_PROTECTED},
      {EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0x40, EFI_INVALID_PARAMETER},
      {EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER},
      {EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE, 0, EFI_INVALID_PARAMETER},
  };
  for (const ModeCase &c : modes) {
    SCOPED_TRACE(c.mode);
    EFI_FILE_PROTOCOL *g = nullptr;
    EXPECT_EQ(root->Open(root, &g, u"\\new.txt", c.mode, c.attributes), c.status);
    // An existing file gets the same answer as the missing one above, so the mode decides before
    // the name is looked up.
    EXPECT_EQ(root->Open(root, &g, u"\\EFI\\BOOT\\BOOTX64.EFI", c.mode, c.attributes), c.status);
  }

  // Directories: entries as EFI_FILE_INFO, one per read, then an empty read; rewind to 0 only.
  EFI_FILE_PROTOCOL *dir = nullptr;
  ASSERT_EQ(root->Open(root, &dir, u"\\EFI\\vendor", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  std::vector<std::u16string> names;
  for (int i = 0; i < 10; i++) {
    std::vector<uint8_t> entry(200);
    // Ten bytes are too few for an entry. The failed read stores the needed size and does not move
    // on, so the second read gets the same entry. After four entries the read succeeds with size
    // 0, even with this small buffer.
    UINTN size = 10;
    ASSERT_EQ(dir->Read(dir, &size, entry.data()), i < 4 ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS);
    if (i >= 4) {
      EXPECT_EQ(size, 0u);
      break;
    }
    ASSERT_EQ(dir->Read(dir, &size, entry.data()), EFI_SUCCESS);
    names.push_back(InfoName(entry));
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"A file with a rather long name.cfg", u"small.txt"}));
  EXPECT_EQ(dir->SetPosition(dir, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(dir->GetPosition(dir, &pos), EFI_UNSUPPORTED);
  EXPECT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);
  n = 0;
  // A directory refuses writing as unsupported, where the file above answered write protected.
  EXPECT_EQ(dir->Write(dir, &n, nullptr), EFI_UNSUPPORTED);
  // Relative opens from the directory, and "..".
  EFI_FILE_PROTOCOL *g = nullptr;
  ASSERT_EQ(dir->Open(dir, &g, u"..\\BOOT\\BOOTX64.EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadWhole(g), loader);
  // A name relative to a file does not open.
  EFI_FILE_PROTOCOL *h = nullptr;
  EXPECT_EQ(g->Open(g, &h, u"small.txt", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // A leading backslash starts at the volume root, so an absolute name opens even from a plain
  // file, while the relative one above has no directory to start in.
  EXPECT_EQ(g->Open(g, &h, u"\\EFI\\vendor\\small.txt", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(h->Close(h), EFI_SUCCESS);
  EXPECT_EQ(g->Close(g), EFI_SUCCESS);
  EXPECT_EQ(dir->Close(dir), EFI_SUCCESS);

  // The volume: read-only, label, sizes.
  const auto fsInfo = GetInfo(root, gEfiFileSystemInfoGuid, &s);
  ASSERT_EQ(s, EFI_SUCCESS);
  EFI_FILE_SYSTEM_INFO fsi;
  std::memcpy(&fsi, fsInfo.data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
  EXPECT_TRUE(fsi.ReadOnly);
  EXPECT_EQ(fsi.BlockSize, 512u);
  EXPECT_GT(fsi.VolumeSize, 30u << 20);
  EXPECT_LT(fsi.FreeSpace, fsi.VolumeSize);
  // The label follows the fixed part of the structure here, while the label information type read
  // next consists of the string alone.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(fsInfo.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO)), u"ESP");
  const auto label = GetInfo(root, gEfiFileSystemVolumeLabelInfoIdGuid, &s);
  ASSERT_EQ(s, EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(label.data())), u"ESP");
  const auto rootInfo = GetInfo(root, gEfiFileInfoGuid, &s);
  ASSERT_EQ(s, EFI_SUCCESS);
  EXPECT_NE(reinterpret_cast<const EFI_FILE_INFO *>(rootInfo.data())->Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ(root->Close(root), EFI_SUCCESS);
  // The count covers directories and the root as well as files, so a Close left out anywhere above
  // would show here.
  EXPECT_EQ(FindStorageDrivers(m)->OpenFileCount(), 0u);

  // A closed handle is not a handle any more.
  EXPECT_EQ(root->Close(root), EFI_INVALID_PARAMETER);
}

TEST_F(StorageDisk, LoadImageFromTheSystemPartition) {
  Machine m;
  DiskDevice *disk = AddGptDisk(m);
  EFI_BOOT_SERVICES *bs = m.BootServices();
  ASSERT_EQ(bs->ConnectController(disk->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  const auto children = Children(m, disk->handle);
  ASSERT_FALSE(children.empty());
  // The partition's own device path followed by a file path node. LoadImage finds the partition
  // handle by the first part and opens the rest through its file system, which is why the connect
  // has to be recursive.
  const DevicePath file = Dp({DpCopy(PathOf(m, children[0])), DpFile(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  EFI_HANDLE image = nullptr;
  // The null source buffer and zero size make LoadImage read the file from the path.
  ASSERT_EQ(bs->LoadImage(TRUE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
                                                         const_cast<uint8_t *>(file.data())),
                          nullptr, 0, &image),
            EFI_SUCCESS);
  auto *loaded = Protocol<EFI_LOADED_IMAGE_PROTOCOL>(m, image, gEfiLoadedImageProtocolGuid);
  ASSERT_NE(loaded, nullptr);
  // The image belongs to the partition it was read from, not to the disk handle.
  EXPECT_EQ(loaded->DeviceHandle, children[0]);
  EXPECT_EQ(FindStorageDrivers(m)->OpenFileCount(), 0u);  // the loader closed what it opened
  EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
}

TEST_F(StorageDisk, MbrChildren) {
  // The second partition is given no file system, so the recursive connect has to leave it without
  // a mount.
  const std::vector<GptPartitionSpec> layout = {{disk_images::kFat16Bytes, "EF00", "", "", DataSpec()},
                                                {disk_images::kFat12Bytes, "0700", "", "", std::nullopt}};
  const std::string image = disk_images::CachedMbrDisk(32ull << 20, layout);
  const auto report = disk_images::SgdiskReport(image);
  Machine m;
  DiskConfig c;
  // The image is given as bytes here, so the signature can be patched in without changing the
  // image file on the host.
  c.image = disk_images::ReadFileBytes(image);
  const uint8_t signature[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  // Offset 440 of an MBR holds the 4-byte disk signature. Each partition node must carry those
  // same bytes, and its number tells the partitions apart.
  std::memcpy(&c.image[440], signature, 4);
  c.path = kUsbPath;
  c.removable = true;
  c.logicalBlocksPerPhysicalBlock = 8;  // 4 KiB physical blocks
  DiskDevice *disk = AddDisk(m, c);
  ASSERT_EQ(m.BootServices()->ConnectController(disk->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  const auto children = Children(m, disk->handle);
  ASSERT_EQ(children.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    HARDDRIVE_DEVICE_PATH hd;
    std::memcpy(&hd, LastNode(PathOf(m, children[i])), sizeof hd);
    // Partition numbers start at 1 while the list index starts at 0.
    EXPECT_EQ(hd.PartitionNumber, i + 1);
    EXPECT_EQ(hd.PartitionStart, report[i].firstSector);
    EXPECT_EQ(hd.PartitionSize, report[i].lastSector - report[i].firstSector + 1);
    EXPECT_EQ(std::memcmp(hd.Signature, signature, 4), 0);
    EXPECT_EQ(hd.MBRType, MBR_TYPE_PCAT);
    EXPECT_EQ(hd.SignatureType, SIGNATURE_TYPE_MBR);
    auto *bio = Protocol<EFI_BLOCK_IO_PROTOCOL>(m, children[i], gEfiBlockIoProtocolGuid);
    EXPECT_TRUE(bio->Media->RemovableMedia);
    // A logical partition reports no physical block geometry of its own.
    EXPECT_EQ(bio->Media->LowestAlignedLba, 0u);
    EXPECT_EQ(bio->Media->LogicalBlocksPerPhysicalBlock, 1u);
    EXPECT_EQ(bio->Media->OptimalTransferLengthGranularity, 0u);
  }
  // The parent keeps its value of 8, so the children have media data of their own instead of
  // sharing the disk's.
  EXPECT_EQ(disk->media.LogicalBlocksPerPhysicalBlock, 8u);
  // The first partition holds a FAT16 volume, the second nothing.
  EFI_FILE_PROTOCOL *root = Root(m, children[0]);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *f = nullptr;
  ASSERT_EQ(root->Open(root, &f, u"NOTES.TXT", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadWhole(f), Pattern(5000, 3));
  f->Close(f);
  root->Close(root);
  EXPECT_EQ(Protocol<void>(m, children[1], gEfiSimpleFileSystemProtocolGuid), nullptr);
}

// A volume that fills the disk has no partition table, so the FAT driver must bind to the disk
// handle itself. The three image sizes go with 12, 16 and 32-bit FAT entries, and the 20000-byte
// file takes 40 clusters, so each entry width is used to follow a chain.
TEST(StorageDiskVolumes, WholeDiskFatOfEachType) {
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE(bits);
    FatSpec def;
    def.fatBits = bits;
    def.sectorsPerCluster = 1;
    def.label = "STICK";
    // Seeding with the FAT width gives each image its own contents, so data from the wrong image
    // would not match.
    def.files = {{"EFI/BOOT/BOOTX64.EFI", Pattern(20000, static_cast<uint8_t>(bits))}};
    const uint64_t size = bits == 12 ? disk_images::kFat12Bytes
                          : bits == 16 ? disk_images::kFat16Bytes
                                       : disk_images::kFat32Bytes;
    Machine m;
    DiskConfig c;
    c.imagePath = disk_images::CachedFatImage(size, def);
    c.path = kUsbPath;
    c.removable = true;
    DiskDevice *disk = AddDisk(m, c);
    ASSERT_EQ(m.BootServices()->ConnectController(disk->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
    // A FAT boot sector ends in the same two signature bytes as an MBR, so the partition driver
    // must tell them apart and make no children.
    EXPECT_TRUE(Children(m, disk->handle).empty());
    EFI_FILE_PROTOCOL *root = Root(m, disk->handle);
    ASSERT_NE(root, nullptr);
    EFI_FILE_PROTOCOL *f = nullptr;
    ASSERT_EQ(root->Open(root, &f, u"\\efi\\boot\\bootx64.efi", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    EXPECT_EQ(ReadWhole(f), Pattern(20000, static_cast<uint8_t>(bits)));
    f->Close(f);
    root->Close(root);
  }
}

// FAT entry `cluster` set to `value` in every FAT copy of a FAT16 volume image.
void SetFat16Entry(std::vector<uint8_t> &img, uint64_t volumeOffset, uint32_t cluster, uint16_t value) {
  const uint8_t *bs = img.data() + volumeOffset;
  // The layout comes from the volume's boot sector: bytes per sector, reserved sectors in front of
  // the first FAT, number of FATs, and sectors per FAT.
  const uint32_t bps = bs[11] | (bs[12] << 8), reserved = bs[14] | (bs[15] << 8), fats = bs[16],
                 fatSectors = bs[22] | (bs[23] << 8);
  for (uint32_t f = 0; f < fats; f++) {
    // An entry takes two bytes. With 512-byte sectors, one reserved sector and 32 sectors per FAT,
    // cluster 5 in the second copy is at (1 + 32) * 512 + 10 = 16906. Changing each copy keeps
    // them in agreement, so it does not matter which one is read.
    uint8_t *p = img.data() + volumeOffset + (reserved + f * fatSectors) * bps + cluster * 2;
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
  }
}

TEST(StorageDiskVolumes, ClusterLoopIsAnErrorNotAHang) {
  FatSpec def;
  def.fatBits = 16;
  def.sectorsPerCluster = 1;
  def.files = {{"LOOP.BIN", Pattern(4096, 1)}};
  std::vector<uint8_t> img =
      disk_images::ReadFileBytes(disk_images::CachedFatImage(disk_images::kFat16Bytes, def));
  // The file's first cluster: the root directory's first entry.
  const uint32_t bps = img[11] | (img[12] << 8), reserved = img[14] | (img[15] << 8), fats = img[16],
                 fatSectors = img[22] | (img[23] << 8);
  // On FAT16 the root directory starts right behind the last FAT copy.
  const size_t entry = (reserved + fats * fatSectors) * bps;
  // Short names are stored as 8 + 3 characters padded with blanks. The check makes sure that the
  // right entry was found before its cluster number is used.
  ASSERT_EQ(std::memcmp(&img[entry], "LOOP    BIN", 11), 0);
  const uint32_t first = img[entry + 26] | (img[entry + 27] << 8);
  // The file fills eight clusters, taken to be consecutive from first. The chain then runs first,
  // +1, +2, +3, +1 and so on without reaching an end mark.
  SetFat16Entry(img, 0, first + 3, static_cast<uint16_t>(first + 1));  // the fourth cluster leads back to the second

  Machine m;
  DiskConfig c;
  c.image = img;
  c.path = kUsbPath;
  DiskDevice *disk = AddDisk(m, c);
  ASSERT_EQ(m.BootServices()->ConnectController(disk->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *root = Root(m, disk->handle);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *f = nullptr;
  // The loop is found when the file is opened, before any data is read. No handle is created, so
  // only the root needs closing.
  EXPECT_EQ(root->Open(root, &f, u"loop.bin", EFI_FILE_MODE_READ, 0), EFI_VOLUME_CORRUPTED);
  root->Close(root);
  EXPECT_EQ(FindStorageDrivers(m)->OpenFileCount(), 0u);
}

TEST(StorageDiskVolumes, MalformedBootSectorGivesNoFileSystem) {
  FatSpec def;
  def.fatBits = 12;
  std::vector<uint8_t> img =
      disk_images::ReadFileBytes(disk_images::CachedFatImage(disk_images::kFat12Bytes, def));
  img[19] = 0xFF, img[20] = 0xFF;  // more sectors than the disk has
  Machine m;
  DiskConfig c;
  c.image = img;
  c.path = kUsbPath;
  DiskDevice *disk = AddDisk(m, c);
  // The status is left unchecked: what counts is that the disk I/O driver still attached while the
  // FAT driver declined the volume.
  m.BootServices()->ConnectController(disk->handle, nullptr, nullptr, TRUE);
  EXPECT_EQ(Protocol<void>(m, disk->handle, gEfiSimpleFileSystemProtocolGuid), nullptr);
  EXPECT_NE(Protocol<void>(m, disk->handle, gEfiDiskIoProtocolGuid), nullptr);
}

TEST(StorageBlockIo, ReadBlocksChecks) {
  Machine m;
  DiskConfig c;
  c.image = Pattern(64 * 512, 5);
  c.path = kSataPath;
  c.ioAlign = 8;
  c.mediaId = 7;
  // The protocol is called directly, so the drivers above block I/O are not needed.
  c.withDrivers = false;
  DiskDevice *disk = AddDisk(m, c);
  EFI_BLOCK_IO_PROTOCOL *bio = &disk->blockIo;
  EXPECT_EQ(bio->Revision, EFI_BLOCK_IO_PROTOCOL_REVISION3);
  EXPECT_EQ(bio->Media->LastBlock, 63u);
  EXPECT_FALSE(bio->Media->LogicalPartition);
  // Aligned to 16 so that buf meets the required alignment of 8 and buf + 4 breaks it.
  alignas(16) uint8_t buf[2048];
  struct Case {
    const char *what;
    UINT32 mediaId;
    EFI_LBA lba;
    UINTN size;
    void *buffer;
    EFI_STATUS status;
  };
  // An empty request succeeds even with a block past the end and no buffer. Two blocks from 63
  // would need block 64, one too many. The highest block number would wrap to 0 if the count were
  // simply added, so the range check has to allow for overflow.
  const Case cases[] = {
      {"two blocks", 7, 3, 1024, buf, EFI_SUCCESS},
      {"last block", 7, 63, 512, buf, EFI_SUCCESS},
      {"nothing", 7, 100, 0, nullptr, EFI_SUCCESS},
      {"another medium", 6, 0, 512, buf, EFI_MEDIA_CHANGED},
      {"not whole blocks", 7, 0, 700, buf, EFI_BAD_BUFFER_SIZE},
      {"past the end", 7, 63, 1024, buf, EFI_INVALID_PARAMETER},
      {"start past the end", 7, 64, 512, buf, EFI_INVALID_PARAMETER},
      {"block number overflowing", 7, ~0ull, 512, buf, EFI_INVALID_PARAMETER},
      {"misaligned buffer", 7, 0, 512, buf + 4, EFI_INVALID_PARAMETER},
      {"no buffer", 7, 0, 512, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(bio->ReadBlocks(bio, k.mediaId, k.lba, k.size, k.buffer), k.status);
    // The empty request is skipped because nothing was copied into buf for it.
    if (k.status == EFI_SUCCESS && k.size) {
      EXPECT_EQ(std::memcmp(buf, c.image.data() + k.lba * 512, k.size), 0);
    }
  }
  // Writes stay in memory and read back; a read-only medium refuses them.
  std::vector<uint8_t> block(512, 0xA5);
  ASSERT_EQ(bio->WriteBlocks(bio, 7, 10, 512, block.data()), EFI_SUCCESS);
  ASSERT_EQ(bio->ReadBlocks(bio, 7, 10, 512, buf), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buf, block.data(), 512), 0);
  // The protocol reads the flag at each call, so a change to the disk's media takes effect without
  // reinstalling anything.
  disk->media.ReadOnly = TRUE;
  EXPECT_EQ(bio->WriteBlocks(bio, 7, 10, 512, block.data()), EFI_WRITE_PROTECTED);
}

TEST(StorageBlockIo, MediaRemovalAndDiskInfo) {
  FatSpec def;
  def.fatBits = 12;
  def.files = {{"A.TXT", Pattern(10, 1)}};
  Machine m;
  DiskConfig c;
  c.imagePath = disk_images::CachedFatImage(disk_images::kFat12Bytes, def);
  c.path = Dp({DpPciRoot(0), DpPci(0x17, 0), DpSata(2, 0xFFFF, 0)});
  c.removable = true;
  // The empty inquiry data is why Inquiry answers not found below, and the closing 2 and 0 are the
  // channel and device that WhichIde reports.
  c.diskInfo = DiskInfoConfig{gEfiDiskInfoAhciInterfaceGuid, AtaIdentifyData("SN-0042", "Emulated SATA disk"), {}, {},
                              18, 2, 0};
  DiskDevice *disk = AddDisk(m, c);
  EFI_BOOT_SERVICES *bs = m.BootServices();

  auto *info = Protocol<EFI_DISK_INFO_PROTOCOL>(m, disk->handle, gEfiDiskInfoProtocolGuid);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(GuidEqual(info->Interface, gEfiDiskInfoAhciInterfaceGuid));
  uint8_t id[512];
  // Too small on purpose: the call fails and stores 512, and the second call reuses that value as
  // its size.
  UINT32 size = 100;
  EXPECT_EQ(info->Identify(info, id, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 512u);
  ASSERT_EQ(info->Identify(info, id, &size), EFI_SUCCESS);
  // The serial number starts at byte 20. Padded to "SN-0042 ", its pairs SN, -0, 04 and "2 "
  // become NS, 0-, 40 and " 2".
  EXPECT_EQ(std::string(reinterpret_cast<char *>(id + 20), 8), "NS0-40 2");  // ATA strings swap byte pairs
  size = sizeof id;
  EXPECT_EQ(info->Inquiry(info, id, &size), EFI_NOT_FOUND);
  // Preset to 9 so that a device number of 0 can only come from the call.
  UINT32 channel = 9, device = 9;
  EXPECT_EQ(info->WhichIde(info, &channel, &device), EFI_SUCCESS);
  EXPECT_EQ(channel, 2u);
  EXPECT_EQ(device, 0u);

  ASSERT_EQ(bs->ConnectController(disk->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *root = Root(m, disk->handle);
  ASSERT_NE(root, nullptr);
  const UINT32 before = disk->media.MediaId;
  // Taking the medium out reinstalls block I/O: the drivers above let go, open files are stale.
  ASSERT_EQ(disk->SetMediaPresent(false), EFI_SUCCESS);
  // The identifier changes when the medium goes, so requests that still carry the old one can be
  // recognised.
  EXPECT_NE(disk->media.MediaId, before);
  EXPECT_EQ(Protocol<void>(m, disk->handle, gEfiSimpleFileSystemProtocolGuid), nullptr);
  EFI_FILE_PROTOCOL *f = nullptr;
  EXPECT_EQ(root->Open(root, &f, u"A.TXT", EFI_FILE_MODE_READ, 0), EFI_DEVICE_ERROR);
  uint8_t block[512];
  // The current identifier is passed, so the answer is about the absent medium and not about a
  // changed one.
  EXPECT_EQ(disk->blockIo.ReadBlocks(&disk->blockIo, disk->media.MediaId, 0, 512, block), EFI_NO_MEDIA);
  // A stale handle can no longer open files but still has to be closed, and closing it works
  // without the medium.
  EXPECT_EQ(root->Close(root), EFI_SUCCESS);
  // Putting it back gives a file system again.
  ASSERT_EQ(disk->SetMediaPresent(true), EFI_SUCCESS);
  // The status is not checked, since reinstalling block I/O may already have connected the
  // drivers, which would leave this call nothing to do.
  bs->ConnectController(disk->handle, nullptr, nullptr, TRUE);
  // A new root is needed, because the handle from before the removal belonged to the old mount and
  // was closed.
  root = Root(m, disk->handle);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->Open(root, &f, u"A.TXT", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadWhole(f), Pattern(10, 1));
  f->Close(f);
  root->Close(root);
}

}  // namespace
}  // namespace emu

// A disk image that is not a file: refused at once (a FIFO would otherwise block in open).
TEST(StorageBlockIo, ImageThatIsNotAFileIsRefused) {
  const std::string dir = disk_images::ScratchDir(TEST_WORK_DIR);
  const std::string fifo = dir + "/fifo.img";
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The directory is the second kind of path that exists without being a regular file; both must
  // be refused with a runtime_error.
  for (const std::string &path : {fifo, dir}) {
    SCOPED_TRACE(path);
    emu::Machine m;
    emu::DiskConfig cfg;
    cfg.imagePath = path;
    EXPECT_THROW(emu::AddDisk(m, cfg), std::runtime_error);
  }
}
