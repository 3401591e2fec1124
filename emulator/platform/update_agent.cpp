/*
 * Carries out the firmware's capsule update step: on a flash update or recovery boot it walks the
 * HOB list for capsules, splits each firmware management capsule into payloads and offers each
 * payload to the firmware management instance that matches it. The outcome goes into the model's
 * list of updates, a numbered result variable and the platform call record. The running flag and
 * the last entry of that list tie progress reports to the payload being written. Once a firmware
 * management capsule was found, readable or not, the run ends in a cold reset.
 */
#include "emulator/platform/update_agent.h"

#include <cstring>
#include <optional>

#include "emulator/machine.h"
#include "emulator/platform/bios_guard.h"
#include "emulator/platform/platform_calls.h"
#include "uefi/capsule.h"
#include "uefi/pi/hob.h"
#include "uefi/protocol/firmware_management.h"

namespace emu {
namespace {

// Entry 0 is a filler that keeps the version usable as the index; ReadFmpCapsule rejects versions
// outside 1 to 3 before it looks here.
constexpr size_t kImageHeaderBytes[] = {0, 32, 40, 48};  // by header version

// Takes the four hex digits from the highest down, with leading zeros: 0x1A2F gives "Capsule1A2F"
// and 5 gives "Capsule0005". The result is always 11 characters, or 22 bytes, the size written to
// CapsuleMax and CapsuleLast.
std::u16string ResultName(uint16_t n) {
  static const char16_t hex[] = u"0123456789ABCDEF";
  std::u16string name = u"Capsule";
  for (int shift = 12; shift >= 0; shift -= 4) name += hex[(n >> shift) & 0xF];
  return name;
}

// The reverse of ResultName: "Capsule00A3" gives 163. Data shorter than 22 bytes, another prefix
// or a digit outside 0-9 and A-F, lower case included, gives no number; bytes after the first 22
// are ignored.
std::optional<uint16_t> ResultNumber(const std::vector<uint8_t> &data) {
  if (data.size() < 22) return std::nullopt;
  std::u16string name(11, u'\0');
  std::memcpy(name.data(), data.data(), 22);
  if (name.compare(0, 7, u"Capsule") != 0) return std::nullopt;
  uint16_t n = 0;
  for (size_t i = 7; i < 11; i++) {
    const char16_t c = name[i];
    const int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    n = uint16_t(n << 4 | digit);
  }
  return n;
}

// Asks for the size first with an empty buffer, then reads the data. A status other than
// EFI_BUFFER_TOO_SMALL on the first call, such as for a missing variable, gives nullopt.
std::optional<std::vector<uint8_t>> Read(Machine &m, const char16_t *name) {
  std::u16string n = name;
  UINTN size = 0;
  if (m.RuntimeServices()->GetVariable(n.data(), const_cast<EFI_GUID *>(&gEfiCapsuleReportGuid), nullptr, &size,
                                       nullptr) != EFI_BUFFER_TOO_SMALL)
    return std::nullopt;
  std::vector<uint8_t> data(size);
  if (EFI_ERROR(m.RuntimeServices()->GetVariable(n.data(), const_cast<EFI_GUID *>(&gEfiCapsuleReportGuid), nullptr,
                                                 &size, data.data())))
    return std::nullopt;
  return data;
}

void Write(Machine &m, const std::u16string &name, const void *data, size_t size) {
  // SetVariable takes a pointer to non-const characters, so it gets a copy of the name.
  std::u16string n = name;
  m.RuntimeServices()->SetVariable(n.data(), const_cast<EFI_GUID *>(&gEfiCapsuleReportGuid),
                                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS,
                                   size, const_cast<void *>(data));
}

// The next result variable's number, after "CapsuleLast", wrapping past "CapsuleMax".
uint16_t NextResult(Machine &m, UpdateAgentModel &a) {
  // A readable CapsuleMax wins over the model's maxResult; otherwise the model's value is written
  // there so that later readers see the limit in use.
  uint16_t max = a.maxResult;
  if (std::optional<std::vector<uint8_t>> v = Read(m, u"CapsuleMax"); v && ResultNumber(*v)) {
    max = *ResultNumber(*v);
  } else {
    const std::u16string name = ResultName(max);
    Write(m, u"CapsuleMax", name.data(), 22);
  }
  std::optional<std::vector<uint8_t>> last = Read(m, u"CapsuleLast");
  std::optional<uint16_t> n = last ? ResultNumber(*last) : std::nullopt;
  // Starts at 0 when CapsuleLast is missing or unreadable. With a maximum of 3, a last number of 2
  // gives 3, and 3 gives 0, which reuses the oldest name. The sum cannot overflow, as n is below
  // max.
  return !n || *n >= max ? 0 : uint16_t(*n + 1);
}

// Builds the variable as a fixed header and, when p is given, a firmware management part. A
// capsule that could not be read has no payload, so p is null and just the header is stored.
// Returns the name of the variable written.
std::string RecordResult(Machine &m, UpdateAgentModel &a, const EFI_GUID &capsule, EFI_STATUS status,
                         const FmpPayload *p, size_t payloadIndex) {
  std::vector<uint8_t> bytes(sizeof(EFI_CAPSULE_RESULT_VARIABLE_HEADER));
  EFI_CAPSULE_RESULT_VARIABLE_HEADER h{};
  h.CapsuleGuid = capsule;
  m.RuntimeServices()->GetTime(&h.CapsuleProcessed, nullptr);
  h.CapsuleStatus = status;
  if (p != nullptr) {
    EFI_CAPSULE_RESULT_VARIABLE_FMP f{};
    f.Version = 1;
    f.PayloadIndex = uint8_t(payloadIndex);
    f.UpdateImageIndex = p->imageIndex;
    f.UpdateImageTypeId = p->imageType;
    const size_t at = bytes.size();
    // The 4 extra bytes are two UTF-16 terminators, one for each empty string.
    bytes.resize(at + sizeof f + 4);  // then empty CapsuleFileName and CapsuleTarget
    std::memcpy(bytes.data() + at, &f, sizeof f);
  }
  // Set only now, because the total size must include the optional part.
  h.VariableTotalSize = uint32_t(bytes.size());
  std::memcpy(bytes.data(), &h, sizeof h);
  const std::u16string name = ResultName(NextResult(m, a));
  Write(m, name, bytes.data(), bytes.size());
  // Written after the result itself, so CapsuleLast does not name a result before the attempt to
  // store it.
  Write(m, u"CapsuleLast", name.data(), 22);
  return Utf16ToUtf8(name);
}

// SetImage passes its progress function nothing but the percentage, so the record is found through
// the current machine. The running flag ensures that updates has an entry for the payload in
// progress; calls outside SetImage are ignored.
EFI_STATUS EFIAPI Progress(UINTN completion) {
  UpdateAgentModel &a = UpdateAgent(*Machine::Current());
  if (a.running) a.updates.back().progress.push_back(completion);
  return EFI_SUCCESS;
}

// The instance whose first descriptor matches, and its identifier name.
EFI_FIRMWARE_MANAGEMENT_PROTOCOL *Matching(Machine &m, const FmpPayload &p, std::string *name) {
  EFI_BOOT_SERVICES *bs = m.BootServices();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&gEfiFirmwareManagementProtocolGuid), nullptr,
                                       &count, &handles)))
    return nullptr;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL *found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; i++) {
    void *iface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], const_cast<EFI_GUID *>(&gEfiFirmwareManagementProtocolGuid), &iface)))
      continue;
    auto *fmp = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL *>(iface);
    UINTN size = 0;
    UINT32 version = 0, package = 0;
    UINT8 descriptors = 0;
    UINTN descriptorSize = 0;
    CHAR16 *packageName = nullptr;
    // The first call passes a size of 0 to learn how much room the descriptors need, so
    // EFI_BUFFER_TOO_SMALL is the expected answer and other answers skip the instance.
    if (fmp->GetImageInfo(fmp, &size, nullptr, &version, &descriptors, &descriptorSize, &package, &packageName) !=
        EFI_BUFFER_TOO_SMALL)
      continue;
    std::vector<uint8_t> info(size);
    auto *d = reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(info.data());
    if (EFI_ERROR(fmp->GetImageInfo(fmp, &size, d, &version, &descriptors, &descriptorSize, &package, &packageName)))
      continue;
    if (packageName != nullptr) bs->FreePool(packageName);
    // Steps by the reported descriptorSize, not by sizeof, because an instance may use a longer
    // descriptor version. A descriptor that would end beyond the buffer stops the loop.
    for (UINT8 k = 0; k < descriptors && descriptorSize >= sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) &&
                      (k + 1) * descriptorSize <= info.size();
         k++) {
      EFI_FIRMWARE_IMAGE_DESCRIPTOR e;
      std::memcpy(&e, info.data() + k * descriptorSize, sizeof e);
      if (std::memcmp(&e.ImageTypeId, &p.imageType, sizeof(EFI_GUID)) != 0 || e.ImageIndex != p.imageIndex) continue;
      // A hardware instance of 0 in the payload matches any device; ReadFmpCapsule also sets 0 for
      // version 1 headers, which have no such field.
      if (p.hardwareInstance != 0 && e.HardwareInstance != p.hardwareInstance) continue;
      found = fmp;
      *name = e.ImageIdName != nullptr ? Utf16ToUtf8(reinterpret_cast<const char16_t *>(e.ImageIdName), 256) : "";
      break;
    }
  }
  bs->FreePool(handles);
  return found;
}

// Adds the record before calling SetImage, since Progress appends to the last entry. A payload
// without a matching instance is still recorded, as EFI_NOT_FOUND, and still gets a result
// variable.
void Update(Machine &m, UpdateAgentModel &a, size_t capsule, const EFI_GUID &guid, size_t index, const FmpPayload &p) {
  a.updates.emplace_back();
  FirmwareUpdateRecord &r = a.updates.back();
  r.capsule = capsule;
  r.payload = index;
  r.imageType = p.imageType;
  r.index = p.imageIndex;
  r.size = p.imageBytes;
  BiosGuardModel *guard = FindBiosGuard(m);
  // The counts before and after mark half-open ranges: with 3 messages now and 5 at the end, this
  // update owns messages 3 and 4.
  if (guard != nullptr) r.smmFirst = guard->messages.size(), r.blockFirst = guard->runs.size();
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL *fmp = Matching(m, p, &r.instance);
  if (fmp == nullptr) {
    r.status = EFI_NOT_FOUND;
    r.abortReason = "no firmware management instance has this image";
  } else {
    CHAR16 *reason = nullptr;
    a.running = true;
    r.status = fmp->SetImage(fmp, p.imageIndex, p.image, p.imageBytes, p.vendorCode, Progress, &reason);
    a.running = false;
    if (reason != nullptr) {
      r.abortReason = Utf16ToUtf8(reinterpret_cast<const char16_t *>(reason), 1024);
      // The abort reason is a pool buffer that the caller of SetImage has to free, once its text
      // is copied.
      m.BootServices()->FreePool(reason);
    }
  }
  FirmwareUpdateRecord &done = r;
  if (guard != nullptr) done.smmEnd = guard->messages.size(), done.blockEnd = guard->runs.size();
  done.resultVariable = RecordResult(m, a, guid, done.status, &p, index);
  RecordPlatformCall(m, "update_agent", "SetImage",
                     done.instance + ", " + std::to_string(done.index) + ", " + std::to_string(done.size),
                     StatusName(done.status) + (done.abortReason.empty() ? "" : " (" + done.abortReason + ")"));
}

}  // namespace

// Returns an empty string on success, otherwise the reason. The payloads point into c instead of
// holding copies, so the capsule must stay in memory while out is used. After a failure out may
// already hold earlier payloads, so check the result first.
std::string ReadFmpCapsule(const uint8_t *c, size_t bytes, FmpCapsule &out) {
  out = FmpCapsule{};
  EFI_CAPSULE_HEADER h;
  if (bytes < sizeof h) return "shorter than a capsule header";
  std::memcpy(&h, c, sizeof h);
  if (std::memcmp(&h.CapsuleGuid, &gEfiFirmwareManagementCapsuleIdGuid, sizeof(EFI_GUID)) != 0)
    return "not a firmware management capsule";
  // CapsuleImageSize may be smaller than bytes, and the rest is then ignored. It must not be below
  // HeaderSize, or the subtraction for bodyBytes would wrap.
  if (h.HeaderSize < sizeof h || h.HeaderSize > bytes || h.CapsuleImageSize > bytes || h.CapsuleImageSize < h.HeaderSize)
    return "its header sizes do not fit its bytes";
  const uint8_t *body = c + h.HeaderSize;
  const size_t bodyBytes = h.CapsuleImageSize - h.HeaderSize;
  EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER fh;
  if (bodyBytes < sizeof fh) return "shorter than a firmware management header";
  std::memcpy(&fh, body, sizeof fh);
  if (fh.Version != EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION)
    return "firmware management header version " + std::to_string(fh.Version);
  const size_t items = size_t(fh.EmbeddedDriverCount) + fh.PayloadItemCount;
  if (items == 0) return "no drivers and no payloads";
  // Dividing the room that is left shows that the list fits before any memory is taken for it.
  if ((bodyBytes - sizeof fh) / 8 < items) return "its offset list runs past the capsule";
  out.embeddedDrivers = fh.EmbeddedDriverCount;
  std::vector<uint64_t> offsets(items);
  std::memcpy(offsets.data(), body + sizeof fh, items * 8);
  // Offsets count from the firmware management header. With one driver and one payload the list
  // ends at 8 + 2 * 8 = 24, so no item may start below 24.
  const uint64_t listEnd = sizeof fh + items * 8;
  for (size_t i = 0; i < items; i++) {
    const uint64_t at = offsets[i];
    // Items carry no length: each ends where the next begins, and the last ends with the body.
    // This also forces the offsets to be in ascending order.
    const uint64_t end = i + 1 < items ? offsets[i + 1] : bodyBytes;
    if (at < listEnd || end > bodyBytes || end < at) return "item " + std::to_string(i) + " lies outside the capsule";
    // Drivers come first in the list; they are checked for position and counted, but not read. The
    // item numbers in the messages below include them, so after one driver the first payload is
    // number 1.
    if (i < fh.EmbeddedDriverCount) continue;
    uint32_t version;
    if (end - at < 4) return "payload " + std::to_string(i) + " has no header";
    std::memcpy(&version, body + at, 4);
    if (version < 1 || version > 3) return "payload header version " + std::to_string(version);
    if (end - at < kImageHeaderBytes[version]) return "payload " + std::to_string(i) + " has no header";
    // Zeroed first because a version 1 or 2 header fills only the front part of the structure.
    EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER ih{};
    std::memcpy(&ih, body + at, kImageHeaderBytes[version]);
    const uint64_t data = at + kImageHeaderBytes[version];
    // Adding in 64 bits keeps two large 32-bit sizes from wrapping to a small sum that would pass.
    if (uint64_t(ih.UpdateImageSize) + ih.UpdateVendorCodeSize > end - data)
      return "payload " + std::to_string(i) + "'s image runs past its item";
    FmpPayload p;
    p.headerVersion = version;
    p.imageType = ih.UpdateImageTypeId;
    p.imageIndex = ih.UpdateImageIndex;
    p.hardwareInstance = version >= 2 ? ih.UpdateHardwareInstance : 0;
    p.image = body + data;
    p.imageBytes = ih.UpdateImageSize;
    // The vendor code follows the image directly: with a version 2 header at 24, the image starts
    // at 64, and 1000 image bytes put the vendor code at 1064.
    p.vendorCode = ih.UpdateVendorCodeSize != 0 ? body + data + ih.UpdateImageSize : nullptr;
    p.vendorCodeBytes = ih.UpdateVendorCodeSize;
    out.payloads.push_back(p);
  }
  return {};
}

UpdateAgentModel &UpdateAgent(Machine &m) { return m.Ext<UpdateAgentModel>(); }

// Does nothing in other boot modes, or when the configuration tables hold no HOB list.
void RunUpdateAgent(Machine &m) {
  const EFI_BOOT_MODE mode = m.Hobs().BootMode();
  if (mode != BOOT_ON_FLASH_UPDATE && mode != BOOT_IN_RECOVERY_MODE) return;
  UpdateAgentModel &a = UpdateAgent(m);
  const void *list = nullptr;
  for (const EFI_CONFIGURATION_TABLE &t : m.ConfigurationTables())
    if (std::memcmp(&t.VendorGuid, &gEfiHobListGuid, sizeof(EFI_GUID)) == 0) list = t.VendorTable;
  if (list == nullptr) return;
  bool found = false;
  size_t capsule = 0;
  for (auto *h = static_cast<const uint8_t *>(list);;) {
    EFI_HOB_GENERIC_HEADER g;
    std::memcpy(&g, h, sizeof g);
    // A length below the header size would keep the walk from advancing properly, so it ends the
    // walk just like the end marker.
    if (g.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || g.HobLength < sizeof g) break;
    if (g.HobType == EFI_HOB_TYPE_UEFI_CAPSULE && g.HobLength >= sizeof(EFI_HOB_UEFI_CAPSULE)) {
      EFI_HOB_UEFI_CAPSULE hob;
      std::memcpy(&hob, h, sizeof hob);
      const auto *bytes = reinterpret_cast<const uint8_t *>(hob.BaseAddress);
      EFI_GUID guid{};
      // The GUID is read only when the capsule is long enough to hold one.
      if (hob.Length >= sizeof guid) std::memcpy(&guid, bytes, sizeof guid);
      if (std::memcmp(&guid, &gEfiFirmwareManagementCapsuleIdGuid, sizeof guid) == 0) {
        // Set before parsing, so a malformed capsule leads to the reset too.
        found = true;
        FmpCapsule fmp;
        const std::string problem = ReadFmpCapsule(bytes, size_t(hob.Length), fmp);
        if (!problem.empty()) {
          a.problems.push_back("capsule " + std::to_string(capsule) + ": " + problem);
          RecordResult(m, a, guid, EFI_INVALID_PARAMETER, nullptr, 0);
          RecordPlatformCall(m, "update_agent", "ReadCapsule", std::to_string(capsule), problem);
        } else {
          for (size_t i = 0; i < fmp.payloads.size(); i++) Update(m, a, capsule, guid, i, fmp.payloads[i]);
        }
      }
      // Counts every capsule HOB, including those of other kinds, so the numbers in records and
      // problems are positions among all capsules in the list.
      capsule++;
    }
    h += g.HobLength;
  }
  if (!found) return;
  RecordPlatformCall(m, "update_agent", "ResetSystem", "EfiResetCold", "");
  // The result variables are non-volatile, so the next boot can still read them after this reset.
  m.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

}  // namespace emu
