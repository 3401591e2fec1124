// The read-only FAT file system driver: driver binding, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and
// EFI_FILE_PROTOCOL (UEFI 2.10, 13.4 and 13.5) over the FAT volume reader.
#include <cstring>

#include "emulator/machine.h"
#include "emulator/core/services_internal.h"
#include "emulator/storage/storage_drivers.h"
#include "emulator/storage/storage_internal.h"

namespace emu {

namespace {

// Longest name a FAT long entry can hold, in UTF-16 units. DoOpen applies it to each path
// component after trimming, not to the whole path.
constexpr size_t kMaxNameChars = 255;

// The cast relies on the binding protocol being the first member of StorageDriver, so the pointer
// firmware passes back is also the record's address.
StorageDrivers *OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return reinterpret_cast<StorageDriver *>(This)->owner;
}

// Same layout rule as OwnerOf: FatMount must start with its file system protocol.
FatMount &MountOf(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This) { return *reinterpret_cast<FatMount *>(This); }

// Used for trace text only. Callers build it before any parameter check, so a null name has to be
// handled here.
std::string Name(const CHAR16 *s) { return s ? QuoteName(s) : "NULL"; }

// ---- File handles ---------------------------------------------------------------------------

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer);
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                              VOID *Buffer);
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

// The caller gets an open handle at position 0 with an empty path, which stands for the root
// directory. DoOpen fills in the path and cluster chain afterwards, while OpenVolume hands the
// handle out as it is.
FatFileHandle *MakeHandle(const std::shared_ptr<FatMount> &mount) {
  auto *h = new FatFileHandle();
  h->owner = mount->owner;
  // The shared reference keeps the mount record alive for as long as the handle is open, so a file
  // can outlast the driver's stop and still find the detached flag.
  h->mount = mount;
  EFI_FILE_PROTOCOL &p = h->protocol;
  p.Revision = EFI_FILE_PROTOCOL_REVISION2;
  p.Open = FileOpen;
  p.Close = FileClose;
  p.Delete = FileDelete;
  p.Read = FileRead;
  p.Write = FileWrite;
  p.GetPosition = FileGetPosition;
  p.SetPosition = FileSetPosition;
  p.GetInfo = FileGetInfo;
  p.SetInfo = FileSetInfo;
  p.Flush = FileFlush;
  p.OpenEx = FileOpenEx;
  p.ReadEx = FileReadEx;
  p.WriteEx = FileWriteEx;
  p.FlushEx = FileFlushEx;
  // Membership in this set is what makes a handle open. HandleOf refuses any handle that is not in
  // it, so a handle left out here could never be used or even closed.
  mount->owner->files.insert(h);
  return h;
}

// The open handle behind `This`, or nullptr (with a diagnostic) for a handle already closed.
// (Handle records live as long as the machine, so a closed one can still be recognised.)
FatFileHandle *HandleOf(EFI_FILE_PROTOCOL *This) {
  auto *h = reinterpret_cast<FatFileHandle *>(This);
  // The null test must come first, as the other two read through the pointer. Release leaves the
  // owner set, so for a closed handle it is the lookup in the owner's set that fails.
  if (This == nullptr || h->owner == nullptr || h->owner->files.count(h) == 0) {
    Machine &m = M();
    m.Diagnose("file protocol called on a handle that is not open (" + m.Sym(This) + ")");
    return nullptr;
  }
  return h;
}

// The state every operation starts from: a live handle on a volume still mounted, on the
// medium it was mounted from.
EFI_STATUS Usable(FatFileHandle *h) {
  // HandleOf returns null for a closed or null handle, so callers can pass its result straight in
  // and have that case become EFI_INVALID_PARAMETER.
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  const FatMount &m = *h->mount;
  // Tested before the block I/O interface is touched: once the driver has been stopped, that
  // interface may no longer be there to read.
  if (m.detached) return EFI_DEVICE_ERROR;
  if (!m.blockIo->Media->MediaPresent) return EFI_NO_MEDIA;
  // Catches a medium that was swapped or reinserted. The cached directory entries and cluster
  // chains describe the medium seen at mount time and mean nothing on another one.
  if (m.blockIo->Media->MediaId != m.mediaId) return EFI_MEDIA_CHANGED;
  return EFI_SUCCESS;
}

// Closes a handle without freeing it: the record moves from the open set to the closed list, so a
// later call with the stale pointer reads valid memory and HandleOf can report it. The mount
// reference, path and chain are dropped at once, because the record itself stays around.
void Release(FatFileHandle *h) {
  StorageDrivers *sd = h->owner;
  sd->files.erase(h);
  sd->closedFiles.emplace_back(h);
  h->mount.reset();
  h->path.clear();
  h->chain.clear();
}

// EFI_TIME from a FAT date and time (and 10 ms units); all zero when the date is unset.
EFI_TIME FatTime(uint16_t date, uint16_t time, uint8_t tenths) {
  // FAT packs a date as 7 bits of years since 1980, 4 of month and 5 of day, and a time as 5 bits
  // of hours, 6 of minutes and 5 of two-second steps.
  EFI_TIME t{};
  if (date == 0) return t;
  t.Year = static_cast<UINT16>(1980 + (date >> 9));
  t.Month = static_cast<UINT8>((date >> 5) & 0x0F);
  t.Day = static_cast<UINT8>(date & 0x1F);
  t.Hour = static_cast<UINT8>(time >> 11);
  t.Minute = static_cast<UINT8>((time >> 5) & 0x3F);
  // The time field counts in steps of two seconds, and the 10 ms units run past one second to
  // supply the odd one. A step count of 10 with 150 units gives 10 * 2 + 1 = 21 seconds, and the
  // remaining 50 units become 500,000,000 ns.
  t.Second = static_cast<UINT8>((time & 0x1F) * 2 + tenths / 100);
  t.Nanosecond = static_cast<UINT32>(tenths % 100) * 10000000u;
  t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return t;
}

// The EFI_FILE_INFO of an entry (nullptr: the root directory), as bytes.
std::vector<uint8_t> FileInfoOf(const FatMount &m, const FatDirEntry *e) {
  const std::u16string name = e ? e->name : std::u16string();
  // The record is variable in length: the fixed part, then the name with its terminator. An
  // 8-character name adds 18 bytes, and the root's empty name adds 2.
  std::vector<uint8_t> out(SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16), 0);
  EFI_FILE_INFO info{};
  info.Size = out.size();
  const uint64_t cluster = m.volume->ClusterBytes();
  if (e == nullptr || e->IsDirectory()) {
    // A directory's size is what its clusters hold (the root's is not reported).
    std::vector<uint32_t> chain;
    // Stays 0 for the root, for a directory without a first cluster and for one whose chain cannot
    // be read. A bad chain therefore does not make the whole query fail.
    uint64_t bytes = 0;
    if (e != nullptr && e->firstCluster != 0 && !EFI_ERROR(m.volume->Chain(e->firstCluster, chain)))
      bytes = chain.size() * cluster;
    info.FileSize = info.PhysicalSize = bytes;
    info.Attribute = EFI_FILE_DIRECTORY;
  } else {
    info.FileSize = e->size;
    // Rounds up to whole clusters: 5000 bytes with 4096-byte clusters occupy 2 of them, so 8192 is
    // reported. An empty file gives 0.
    info.PhysicalSize = (e->size + cluster - 1) / cluster * cluster;
  }
  if (e != nullptr) {
    // Replaces the directory attribute set above with the entry's own bits, which include the
    // directory bit for a directory. The mask drops bits that UEFI does not define, such as FAT's
    // volume label bit. The root has no entry, so it keeps the plain directory attribute and
    // all-zero times.
    info.Attribute = e->attributes & EFI_FILE_VALID_ATTR;
    info.CreateTime = FatTime(e->createDate, e->createTime, e->createTenths);
    // FAT stores only a date for the last access, so the time of day is reported as midnight.
    info.LastAccessTime = FatTime(e->accessDate, 0, 0);
    info.ModificationTime = FatTime(e->writeDate, e->writeTime, 0);
  }
  // Only the fixed part is copied from the structure. The name then starts right behind it, at the
  // offset where callers expect the FileName member.
  std::memcpy(out.data(), &info, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(out.data() + SIZE_OF_EFI_FILE_INFO, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
  return out;
}

// Hands out an information record under the usual size rules.
EFI_STATUS CopyInfo(const std::vector<uint8_t> &info, UINTN *BufferSize, VOID *Buffer) {
  // The size is checked before the buffer pointer, so a caller may ask with size 0 and a null
  // buffer, learn the size needed and call again. Nothing is written to the buffer when it is too
  // small.
  if (*BufferSize < info.size()) {
    *BufferSize = info.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, info.data(), info.size());
  *BufferSize = info.size();
  return EFI_SUCCESS;
}

// Splits a path at '\'; empty components (doubled or trailing separators) are dropped.
std::vector<std::u16string> Components(const CHAR16 *name) {
  // For example, "\EFI\\BOOT\" gives "EFI" and "BOOT". The leading separator is lost here too, so
  // DoOpen looks at the first character itself to tell an absolute path from a relative one.
  std::vector<std::u16string> out;
  std::u16string cur;
  for (const CHAR16 *p = name; *p; p++) {
    if (*p == u'\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Trailing blanks and periods are not part of a FAT name.
std::u16string TrimName(std::u16string n) {
  while (!n.empty() && (n.back() == u' ' || n.back() == u'.')) n.pop_back();
  return n;
}

EFI_STATUS DoOpen(FatFileHandle *h, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode,
                  UINT64 Attributes) {
  if (NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  constexpr UINT64 kRead = EFI_FILE_MODE_READ, kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                   kCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
  // UEFI allows just these three combinations; write without read, or create without write, is
  // invalid. These checks come before the handle and the medium are looked at.
  if (OpenMode != kRead && OpenMode != kReadWrite && OpenMode != kCreate) return EFI_INVALID_PARAMETER;
  if (OpenMode == kCreate && (Attributes & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = Usable(h);
  if (EFI_ERROR(s)) return s;
  // Refused before the name is looked up, so a write or create request gets this status whether or
  // not the file exists.
  if (OpenMode != kRead) return EFI_WRITE_PROTECTED;  // nothing on this volume opens for writing

  const FatVolume &vol = *h->mount->volume;
  // The entries from the root down to the target, with empty meaning the root. An absolute name
  // starts from empty and a relative one from a copy of the handle's own path, so ".." just drops
  // the last entry and needs no disk access. An empty name on a directory handle opens that same
  // directory again.
  std::vector<FatDirEntry> path;
  if (FileName[0] != u'\\') {
    if (!h->IsDirectory()) return EFI_NOT_FOUND;  // names are relative to a directory
    path = h->path;
  }
  for (const std::u16string &raw : Components(FileName)) {
    if (raw == u".") continue;
    if (raw == u"..") {
      if (path.empty()) return EFI_NOT_FOUND;  // above the root
      path.pop_back();
      continue;
    }
    // The previous component was a file, so nothing can lie below it.
    if (!path.empty() && !path.back().IsDirectory()) return EFI_NOT_FOUND;
    // Trimming comes after the "." and ".." tests, since it would reduce both to nothing. A name
    // such as "..." does become empty here and is reported as not found.
    const std::u16string name = TrimName(raw);
    if (name.empty() || name.size() > kMaxNameChars) return EFI_NOT_FOUND;
    FatDirEntry found;
    s = vol.Lookup(path.empty() ? nullptr : &path.back(), name, found);
    if (EFI_ERROR(s)) return s;
    // "." and ".." entries on disk are handled by name above, never followed.
    if (found.name == u"." || found.name == u"..") return EFI_NOT_FOUND;
    path.push_back(std::move(found));
  }
  // A file's cluster chain is resolved once, at open, and reused by each read. A damaged chain
  // thus fails the open. Directories leave it empty, as DoRead lists them from their entry
  // instead.
  std::vector<uint32_t> chain;
  if (!path.empty() && !path.back().IsDirectory()) {
    s = vol.Chain(path.back().firstCluster, chain);
    if (EFI_ERROR(s)) return s;
  }
  // Made only after every check has passed, so a failed open leaves no handle behind and does not
  // touch *NewHandle.
  FatFileHandle *n = MakeHandle(h->mount);
  n->path = std::move(path);
  n->chain = std::move(chain);
  *NewHandle = &n->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS DoRead(FatFileHandle *h, UINTN *BufferSize, VOID *Buffer) {
  EFI_STATUS s = Usable(h);
  if (EFI_ERROR(s)) return s;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  const FatMount &m = *h->mount;
  if (!h->IsDirectory()) {
    const FatDirEntry &f = h->path.back();
    // Being exactly at the end is not an error: the read then succeeds with 0 bytes, which is how
    // callers detect the end of the file.
    if (h->position > f.size) return EFI_DEVICE_ERROR;  // positioned past the end of the file
    // Limits the request to what is left: in a 1000-byte file at position 900, a 512-byte request
    // reads 100. The check above keeps the subtraction from wrapping.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(*BufferSize, f.size - h->position));
    if (want > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
    size_t got = 0;
    s = m.volume->ReadFile(f, h->chain, h->position, want, static_cast<uint8_t *>(Buffer), got);
    if (EFI_ERROR(s)) return s;
    // Position and size move only after a successful read, so a failed one can be repeated from
    // the same place.
    h->position += got;
    *BufferSize = got;
    return EFI_SUCCESS;
  }
  // For a directory the position is an index into its entries, not a byte offset. Each call reads
  // the whole listing again and returns one entry as an EFI_FILE_INFO record.
  std::vector<FatDirEntry> entries;
  s = m.volume->ReadDirectory(h->IsRoot() ? nullptr : &h->path.back(), entries);
  if (EFI_ERROR(s)) return s;
  // A size of 0 with success marks the end of the listing. Setting the position back to 0 starts
  // it again.
  if (h->position >= entries.size()) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  s = CopyInfo(FileInfoOf(m, &entries[static_cast<size_t>(h->position)]), BufferSize, Buffer);
  // When the buffer is too small the position stays put, so the retry with a larger buffer gets
  // the same entry instead of skipping it.
  if (!EFI_ERROR(s)) h->position++;
  return s;
}

// Completes a request that carried a token: the status goes in the token, and its event is
// signalled when there is one (the request is then reported as queued).
EFI_STATUS Complete(EFI_FILE_IO_TOKEN *Token, EFI_STATUS s) {
  // Stored before the event is signalled, because a notification function may run during
  // SignalEvent and read the status. Callers must have checked that the token is not null.
  Token->Status = s;
  if (Token->Event == nullptr) return s;
  M().BootServices()->SignalEvent(Token->Event);
  // Reports success even when the operation failed: with an event, the caller has to take the real
  // result from the token.
  return EFI_SUCCESS;
}

// Every member runs its body inside this, so that nothing thrown crosses the EFIAPI boundary.
template <class F>
EFI_STATUS Guard(F &&body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return EFI_OUT_OF_RESOURCES;
  } catch (...) {
    return EFI_DEVICE_ERROR;
  }
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes) {
  Call call(TraceKind::kProtocol, "File.Open", Args({M().Sym(This), Name(FileName), Hex(OpenMode)}));
  return call.Ret(Guard([&] { return DoOpen(HandleOf(This), NewHandle, FileName, OpenMode, Attributes); }));
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  Call call(TraceKind::kProtocol, "File.Close", M().Sym(This));
  // Only an open handle is required, not a usable volume, so files can still be closed after the
  // medium is gone or the driver has stopped.
  FatFileHandle *h = HandleOf(This);
  if (h == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  Release(h);
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  Call call(TraceKind::kProtocol, "File.Delete", M().Sym(This));
  FatFileHandle *h = HandleOf(This);
  if (h == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // The handle is closed; the file stays on the read-only volume.
  Release(h);
  // A warning rather than an error, as the UEFI specification defines for a handle that was closed
  // while its file was not deleted.
  return call.Ret(EFI_WARN_DELETE_FAILURE);
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  Call call(TraceKind::kProtocol, "File.Read", Args({M().Sym(This), BufferSize ? Hex(*BufferSize) : "NULL"}));
  EFI_STATUS s = Guard([&] { return DoRead(HandleOf(This), BufferSize, Buffer); });
  // Traces the size after the call: the bytes returned on success, or the size needed when the
  // buffer was too small.
  return call.Ret(s, BufferSize ? Hex(*BufferSize) : "");
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *) {
  Call call(TraceKind::kProtocol, "File.Write", Args({M().Sym(This), BufferSize ? Hex(*BufferSize) : "NULL"}));
  FatFileHandle *h = HandleOf(This);
  EFI_STATUS s = Usable(h);
  if (EFI_ERROR(s)) return call.Ret(s);
  return call.Ret(h->IsDirectory() ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED);
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  Call call(TraceKind::kProtocol, "File.GetPosition", M().Sym(This));
  FatFileHandle *h = HandleOf(This);
  EFI_STATUS s = Usable(h);
  if (EFI_ERROR(s)) return call.Ret(s);
  if (Position == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // A directory's position is an internal entry index, so it is not given out as a file offset.
  if (h->IsDirectory()) return call.Ret(EFI_UNSUPPORTED);
  *Position = h->position;
  return call.Ret(EFI_SUCCESS, Hex(h->position));
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  Call call(TraceKind::kProtocol, "File.SetPosition", Args({M().Sym(This), Hex(Position)}));
  FatFileHandle *h = HandleOf(This);
  EFI_STATUS s = Usable(h);
  if (EFI_ERROR(s)) return call.Ret(s);
  if (h->IsDirectory()) {
    // A directory can only be rewound to its first entry.
    if (Position != 0) return call.Ret(EFI_UNSUPPORTED);
    h->position = 0;
    return call.Ret(EFI_SUCCESS);
  }
  // All ones is the UEFI request to seek to the end of the file. Other values are taken unchecked,
  // even beyond the end; it is the next read that then fails.
  h->position = Position == ~0ull ? h->path.back().size : Position;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer) {
  Call call(TraceKind::kProtocol, "File.GetInfo",
            Args({M().Sym(This), InformationType ? GuidName(InformationType) : "NULL",
                  BufferSize ? Hex(*BufferSize) : "NULL"}));
  EFI_STATUS s = Guard([&]() -> EFI_STATUS {
    FatFileHandle *h = HandleOf(This);
    EFI_STATUS st = Usable(h);
    if (EFI_ERROR(st)) return st;
    if (InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
    const FatMount &m = *h->mount;
    // File information describes the entry behind the handle. The other two types describe the
    // whole volume, so any open handle on it gives the same answer.
    if (GuidEqual(*InformationType, gEfiFileInfoGuid))
      return CopyInfo(FileInfoOf(m, h->IsRoot() ? nullptr : &h->path.back()), BufferSize, Buffer);
    const bool fsInfo = GuidEqual(*InformationType, gEfiFileSystemInfoGuid);
    if (!fsInfo && !GuidEqual(*InformationType, gEfiFileSystemVolumeLabelInfoIdGuid)) return EFI_UNSUPPORTED;
    std::u16string label;
    st = m.volume->Label(label);
    if (EFI_ERROR(st)) return st;
    // Includes the terminator: a label of 4 characters takes 10 bytes.
    const size_t labelBytes = (label.size() + 1) * sizeof(CHAR16);
    std::vector<uint8_t> out;
    if (fsInfo) {
      EFI_FILE_SYSTEM_INFO info{};
      out.assign(SIZE_OF_EFI_FILE_SYSTEM_INFO + labelBytes, 0);
      info.Size = out.size();
      info.ReadOnly = TRUE;
      info.VolumeSize = m.volume->DataBytes();
      // If the free space cannot be determined the whole query fails, rather than reporting a
      // made-up figure.
      st = m.volume->FreeBytes(info.FreeSpace);
      if (EFI_ERROR(st)) return st;
      // The allocation unit of the file system, which is the cluster, not the disk's block size.
      info.BlockSize = m.volume->ClusterBytes();
      std::memcpy(out.data(), &info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
      std::memcpy(out.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, label.c_str(), labelBytes);
    } else {
      // The label record has no header: it is just the terminated string, copied as bytes.
      out.assign(reinterpret_cast<const uint8_t *>(label.c_str()),
                 reinterpret_cast<const uint8_t *>(label.c_str()) + labelBytes);
    }
    return CopyInfo(out, BufferSize, Buffer);
  });
  return call.Ret(s, BufferSize ? Hex(*BufferSize) : "");
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN, VOID *) {
  Call call(TraceKind::kProtocol, "File.SetInfo",
            Args({M().Sym(This), InformationType ? GuidName(InformationType) : "NULL"}));
  FatFileHandle *h = HandleOf(This);
  EFI_STATUS s = Usable(h);
  if (EFI_ERROR(s)) return call.Ret(s);
  if (InformationType == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // The types FileGetInfo can report are refused as write protected, and any other type as
  // unsupported, so a caller can tell a read-only volume from an unknown request.
  const bool known = GuidEqual(*InformationType, gEfiFileInfoGuid) ||
                     GuidEqual(*InformationType, gEfiFileSystemInfoGuid) ||
                     GuidEqual(*InformationType, gEfiFileSystemVolumeLabelInfoIdGuid);
  return call.Ret(known ? EFI_WRITE_PROTECTED : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  Call call(TraceKind::kProtocol, "File.Flush", M().Sym(This));
  EFI_STATUS s = Usable(HandleOf(This));
  return call.Ret(EFI_ERROR(s) ? s : EFI_WRITE_PROTECTED);
}

EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
  Call call(TraceKind::kProtocol, "File.OpenEx", Args({M().Sym(This), Name(FileName), Hex(OpenMode)}));
  // Checked first, because Complete writes the status into the token whatever the outcome.
  if (Token == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  EFI_STATUS s = Guard([&] { return DoOpen(HandleOf(This), NewHandle, FileName, OpenMode, Attributes); });
  return call.Ret(Complete(Token, s));
}

EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  Call call(TraceKind::kProtocol, "File.ReadEx", M().Sym(This));
  if (Token == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // The token's own size field is passed in, so the byte count, or the size needed, ends up where
  // the caller looks for it. The read is finished before this function returns, even when an event
  // is given.
  EFI_STATUS s = Guard([&] { return DoRead(HandleOf(This), &Token->BufferSize, Token->Buffer); });
  return call.Ret(Complete(Token, s));
}

EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  Call call(TraceKind::kProtocol, "File.WriteEx", M().Sym(This));
  FatFileHandle *h = HandleOf(This);
  EFI_STATUS s = Usable(h);
  if (EFI_ERROR(s)) return call.Ret(s);
  if (Token == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // Refused on return rather than queued, so the token's status and event are left alone.
  return call.Ret(h->IsDirectory() ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED);
}

EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  Call call(TraceKind::kProtocol, "File.FlushEx", M().Sym(This));
  EFI_STATUS s = Usable(HandleOf(This));
  if (EFI_ERROR(s)) return call.Ret(s);
  if (Token == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  return call.Ret(EFI_WRITE_PROTECTED);
}

// ---- Simple file system ---------------------------------------------------------------------

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  Call call(TraceKind::kProtocol, "SimpleFileSystem.OpenVolume", M().Sym(This));
  FatMount &m = MountOf(This);
  if (Root == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // The same tests in the same order as Usable, made on the mount because there is no file handle
  // yet.
  if (m.detached) return call.Ret(EFI_DEVICE_ERROR);
  if (!m.blockIo->Media->MediaPresent) return call.Ret(EFI_NO_MEDIA);
  if (m.blockIo->Media->MediaId != m.mediaId) return call.Ret(EFI_MEDIA_CHANGED);
  EFI_STATUS s = Guard([&] {
    // The record that owns the mount hands out a shared reference to it.
    for (const auto &rec : m.owner->mountRecords) {
      // `This` yields only a plain pointer, while MakeHandle needs the shared one, so the record
      // is found by comparing addresses.
      if (rec.get() != &m) continue;
      *Root = &MakeHandle(rec)->protocol;
      return EFI_SUCCESS;
    }
    return EFI_DEVICE_ERROR;
  });
  return call.Ret(s, s == EFI_SUCCESS ? M().Sym(*Root) : "");
}

// ---- Driver binding -------------------------------------------------------------------------

EFI_STATUS EFIAPI FatSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  // Decides whether the driver can manage the controller. It needs disk I/O that can be opened by
  // driver, a medium that is present and a first sector that passes as a FAT boot sector.
  EFI_BOOT_SERVICES *bs = OwnerOf(This)->machine->BootServices();
  const EFI_HANDLE agent = This->DriverBindingHandle;
  void *dio = nullptr, *bio = nullptr;
  EFI_STATUS s =
      bs->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &dio, agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Passed on unchanged, so the caller sees EFI_ALREADY_STARTED when this driver already manages
  // the controller and EFI_ACCESS_DENIED when another one holds it.
  if (EFI_ERROR(s)) return s;
  EFI_STATUS result = EFI_UNSUPPORTED;
  s = bs->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &bio, agent, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(s)) {
    const EFI_BLOCK_IO_MEDIA &media = *static_cast<EFI_BLOCK_IO_PROTOCOL *>(bio)->Media;
    uint8_t sector[512];
    // Disk I/O is addressed in bytes, so 512 bytes can be read whatever the block size of the
    // medium.
    auto *d = static_cast<EFI_DISK_IO_PROTOCOL *>(dio);
    if (media.MediaPresent && !EFI_ERROR(d->ReadDisk(d, media.MediaId, 0, sizeof sector, sector)) &&
        FatVolume::ProbeBootSector(sector, sizeof sector))
      result = EFI_SUCCESS;
  }
  // Undoes the test open on both outcomes. If it stayed open, the same open in FatStart would be
  // refused. The block I/O open with GET_PROTOCOL needs no matching close.
  bs->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, agent, Controller);
  return result;
}

EFI_STATUS EFIAPI FatStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  StorageDrivers &sd = *OwnerOf(This);
  EFI_BOOT_SERVICES *bs = sd.machine->BootServices();
  const EFI_HANDLE agent = This->DriverBindingHandle;
  void *dio = nullptr, *bio = nullptr;
  // Unlike in FatSupported, this open is kept while the volume is mounted. It marks the controller
  // as managed by this driver until FatStop closes it.
  EFI_STATUS s =
      bs->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &dio, agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // Each failure after the open above must leave through here, or the controller would stay
  // claimed without a file system on it.
  auto fail = [&](EFI_STATUS st) {
    bs->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, agent, Controller);
    return st;
  };
  s = bs->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &bio, agent, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(s)) return fail(EFI_UNSUPPORTED);
  FatMount *mount = nullptr;
  s = Guard([&]() -> EFI_STATUS {
    // The record joins the list before anything can fail and stays there after a failure, marked
    // detached. OpenVolume later searches this list to get the shared reference.
    sd.mountRecords.push_back(std::make_shared<FatMount>());
    mount = sd.mountRecords.back().get();
    mount->owner = &sd;
    mount->controller = Controller;
    mount->diskIo = static_cast<EFI_DISK_IO_PROTOCOL *>(dio);
    mount->blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(bio);
    const EFI_BLOCK_IO_MEDIA &media = *mount->blockIo->Media;
    if (!media.MediaPresent) return EFI_NO_MEDIA;
    // Fixed at mount time: reads pass this ID to disk I/O, and Usable compares it with the current
    // one to notice a changed medium.
    mount->mediaId = media.MediaId;
    // The volume's only way to the disk. It checks the detached flag on each call, since the disk
    // I/O interface must not be used once the driver has let go of it.
    FatVolume::ReadFn read = [mount](uint64_t offset, size_t size, uint8_t *out) -> EFI_STATUS {
      if (mount->detached) return EFI_DEVICE_ERROR;
      return mount->diskIo->ReadDisk(mount->diskIo, mount->mediaId, offset, size, out);
    };
    // LastBlock is the index of the last block, so one is added: 2047 with 512-byte blocks gives
    // 1,048,576 bytes.
    return FatVolume::Mount(std::move(read), (media.LastBlock + 1) * static_cast<uint64_t>(media.BlockSize),
                            mount->volume);
  });
  if (EFI_ERROR(s)) {
    // The pointer is still null if making the record itself ran out of memory.
    if (mount) mount->detached = true;
    return fail(s);
  }
  mount->protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  mount->protocol.OpenVolume = OpenVolume;
  // A copy, because the install call takes the handle by address and could write to it.
  EFI_HANDLE h = Controller;
  s = bs->InstallProtocolInterface(&h, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE, &mount->protocol);
  if (EFI_ERROR(s)) {
    mount->detached = true;
    return fail(s);
  }
  // Entered only once the protocol is installed, so a controller found in this map is one that
  // FatStop has to take down.
  sd.mounts[Controller] = mount;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FatStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  StorageDrivers &sd = *OwnerOf(This);
  EFI_BOOT_SERVICES *bs = sd.machine->BootServices();
  auto it = sd.mounts.find(Controller);
  if (it == sd.mounts.end()) return EFI_DEVICE_ERROR;
  FatMount *mount = it->second;
  // Done first because it can fail, for instance while another agent still uses the interface.
  // Nothing has been changed by then, so the mount keeps working.
  EFI_STATUS s = bs->UninstallProtocolInterface(Controller, &gEfiSimpleFileSystemProtocolGuid, &mount->protocol);
  if (EFI_ERROR(s)) return s;
  bs->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
  // Files still open answer EFI_DEVICE_ERROR from now on.
  mount->detached = true;
  // Only the map entry goes. The record stays in mountRecords, so open files keep a valid mount to
  // ask, and a later start on this controller makes a new one.
  sd.mounts.erase(it);
  return EFI_SUCCESS;
}

}  // namespace

namespace storage {
// The functions above are local to this source file; this is how the code that sets up the driver
// bindings gets at the three entry points.
FatBindingFunctions FatBinding() { return {FatSupported, FatStart, FatStop}; }
}  // namespace storage

}  // namespace emu
