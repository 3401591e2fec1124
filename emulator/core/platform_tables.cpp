// PCD tokens behind both PCD protocols, and the status code runtime protocol that records every
// report.
#include "emulator/core/platform_tables.h"

#include <cstring>

#include "boot_select_settings.h"
#include "emulator/core/services_internal.h"

namespace emu {

namespace {
// The GUID's text serves as the first half of the map key because it has an ordering std::map can
// use. Within one space the entries therefore sort by token number, and NextToken relies on that
// order.
std::string SpaceKey(const EFI_GUID &g) { return GuidText(&g); }

// Reads the stored bytes low byte first, so 34 12 gives 0x1234. At most eight bytes count: a
// longer pointer token yields its first eight, and an empty value yields 0.
uint64_t ValueOf(const PcdToken &t) {
  uint64_t v = 0;
  for (size_t i = 0; i < t.value.size() && i < 8; i++) v |= static_cast<uint64_t>(t.value[i]) << (8 * i);
  return v;
}
}  // namespace

// Finds or creates the token, and notes the space the first time it is seen so that Spaces() keeps
// first-use order without duplicates. A missing token springs into being here, so lookups must go
// through Find instead. The returned reference stays good when other tokens are added, since map
// nodes do not move.
PcdToken &PcdTable::Slot(const EFI_GUID &space, uint64_t token) {
  bool known = false;
  for (const auto &s : spaces_) known |= GuidEqual(s, space);
  if (!known) spaces_.push_back(space);
  return tokens_[{SpaceKey(space), token}];
}

namespace {
// Tokens every platform build defines in its default space, with the build's default values;
// a machine description may set them otherwise.
std::vector<uint8_t> Ucs2Z(const char16_t *text) {
  // The push comes before the test for zero, so the two-byte terminator is part of the result:
  // u"A" becomes 41 00 00 00.
  std::vector<uint8_t> out;
  for (const char16_t *c = text;; c++) {
    out.push_back(static_cast<uint8_t>(*c));
    out.push_back(static_cast<uint8_t>(*c >> 8));
    if (*c == 0) return out;
  }
}
}  // namespace

// A miss has one special case: the manufacture key name is created with its build default on the
// first lookup in the default space. A value the machine has already set is found by the first
// test and wins over that default.
PcdToken *PcdTable::Find(const EFI_GUID &space, uint64_t token) {
  auto it = tokens_.find({SpaceKey(space), token});
  if (it != tokens_.end()) return &it->second;
  if (GuidEqual(space, defaultSpace_) && token == MANUFACTURE_KEY_NAME_PCD) {
    // No maxSize is passed, so the limit becomes the length of the default name, terminator
    // included, and firmware cannot later store a longer one.
    SetPtr(space, token, Ucs2Z(MANUFACTURE_KEY_VARIABLE_NAME));
    // The recursion goes one level deep, because SetPtr has just inserted the very key that is
    // looked up again.
    return Find(space, token);
  }
  return nullptr;
}

namespace {
// Sets kind, width and value together, so a Set* call by the machine may change the type of an
// existing token. The firmware path, SetNumberChecked, cannot do that. The value is stored low
// byte first: 0x1234 in two bytes is 34 12.
void SetNumber(PcdToken &t, PcdToken::Kind k, uint64_t v, size_t bytes) {
  t.kind = k;
  t.value.resize(bytes);
  for (size_t i = 0; i < bytes; i++) t.value[i] = static_cast<uint8_t>(v >> (8 * i));
  t.maxSize = bytes;
}
}  // namespace

void PcdTable::Set8(const EFI_GUID &s, uint64_t tok, uint8_t v) { SetNumber(Slot(s, tok), PcdToken::k8, v, 1); }
void PcdTable::Set16(const EFI_GUID &s, uint64_t tok, uint16_t v) { SetNumber(Slot(s, tok), PcdToken::k16, v, 2); }
void PcdTable::Set32(const EFI_GUID &s, uint64_t tok, uint32_t v) { SetNumber(Slot(s, tok), PcdToken::k32, v, 4); }
void PcdTable::Set64(const EFI_GUID &s, uint64_t tok, uint64_t v) { SetNumber(Slot(s, tok), PcdToken::k64, v, 8); }
void PcdTable::SetBool(const EFI_GUID &s, uint64_t tok, bool v) { SetNumber(Slot(s, tok), PcdToken::kBool, v, 1); }
void PcdTable::SetPtr(const EFI_GUID &s, uint64_t tok, const std::vector<uint8_t> &v, size_t maxSize) {
  PcdToken &t = Slot(s, tok);
  t.kind = PcdToken::kPtr;
  t.value = v;
  // A maxSize below the value's own length is raised to it: six bytes with the default of 0 give a
  // limit of 6, and six bytes with a maxSize of 16 give 16.
  t.maxSize = std::max(maxSize, v.size());
  // Reserving the full limit now lets SetPointer resize up to maxSize without reallocating, which
  // is what keeps the address from GetPointer steady. Another SetPtr by the machine may still
  // replace the buffer, so that address survives only sets made through the protocols.
  t.value.reserve(t.maxSize);
}

namespace {

// ---- Shared accessors --------------------------------------------------------------------

const EFI_GUID &Space(const EFI_GUID *g) { return g ? *g : M().Pcds().DefaultSpace(); }

// Used by the reads, which have no status with which to tell firmware that a token is undefined;
// the diagnosis is how it shows up. The two set functions call Find directly and answer
// EFI_NOT_FOUND instead.
PcdToken *Lookup(const EFI_GUID *g, UINTN token, const char *op) {
  Machine &m = M();
  PcdToken *t = m.Pcds().Find(Space(g), token);
  if (t == nullptr) m.Diagnose(std::string(op) + " of PCD token " + Hex(token) + " in space " + GuidName(&Space(g)) +
                               ", which the machine does not define");
  return t;
}

// An undefined token reads as 0. The stored width is not compared with the width asked for:
// PcdGet8 on a 32-bit token holding 0x12345678 returns 0x78 after the wrapper's cast, while the
// trace shows the whole value.
uint64_t GetNumber(const EFI_GUID *g, UINTN token, const char *op) {
  PcdToken *t = Lookup(g, token, op);
  uint64_t v = t ? ValueOf(*t) : 0;
  M().GetTrace().Add(TraceKind::kProtocol, op, Args({GuidName(&Space(g)), Hex(token)}), Hex(v));
  return v;
}

// Overwrites an existing number in place and never changes its width or kind. Refused sets are
// recorded and traced too, with their status, so the list of firmware sets shows attempts as well
// as changes.
EFI_STATUS SetNumberChecked(const EFI_GUID *g, UINTN token, uint64_t v, size_t bytes, const char *op) {
  Machine &m = M();
  PcdToken *t = m.Pcds().Find(Space(g), token);
  EFI_STATUS s = EFI_SUCCESS;
  if (t == nullptr) {
    s = EFI_NOT_FOUND;
  } else if (t->kind == PcdToken::kPtr || t->value.size() != bytes) {
    // Numbers are told apart by width alone, so a boolean token accepts PcdSet8 and an 8-bit token
    // accepts PcdSetBool, both being one byte. A 16-bit set of a 32-bit token ends here with the
    // old value untouched.
    s = EFI_INVALID_PARAMETER;
  } else {
    for (size_t i = 0; i < bytes; i++) t->value[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  const std::string name = op;
  // The record's type comes from the operation name, since a boolean and a u8 both arrive with
  // bytes equal to 1. Names of boolean sets must therefore keep "Bool" in them; the others get "u"
  // plus the bit count, so 2 bytes become "u16".
  const bool boolean = name.find("Bool") != std::string::npos;
  m.Pcds().RecordFirmwareSet({Space(g), token, boolean ? "bool" : "u" + std::to_string(bytes * 8), v, {}, s});
  m.GetTrace().Add(TraceKind::kProtocol, op, Args({GuidName(&Space(g)), Hex(token), Hex(v)}), StatusName(s));
  return s;
}

// Hands out the token's own storage, not a copy, so firmware sees later sets through the same
// pointer and must not free it. The kind is not checked: a numeric token gives the address of its
// little-endian bytes.
void *GetPointer(const EFI_GUID *g, UINTN token, const char *op) {
  PcdToken *t = Lookup(g, token, op);
  M().GetTrace().Add(TraceKind::kProtocol, op, Args({GuidName(&Space(g)), Hex(token)}), t ? "ptr" : "NULL");
  if (t == nullptr) return nullptr;
  return t->value.data();
}

// Gives the current length, not the limit in maxSize, and 0 for an undefined token. Unlike the
// other accessors it adds no trace entry of its own.
UINTN GetSize(const EFI_GUID *g, UINTN token, const char *op) {
  PcdToken *t = Lookup(g, token, op);
  return t ? t->value.size() : 0;
}

// Arguments are checked before the token, so a null size gives EFI_INVALID_PARAMETER even for an
// undefined token. A null buffer is accepted with a size of 0 and empties the value; maxSize
// stays, so a later set can grow it again.
EFI_STATUS SetPointer(const EFI_GUID *g, UINTN token, UINTN *size, const void *buf, const char *op) {
  Machine &m = M();
  PcdToken *t = m.Pcds().Find(Space(g), token);
  // Saved before the too-large branch overwrites *size with the limit. With a limit of 16 and a
  // request of 32, the caller gets 16 back while the record still holds the 32 bytes asked for.
  const UINTN askedSize = size != nullptr ? *size : 0;
  EFI_STATUS s = EFI_SUCCESS;
  if (size == nullptr || (buf == nullptr && *size != 0)) {
    s = EFI_INVALID_PARAMETER;
  } else if (t == nullptr) {
    s = EFI_NOT_FOUND;
  } else if (t->kind != PcdToken::kPtr) {
    s = EFI_INVALID_PARAMETER;
  } else if (*size > t->maxSize) {
    *size = t->maxSize;
    s = EFI_INVALID_PARAMETER;
  } else {
    // The buffer keeps its capacity, so pointers handed out by GetPtr stay valid.
    t->value.resize(*size);
    // The size test matters because buf may be null when the size is 0, and memcpy must not be
    // given a null source even for no bytes.
    if (*size) std::memcpy(t->value.data(), buf, *size);
  }
  std::vector<uint8_t> asked;
  // Copies the request even when it was refused, so buf must be readable for the full size the
  // caller stated. With a null size askedSize is 0 and nothing is read.
  if (buf != nullptr) asked.assign(static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + askedSize);
  m.Pcds().RecordFirmwareSet({Space(g), token, "ptr", 0, std::move(asked), s});
  m.GetTrace().Add(TraceKind::kProtocol, op, Args({GuidName(&Space(g)), Hex(token)}), StatusName(s));
  return s;
}

// Walks one space in ascending token order, with 0 as the start. For tokens 3 and 7, passing 0
// gives 3, then 3 gives 7, and then 7 gives EFI_NOT_FOUND with *token set back to 0.
EFI_STATUS NextToken(const EFI_GUID *g, UINTN *token) {
  if (token == nullptr) return EFI_INVALID_PARAMETER;
  std::string key = SpaceKey(Space(g));
  const auto &all = M().Pcds().All();
  bool take = *token == 0;
  for (const auto &kv : all) {
    if (kv.first.first != key) continue;
    if (take) {
      *token = kv.first.second;
      return EFI_SUCCESS;
    }
    if (kv.first.second == *token) take = true;
  }
  // Both endings return EFI_NOT_FOUND, but only the true end of the list resets *token. A number
  // that is not in the space, such as 5 between 3 and 7, is left as the caller passed it.
  if (!take) return EFI_NOT_FOUND;
  *token = 0;
  return EFI_NOT_FOUND;
}

EFI_STATUS NextSpace(const EFI_GUID **g) {
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  const auto &spaces = M().Pcds().Spaces();
  // The all-zero GUID marks the unnamed default space, so it is left out of the walk. A default
  // space given a real GUID is listed like the others.
  EFI_GUID zero{};
  std::vector<const EFI_GUID *> named;
  for (const auto &s : spaces)
    if (!GuidEqual(s, zero)) named.push_back(&s);
  if (*g == nullptr) {
    if (named.empty()) return EFI_NOT_FOUND;
    *g = named.front();
    return EFI_SUCCESS;
  }
  // The match is by GUID value, so the caller may pass its own copy of a GUID. Reaching the last
  // space is a success with *g set to null, while an unknown space gives EFI_NOT_FOUND.
  for (size_t i = 0; i < named.size(); i++)
    if (GuidEqual(*named[i], **g)) {
      *g = i + 1 < named.size() ? named[i + 1] : nullptr;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// ---- PCD_PROTOCOL ------------------------------------------------------------------------

VOID EFIAPI PSetSku(UINTN) {}
// The functions without Ex pass a null space, which Space() turns into the default one. An Ex
// function given a null GUID ends up in the same place.
UINT8 EFIAPI PGet8(UINTN t) { return static_cast<UINT8>(GetNumber(nullptr, t, "PcdGet8")); }
UINT16 EFIAPI PGet16(UINTN t) { return static_cast<UINT16>(GetNumber(nullptr, t, "PcdGet16")); }
UINT32 EFIAPI PGet32(UINTN t) { return static_cast<UINT32>(GetNumber(nullptr, t, "PcdGet32")); }
UINT64 EFIAPI PGet64(UINTN t) { return GetNumber(nullptr, t, "PcdGet64"); }
VOID *EFIAPI PGetPtr(UINTN t) { return GetPointer(nullptr, t, "PcdGetPtr"); }
BOOLEAN EFIAPI PGetBool(UINTN t) { return GetNumber(nullptr, t, "PcdGetBool") ? TRUE : FALSE; }
UINTN EFIAPI PGetSize(UINTN t) { return GetSize(nullptr, t, "PcdGetSize"); }
UINT8 EFIAPI PGet8Ex(const EFI_GUID *g, UINTN t) { return static_cast<UINT8>(GetNumber(g, t, "PcdGet8Ex")); }
UINT16 EFIAPI PGet16Ex(const EFI_GUID *g, UINTN t) { return static_cast<UINT16>(GetNumber(g, t, "PcdGet16Ex")); }
UINT32 EFIAPI PGet32Ex(const EFI_GUID *g, UINTN t) { return static_cast<UINT32>(GetNumber(g, t, "PcdGet32Ex")); }
UINT64 EFIAPI PGet64Ex(const EFI_GUID *g, UINTN t) { return GetNumber(g, t, "PcdGet64Ex"); }
VOID *EFIAPI PGetPtrEx(const EFI_GUID *g, UINTN t) { return GetPointer(g, t, "PcdGetPtrEx"); }
BOOLEAN EFIAPI PGetBoolEx(const EFI_GUID *g, UINTN t) { return GetNumber(g, t, "PcdGetBoolEx") ? TRUE : FALSE; }
UINTN EFIAPI PGetSizeEx(const EFI_GUID *g, UINTN t) { return GetSize(g, t, "PcdGetSizeEx"); }
EFI_STATUS EFIAPI PSet8(UINTN t, UINT8 v) { return SetNumberChecked(nullptr, t, v, 1, "PcdSet8"); }
EFI_STATUS EFIAPI PSet16(UINTN t, UINT16 v) { return SetNumberChecked(nullptr, t, v, 2, "PcdSet16"); }
EFI_STATUS EFIAPI PSet32(UINTN t, UINT32 v) { return SetNumberChecked(nullptr, t, v, 4, "PcdSet32"); }
EFI_STATUS EFIAPI PSet64(UINTN t, UINT64 v) { return SetNumberChecked(nullptr, t, v, 8, "PcdSet64"); }
EFI_STATUS EFIAPI PSetPtr(UINTN t, UINTN *s, VOID *b) { return SetPointer(nullptr, t, s, b, "PcdSetPtr"); }
// Any non-zero BOOLEAN is stored as 1, so a caller passing 2 reads back TRUE and the record shows
// 1.
EFI_STATUS EFIAPI PSetBool(UINTN t, BOOLEAN v) { return SetNumberChecked(nullptr, t, v ? 1 : 0, 1, "PcdSetBool"); }
EFI_STATUS EFIAPI PSet8Ex(const EFI_GUID *g, UINTN t, UINT8 v) { return SetNumberChecked(g, t, v, 1, "PcdSet8Ex"); }
EFI_STATUS EFIAPI PSet16Ex(const EFI_GUID *g, UINTN t, UINT16 v) { return SetNumberChecked(g, t, v, 2, "PcdSet16Ex"); }
EFI_STATUS EFIAPI PSet32Ex(const EFI_GUID *g, UINTN t, UINT32 v) { return SetNumberChecked(g, t, v, 4, "PcdSet32Ex"); }
EFI_STATUS EFIAPI PSet64Ex(const EFI_GUID *g, UINTN t, UINT64 v) { return SetNumberChecked(g, t, v, 8, "PcdSet64Ex"); }
EFI_STATUS EFIAPI PSetPtrEx(const EFI_GUID *g, UINTN t, UINTN *s, VOID *b) {
  return SetPointer(g, t, s, b, "PcdSetPtrEx");
}
EFI_STATUS EFIAPI PSetBoolEx(const EFI_GUID *g, UINTN t, BOOLEAN v) {
  return SetNumberChecked(g, t, v ? 1 : 0, 1, "PcdSetBoolEx");
}
// Sets do not notify anyone, so registration is refused openly instead of accepting a callback
// that would never run.
EFI_STATUS EFIAPI PCallbackOnSet(const EFI_GUID *, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PCancelCallback(const EFI_GUID *, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PGetNextToken(const EFI_GUID *g, UINTN *t) { return NextToken(g, t); }
EFI_STATUS EFIAPI PGetNextTokenSpace(const EFI_GUID **g) { return NextSpace(g); }

// ---- EFI_PCD_PROTOCOL (every access names its space) ------------------------------------

UINT8 EFIAPI QGet8(const EFI_GUID *g, UINTN t) { return static_cast<UINT8>(GetNumber(g, t, "PiPcdGet8")); }
// These differ from the Ex functions only in the operation name, whose "Pi" prefix shows in the
// trace which of the two protocols firmware used.
UINT16 EFIAPI QGet16(const EFI_GUID *g, UINTN t) { return static_cast<UINT16>(GetNumber(g, t, "PiPcdGet16")); }
UINT32 EFIAPI QGet32(const EFI_GUID *g, UINTN t) { return static_cast<UINT32>(GetNumber(g, t, "PiPcdGet32")); }
UINT64 EFIAPI QGet64(const EFI_GUID *g, UINTN t) { return GetNumber(g, t, "PiPcdGet64"); }
VOID *EFIAPI QGetPtr(const EFI_GUID *g, UINTN t) { return GetPointer(g, t, "PiPcdGetPtr"); }
BOOLEAN EFIAPI QGetBool(const EFI_GUID *g, UINTN t) { return GetNumber(g, t, "PiPcdGetBool") ? TRUE : FALSE; }
UINTN EFIAPI QGetSize(const EFI_GUID *g, UINTN t) { return GetSize(g, t, "PiPcdGetSize"); }
EFI_STATUS EFIAPI QSet8(const EFI_GUID *g, UINTN t, UINT8 v) { return SetNumberChecked(g, t, v, 1, "PiPcdSet8"); }
EFI_STATUS EFIAPI QSet16(const EFI_GUID *g, UINTN t, UINT16 v) { return SetNumberChecked(g, t, v, 2, "PiPcdSet16"); }
EFI_STATUS EFIAPI QSet32(const EFI_GUID *g, UINTN t, UINT32 v) { return SetNumberChecked(g, t, v, 4, "PiPcdSet32"); }
EFI_STATUS EFIAPI QSet64(const EFI_GUID *g, UINTN t, UINT64 v) { return SetNumberChecked(g, t, v, 8, "PiPcdSet64"); }
EFI_STATUS EFIAPI QSetPtr(const EFI_GUID *g, UINTN t, UINTN *s, VOID *b) { return SetPointer(g, t, s, b, "PiPcdSetPtr"); }
EFI_STATUS EFIAPI QSetBool(const EFI_GUID *g, UINTN t, BOOLEAN v) {
  return SetNumberChecked(g, t, v ? 1 : 0, 1, "PiPcdSetBool");
}
EFI_STATUS EFIAPI QCallbackOnSet(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QCancelCallback(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }

// ---- Status codes --------------------------------------------------------------------------

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                   const EFI_GUID *callerId, EFI_STATUS_CODE_DATA *data) {
  Machine &m = M();
  StatusCodeRecord r;
  r.type = type;
  r.value = value;
  r.instance = instance;
  // The flag keeps a missing caller apart from one whose GUID is all zeros, since callerId is zero
  // in both cases.
  if (callerId) {
    r.hasCallerId = true;
    r.callerId = *callerId;
  }
  if (data != nullptr) {
    EFI_STATUS_CODE_DATA h;
    std::memcpy(&h, data, sizeof h);
    // HeaderSize counts the header and Size the payload behind it, so 20 and 12 mean 32 bytes to
    // copy from data.
    size_t n = static_cast<size_t>(h.HeaderSize) + h.Size;
    // A header shorter than the structure, or a total above 128 KiB, leaves the record's data
    // empty. The report itself is still kept and still succeeds.
    if (h.HeaderSize >= sizeof h && n <= 0x20000) {
      const uint8_t *p = reinterpret_cast<const uint8_t *>(data);
      r.data.assign(p, p + n);
    }
  }
  r.timeNs = m.Ev().Now();
  m.GetTrace().Add(TraceKind::kProtocol, "ReportStatusCode",
                   Args({Hex(type), Hex(value), std::to_string(instance), callerId ? GuidName(callerId) : "NULL",
                         data ? "data" : "NULL"}),
                   "EFI_SUCCESS");
  m.AddStatusCode(std::move(r));
  return EFI_SUCCESS;
}

// The handles refer to these members by address, so the block must neither move nor go away while
// the protocols are installed.
struct PlatformProtocols {
  PCD_PROTOCOL pcd{};
  EFI_PCD_PROTOCOL piPcd{};
  EFI_STATUS_CODE_RUNTIME_PROTOCOL statusCode{};
};

}  // namespace

namespace core {
void InstallPlatformProtocols(Machine &m) {
  PlatformProtocols *p = m.Make<PlatformProtocols>();
  // The initializer is positional and must follow the member order of PCD_PROTOCOL. Swapping two
  // entries of the same signature, such as PCallbackOnSet and PCancelCallback, would compile and
  // silently misroute calls.
  p->pcd = PCD_PROTOCOL{PSetSku,  PGet8,    PGet16,    PGet32,    PGet64,     PGetPtr,         PGetBool,
                        PGetSize, PGet8Ex,  PGet16Ex,  PGet32Ex,  PGet64Ex,   PGetPtrEx,       PGetBoolEx,
                        PGetSizeEx, PSet8,  PSet16,    PSet32,    PSet64,     PSetPtr,         PSetBool,
                        PSet8Ex,  PSet16Ex, PSet32Ex,  PSet64Ex,  PSetPtrEx,  PSetBoolEx,      PCallbackOnSet,
                        PCancelCallback, PGetNextToken, PGetNextTokenSpace};
  // SKU selection and the two walks are shared with the first protocol. The callback functions are
  // separate because their callback parameter has another type.
  p->piPcd = EFI_PCD_PROTOCOL{PSetSku, QGet8,   QGet16,  QGet32,  QGet64,         QGetPtr,         QGetBool,
                              QGetSize, QSet8,  QSet16,  QSet32,  QSet64,         QSetPtr,         QSetBool,
                              QCallbackOnSet, QCancelCallback, PGetNextToken, PGetNextTokenSpace};
  p->statusCode.ReportStatusCode = ReportStatusCode;
  // The same h goes into both installs, so the two PCD protocols share a handle; the status code
  // protocol starts from a null handle of its own.
  EFI_HANDLE h = nullptr;
  InstallProtocol(m, &h, gPcdProtocolGuid, &p->pcd);
  InstallProtocol(m, &h, gPiPcdProtocolGuid, &p->piPcd);
  EFI_HANDLE sc = nullptr;
  InstallProtocol(m, &sc, gEfiStatusCodeRuntimeProtocolGuid, &p->statusCode);
}
}  // namespace core

}  // namespace emu
