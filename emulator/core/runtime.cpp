// The runtime services table: variables, time, reset, monotonic count; capsules are not
// modelled (EFI_UNSUPPORTED, which UEFI allows).
#include <cstring>

#include "emulator/core/services_internal.h"

namespace emu {

namespace {

// The month is range-checked before it indexes kDays. February's table entry is always replaced by
// the leap year result, so 29 February passes for 2024 and fails for 2023.
bool ValidTime(const EFI_TIME &t) {
  static const uint8_t kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12 || t.Day < 1) return false;
  uint8_t days = kDays[t.Month - 1];
  if (t.Month == 2) {
    // Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
    bool leap = (t.Year % 4 == 0 && t.Year % 100 != 0) || t.Year % 400 == 0;
    days = leap ? 29 : 28;
  }
  if (t.Day > days || t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999999999) return false;
  // 0x07FF is UEFI's value for an unspecified time zone and lies outside the range of minutes, so
  // it needs its own test. Otherwise the offset may be up to a day either way.
  if (!(t.TimeZone == 0x07FF || (t.TimeZone >= -1440 && t.TimeZone <= 1440))) return false;
  // UEFI defines only the two low bits, so a value such as 0x04 is refused.
  if (t.Daylight & ~0x03) return false;
  return true;
}

EFI_STATUS EFIAPI RtGetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *caps) {
  Call c(TraceKind::kRuntimeService, "GetTime", "");
  if (time == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  *time = M().TimeNow();
  // The capabilities are optional, and a null pointer here is no error, unlike a null time.
  if (caps) {
    caps->Resolution = 1;
    caps->Accuracy = 50000000;  // 50 ppm, in units of 1e-6 ppm
    caps->SetsToZero = FALSE;
  }
  return c.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI RtSetTime(EFI_TIME *time) {
  Call c(TraceKind::kRuntimeService, "SetTime", "");
  // The null test has to come first, as ValidTime takes a reference. A refused time leaves the
  // machine's clock as it was.
  if (time == nullptr || !ValidTime(*time)) return c.Ret(EFI_INVALID_PARAMETER);
  M().SetTime(*time);
  return c.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  Call c(TraceKind::kRuntimeService, "GetWakeupTime", "");
  return c.Ret(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME *) {
  Call c(TraceKind::kRuntimeService, "SetWakeupTime", "");
  return c.Ret(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  Call c(TraceKind::kRuntimeService, "SetVirtualAddressMap", "");
  return c.Ret(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID **address) {
  Call c(TraceKind::kRuntimeService, "ConvertPointer", "");
  if (address == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  // SetVirtualAddressMap is refused above, so there is no mapping in which to find an address. The
  // caller's pointer is left unchanged.
  return c.Ret(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI RtGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                                VOID *data) {
  // The arguments are turned into text before the lookup, because dataSize is both input and
  // output. The trace can then show the buffer size offered here and the resulting size in the
  // return note.
  Call c(TraceKind::kRuntimeService, "GetVariable",
         Args({QuoteName(name), GuidName(guid), dataSize ? std::to_string(*dataSize) : std::string("NULL")}));
  EFI_STATUS s = M().Variables().Get(name, guid, attributes, dataSize, data);
  // The size is meaningful in both cases: on success it is the length read, and on
  // EFI_BUFFER_TOO_SMALL the length needed. A first call with size 0 for a 12-byte variable ends
  // with "size 12".
  return c.Ret(s, (s == EFI_SUCCESS || s == EFI_BUFFER_TOO_SMALL) && dataSize ? "size " + std::to_string(*dataSize)
                                                                              : std::string());
}

EFI_STATUS EFIAPI RtGetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  // The previous name is captured before GetNextName overwrites the buffer. *nameSize is in bytes,
  // hence the division by 2 and the minimum of 2 for one CHAR16.
  Call c(TraceKind::kRuntimeService, "GetNextVariableName",
         Args({nameSize ? std::to_string(*nameSize) : std::string("NULL"),
               name && nameSize && *nameSize >= 2 ? "\"" + Utf16ToUtf8(name, *nameSize / 2) + "\""
                                                  : std::string("-")}));
  EFI_STATUS s = M().Variables().GetNextName(nameSize, name, guid);
  // The name and GUID are read back only on success, since on failure they need not hold a new
  // entry.
  return c.Ret(s, s == EFI_SUCCESS ? QuoteName(name) + " " + GuidName(guid) : std::string());
}

EFI_STATUS EFIAPI RtSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                const VOID *data) {
  Call c(TraceKind::kRuntimeService, "SetVariable",
         Args({QuoteName(name), GuidName(guid), Hex(attributes), std::to_string(dataSize)}));
  return c.Ret(M().Variables().Set(name, guid, attributes, dataSize, data));
}

EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32 *high) {
  Call c(TraceKind::kRuntimeService, "GetNextHighMonotonicCount", "");
  if (high == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  *high = M().NextHighMonotonic();
  return c.Ret(EFI_SUCCESS);
}

// Firmware can pass a number outside the enumeration, so the default case still gives the trace
// and the outcome some text.
const char *ResetName(EFI_RESET_TYPE t) {
  switch (t) {
    case EfiResetCold: return "EfiResetCold";
    case EfiResetWarm: return "EfiResetWarm";
    case EfiResetShutdown: return "EfiResetShutdown";
    case EfiResetPlatformSpecific: return "EfiResetPlatformSpecific";
    default: return "EfiResetType?";
  }
}

VOID EFIAPI RtResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, VOID *data) {
  Machine &m = M();
  // Traced directly and before the run ends, as a reset has no status to return through a Call
  // object.
  m.GetTrace().Add(TraceKind::kRuntimeService, "ResetSystem",
                   Args({ResetName(type), StatusName(status), std::to_string(dataSize)}), "does not return");
  Outcome o;
  o.kind = OutcomeKind::kReset;
  o.resetType = type;
  o.resetStatus = status;
  // The bytes are copied into the outcome because the buffer belongs to firmware. A null pointer
  // or a zero size leaves resetData empty.
  if (data && dataSize) o.resetData.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + dataSize);
  o.detail = std::string(ResetName(type)) + " " + StatusName(status);
  // Ends the emulated run, so anything that must be part of the outcome has to be filled in above.
  m.EndRun(std::move(o));
}

EFI_STATUS EFIAPI RtUpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  Call c(TraceKind::kRuntimeService, "UpdateCapsule", "");
  return c.Ret(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  Call c(TraceKind::kRuntimeService, "QueryCapsuleCapabilities", "");
  return c.Ret(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining, UINT64 *maxSize) {
  Call c(TraceKind::kRuntimeService, "QueryVariableInfo", Hex(attributes));
  return c.Ret(M().Variables().QueryInfo(attributes, maxStorage, remaining, maxSize));
}

}  // namespace

namespace core {
// Sets the service pointers by name, so their order here does not matter. The table's header is
// not touched and remains the caller's job.
void FillRuntimeServices(EFI_RUNTIME_SERVICES &rt) {
  rt.GetTime = RtGetTime;
  rt.SetTime = RtSetTime;
  rt.GetWakeupTime = RtGetWakeupTime;
  rt.SetWakeupTime = RtSetWakeupTime;
  rt.SetVirtualAddressMap = RtSetVirtualAddressMap;
  rt.ConvertPointer = RtConvertPointer;
  rt.GetVariable = RtGetVariable;
  rt.GetNextVariableName = RtGetNextVariableName;
  rt.SetVariable = RtSetVariable;
  rt.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  rt.ResetSystem = RtResetSystem;
  rt.UpdateCapsule = RtUpdateCapsule;
  rt.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  rt.QueryVariableInfo = RtQueryVariableInfo;
}
}  // namespace core

}  // namespace emu
