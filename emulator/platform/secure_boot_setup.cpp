/*
 * Lets boot code enrol a platform's default Secure Boot keys and then leave setup mode. Key files
 * are reduced to bare signature lists and checked while the machine description is read, so the
 * protocol members work on data already known to be well formed. The variable store is the state
 * the steps share: ModesSet derives the two mode variables from it before a run, Enroll writes the
 * keys into it, and Finish clears "SetupMode" once it finds "PK" there. On a board without keys
 * Enroll therefore has to come before Finish. Neither of them changes "SecureBoot", which follows
 * new keys only when ModesSet runs again.
 */
#include "emulator/platform/secure_boot_setup.h"

#include <algorithm>
#include <cstring>

#include "emulator/core/services_internal.h"
#include "emulator/description/machine_description.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"
#include "uefi/guids.h"
#include "uefi/image_authentication.h"
#include "uefi/vendor_guids.h"

namespace emu {
namespace {

// The attributes the keys are stored with. KeyWrite leaves out the authentication bit when it asks
// the store for its free space.
constexpr uint32_t kKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// No non-volatile bit: the mode variables describe the current boot and are derived again by
// ModesSet.
constexpr uint32_t kModeAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct SecureBootSetupModel {
  SECURE_BOOT_SETUP_PROTOCOL protocol{};  // first: the interface firmware sees
  EFI_HANDLE handle = nullptr;
  Machine *machine = nullptr;
  SecureBootSetupConfig config;
};

// Depends on protocol staying the first member of SecureBootSetupModel.
SecureBootSetupModel &ModelOf(SECURE_BOOT_SETUP_PROTOCOL *This) { return *reinterpret_cast<SecureBootSetupModel *>(This); }

// Copies the bytes because a list may start at an unaligned offset. There is no bounds check: the
// caller must have made sure that at + 4 bytes exist.
uint32_t U32At(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

bool GuidAt(const std::vector<uint8_t> &b, size_t at, const EFI_GUID &g) {
  return std::memcmp(b.data() + at, &g, sizeof(g)) == 0;
}

// A chain of EFI_SIGNATURE_LISTs filling `b` from `from` to its end exactly.
bool ListsAddUp(const std::vector<uint8_t> &b, size_t from, std::string *why) {
  // An empty chain is an error, so an .auth file with a descriptor and no lists after it is
  // refused.
  if (from == b.size()) {
    *why = "no signature list at offset " + std::to_string(from);
    return false;
  }
  for (size_t at = from; at < b.size();) {
    const std::string where = "the signature list at offset " + std::to_string(at);
    if (b.size() - at < sizeof(EFI_SIGNATURE_LIST)) {
      *why = where + " is cut short";
      return false;
    }
    // Sizes follow the 16-byte type GUID, at offsets 16, 20 and 24 of the 28-byte header. They are
    // widened to 64 bits so that adding the header size to a large headerSize below cannot wrap.
    const uint64_t listSize = U32At(b, at + 16), headerSize = U32At(b, at + 20), entrySize = U32At(b, at + 24);
    // Both limits matter: the upper one keeps the list inside the file, the lower one keeps the
    // subtraction below from underflowing and makes each pass advance by at least the list header,
    // so the loop ends.
    if (listSize > b.size() - at || listSize < sizeof(EFI_SIGNATURE_LIST) + headerSize) {
      *why = where + " has a size of " + std::to_string(listSize) + " that does not fit";
      return false;
    }
    const uint64_t entries = listSize - sizeof(EFI_SIGNATURE_LIST) - headerSize;
    // The entry size must exceed the entry's own header, which also rules out a modulo by zero.
    // For example, a list of 844 bytes with no extra header leaves 844 - 28 = 816 bytes, which is
    // one entry of 816 bytes; an entry size of 800 would be refused.
    if (entrySize <= EFI_SIGNATURE_DATA_HEADER_SIZE || entries == 0 || entries % entrySize != 0) {
      *why = where + " does not hold whole entries of " + std::to_string(entrySize) + " bytes";
      return false;
    }
    at += listSize;
  }
  return true;
}

// "PK" holds exactly one X.509 certificate.
bool OneCertificate(const std::vector<uint8_t> &lists, std::string *why) {
  // Expects lists that ListsAddUp has accepted, so the header can be read. One list means that its
  // size equals the whole buffer, and one entry means that the bytes after the headers equal the
  // entry size.
  const uint32_t listSize = U32At(lists, 16), headerSize = U32At(lists, 20), entrySize = U32At(lists, 24);
  if (!GuidAt(lists, 0, gEfiCertX509Guid) || listSize != lists.size() ||
      listSize - sizeof(EFI_SIGNATURE_LIST) - headerSize != entrySize) {
    *why = "the platform key is one signature list of one X.509 certificate";
    return false;
  }
  return true;
}

// Writes one key variable as the variable driver does for its own platform: the store's limits
// and its fault knobs hold, the authentication rules do not (the platform enrols in setup mode).
EFI_STATUS KeyWrite(Machine &m, const std::u16string &name, const EFI_GUID &guid, const std::vector<uint8_t> &data) {
  VariableStore &store = m.Variables();
  const auto &fail = store.Config().failSetVariable;
  // The fault knob matches by variable name alone; the GUID plays no part.
  if (std::find(fail.begin(), fail.end(), name) != fail.end()) return EFI_OUT_OF_RESOURCES;
  UINT64 total = 0, remaining = 0, largest = 0;
  if (EFI_ERROR(store.QueryInfo(kKeyAttributes & ~EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, &total,
                                &remaining, &largest)))
    return EFI_DEVICE_ERROR;
  // The name counts with its terminator: "PK" takes (2 + 1) * 2 = 6 bytes.
  const uint64_t nameBytes = (name.size() + 1) * sizeof(CHAR16);
  if (nameBytes + data.size() > largest) return EFI_OUT_OF_RESOURCES;
  const Variable *old = store.Find(name, guid);
  // Replacing a variable gives back the space of the old one. With an overhead of 32, writing 1000
  // bytes to "db" needs 32 + 6 + 1000 = 1038. If 500 bytes remain and the old data has 600, then
  // 638 are freed and 1038 fits into 1138.
  const uint64_t freed = old ? store.Config().perVariableOverhead + nameBytes + old->data.size() : 0;
  if (store.Config().perVariableOverhead + nameBytes + data.size() > remaining + freed) return EFI_OUT_OF_RESOURCES;
  m.SetVariable(name, guid, kKeyAttributes, data);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Enroll(SECURE_BOOT_SETUP_PROTOCOL *This) {
  SecureBootSetupModel &model = ModelOf(This);
  Machine &m = *model.machine;
  Call call(TraceKind::kProtocol, "SecureBootSetup.Enroll", "");
  EFI_STATUS status = EFI_SUCCESS;
  if (m.GetVariable(u"PK", gEfiGlobalVariableGuid)) {
    status = EFI_ALREADY_STARTED;
  } else {
    // The platform key last: until it is in, the board stays in setup mode and a failed
    // enrolment can be repeated.
    const struct {
      const char16_t *name;
      const EFI_GUID *guid;
      const std::vector<uint8_t> *data;
    } keys[] = {{u"dbx", &gEfiImageSecurityDatabaseGuid, &model.config.dbx},
                {u"db", &gEfiImageSecurityDatabaseGuid, &model.config.db},
                {u"KEK", &gEfiGlobalVariableGuid, &model.config.kek},
                {u"PK", &gEfiGlobalVariableGuid, &model.config.pk}};
    for (const auto &k : keys) {
      // An empty list leaves the variable as it is and does not count as a failure.
      if (k.data->empty()) continue;
      status = KeyWrite(m, k.name, *k.guid, *k.data);
      // Stopping here keeps "PK" out of the store after an earlier failure. Keys already written
      // stay, and a repeated call writes them again.
      if (EFI_ERROR(status)) break;
    }
  }
  RecordPlatformCall(m, "secure_boot_setup", "Enroll", "", StatusName(status));
  return call.Ret(status);
}

EFI_STATUS EFIAPI Finish(SECURE_BOOT_SETUP_PROTOCOL *This) {
  SecureBootSetupModel &model = ModelOf(This);
  Machine &m = *model.machine;
  Call call(TraceKind::kProtocol, "SecureBootSetup.Finish", "");
  EFI_STATUS status = EFI_NOT_READY;  // no platform key: the board stays in setup mode
  if (m.GetVariable(u"PK", gEfiGlobalVariableGuid)) {
    m.SetVariable(u"SetupMode", gEfiGlobalVariableGuid, kModeAttributes, {0});
    status = EFI_SUCCESS;
  }
  RecordPlatformCall(m, "secure_boot_setup", "Finish", "", StatusName(status));
  return call.Ret(status);
}

// The first two members are the driver's own business; a call from the boot flow is recorded.
EFI_STATUS Unused(SECURE_BOOT_SETUP_PROTOCOL *This, const char *traced, const char *member) {
  Machine &m = *ModelOf(This).machine;
  Call call(TraceKind::kProtocol, traced, "");
  RecordPlatformCall(m, "secure_boot_setup", member, "", StatusName(EFI_UNSUPPORTED));
  return call.Ret(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI Member1(SECURE_BOOT_SETUP_PROTOCOL *This) { return Unused(This, "SecureBootSetup.Member1", "Member1"); }
EFI_STATUS EFIAPI Member2(SECURE_BOOT_SETUP_PROTOCOL *This) { return Unused(This, "SecureBootSetup.Member2", "Member2"); }

// The modes of this boot, from the keys and the platform's Secure Boot setting.
void ModesSet(Machine &m) {
  const bool enrolled = m.GetVariable(u"PK", gEfiGlobalVariableGuid).has_value();
  const auto setting = m.GetVariable(u"SecureBootSetup", gSecureBootSetupGuid);
  // Exactly the value 1 in the first byte asks for Secure Boot; a missing or empty variable or
  // another value means off.
  const bool wanted = setting && !setting->data.empty() && setting->data[0] == 1;
  // With "PK" and the setting at 1 the result is SetupMode 0 and SecureBoot 1. Without "PK" the
  // same setting gives SetupMode 1 and SecureBoot 0.
  m.SetVariable(u"SetupMode", gEfiGlobalVariableGuid, kModeAttributes, {static_cast<uint8_t>(enrolled ? 0 : 1)});
  m.SetVariable(u"SecureBoot", gEfiGlobalVariableGuid, kModeAttributes,
                {static_cast<uint8_t>(enrolled && wanted ? 1 : 0)});
}

// ---- Description section "platform.secure_boot_setup" ------------------------------------------

std::vector<uint8_t> ReadKeyFile(const desc::Node &n, const desc::MachineDescription &d, bool platformKey) {
  const std::vector<uint8_t> file = desc::ReadHostFile(n, desc::ResolvePath(d.directory, n.String()));
  std::vector<uint8_t> lists;
  std::string why;
  // OneCertificate has to run second: it reads the list header without a bounds check and relies
  // on the first test for its presence.
  if (!KeyFileSignatureLists(file, &lists, &why) || (platformKey && !OneCertificate(lists, &why)))
    n.Fail("not a key file of cert-to-efi-sig-list or sign-efi-sig-list: " + why);
  return lists;
}

SecureBootSetupConfig ReadSection(const desc::Node &n, const desc::MachineDescription &d) {
  n.OnlyFields({"pk", "kek", "db", "dbx"});
  SecureBootSetupConfig c;
  // "pk" is the one required key; the others stay empty when absent and Enroll then skips them.
  c.pk = ReadKeyFile(n.Field("pk"), d, true);
  if (n.Has("kek")) c.kek = ReadKeyFile(n.Field("kek"), d, false);
  if (n.Has("db")) c.db = ReadKeyFile(n.Field("db"), d, false);
  if (n.Has("dbx")) c.dbx = ReadKeyFile(n.Field("dbx"), d, false);
  return c;
}

void ApplySection(const SecureBootSetupConfig &c, Machine &m, const desc::MachineDescription &) {
  AddSecureBootSetup(m, c);
}

[[maybe_unused]] const bool kSection = desc::RegisterModelSection<SecureBootSetupConfig>(
    "platform.secure_boot_setup", desc::SectionOrder::kPlatform, ReadSection, ApplySection);

}  // namespace

bool KeyFileSignatureLists(const std::vector<uint8_t> &file, std::vector<uint8_t> *lists, std::string *why) {
  // An .auth file: the time stamp, then a WIN_CERTIFICATE_UEFI_GUID of PKCS7 type, then the lists.
  constexpr size_t kCertAt = offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo);
  size_t from = 0;
  // The revision 0x0200 and the certificate type, both little-endian, mark a descriptor at file
  // offsets 20 to 23. In a plain .esl these bytes are the first list's header size, so a file
  // without the marks is read as lists from offset 0.
  if (file.size() >= kCertAt + WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE && file[kCertAt + 4] == 0x00 &&
      file[kCertAt + 5] == 0x02 && file[kCertAt + 6] == (WIN_CERT_TYPE_EFI_GUID & 0xFF) &&
      file[kCertAt + 7] == (WIN_CERT_TYPE_EFI_GUID >> 8)) {
    const uint64_t length = U32At(file, kCertAt);
    if (!GuidAt(file, kCertAt + 8, gEfiCertPkcs7Guid)) {
      *why = "the authentication descriptor at offset 16 is not of the PKCS7 type";
      return false;
    }
    // The length counts from the start of the certificate header, not of the file. A length of
    // 1200 puts the first list at 16 + 1200 = 1216.
    if (length < WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE || length > file.size() - kCertAt) {
      *why = "the authentication descriptor at offset 16 has a length of " + std::to_string(length) +
             " that does not fit";
      return false;
    }
    from = kCertAt + length;
  }
  // The whole file is passed with a start offset so that offsets in the messages count from the
  // start of the file. The output is assigned only after this check, so a failure leaves it
  // unchanged.
  if (!ListsAddUp(file, from, why)) return false;
  lists->assign(file.begin() + static_cast<std::ptrdiff_t>(from), file.end());
  return true;
}

void AddSecureBootSetup(Machine &m, const SecureBootSetupConfig &c) {
  auto *model = m.Make<SecureBootSetupModel>();
  model->machine = &m;
  model->config = c;
  model->protocol = {Member1, Member2, Enroll, Finish};
  m.Install(&model->handle, gSecureBootSetupProtocolGuid, &model->protocol);
  // After the variable directory is loaded: the modes follow the keys the store holds.
  m.OnBeforeRun([&m] { ModesSet(m); });
}

}  // namespace emu
