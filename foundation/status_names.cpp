// The status name table: one fixed-width row table per group, selected by the top three bits.
#include "foundation/status_names.h"

namespace {

// Bits 61 and 62 pick a group within the warnings or errors that bit 63 separates; the bits below
// are the row number.
constexpr UINT64 kInterruptBit = 0x2000000000000000ULL;  // bit 61
constexpr UINT64 kDatabaseBit = 0x4000000000000000ULL;   // bit 62
constexpr UINT64 kIndexMask = 0x1FFFFFFFFFFFFFFFULL;     // bits 0-60

// The width is the longest name plus its NUL, here 25 + 1; a longer name does not compile until
// the width grows.
constexpr CHAR8 kWarningNames[][26] = {
    "EFI_SUCCESS",           "EFI_WARN_UNKNOWN_GLYPH",    "EFI_WARN_DELETE_FAILURE",
    "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL", "EFI_WARN_STALE_DATA",
};
constexpr CHAR8 kInterruptWarningNames[][35] = {
    "EFI_WARN_INTERRUPT_SOURCE_PENDING",
    "EFI_WARN_INTERRUPT_SOURCE_QUIESCED",
};
constexpr CHAR8 kInterruptErrorNames[][25] = {
    "EFI_INTERRUPT_PENDING",
    "EFI_REQUEST_UNLOAD_IMAGE",
    "EFI_NOT_AVAILABLE_YET",
};
constexpr CHAR8 kDatabaseErrorNames[][25] = {
    "",
    "EFI_DBE_EOF",
    "EFI_DBE_BOF",
};
// A row's position is its error code, so rows 29 and 30 are filled to keep EFI_END_OF_FILE at 31.
constexpr CHAR8 kErrorNames[][25] = {
    "",
    "EFI_LOAD_ERROR",
    "EFI_INVALID_PARAMETER",
    "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",
    "EFI_BUFFER_TOO_SMALL",
    "EFI_NOT_READY",
    "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",
    "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED",
    "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",
    "EFI_NOT_FOUND",
    "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",
    "EFI_NO_MAPPING",
    "EFI_TIMEOUT",
    "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",
    "EFI_ABORTED",
    "EFI_ICMP_ERROR",
    "EFI_TFTP_ERROR",
    "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION",
    "EFI_SECURITY_VIOLATION",
    "EFI_CRC_ERROR",
    "EFI_END_OF_MEDIA",
    "EFI_UNDEFINED_29",
    "EFI_UNDEFINED_30",
    "EFI_END_OF_FILE",
    "EFI_INVALID_LANGUAGE",
    "EFI_COMPROMISED_DATA",
    "EFI_IP_ADDRESS_CONFLICT",
    "EFI_HTTP_ERROR",
};

static_assert(sizeof(kWarningNames) / sizeof(kWarningNames[0]) == 6, "success and warnings 1-5");
// Catches a row added or lost, which would shift the names after it; two swapped rows still pass.
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == 36, "error codes 0-35");

// Taking the table by reference lets the compiler deduce its row count, so the bound follows the
// table's size. The result points into static storage and must not be freed.
template <UINTN Rows, UINTN Width>
const CHAR8 *Row(const CHAR8 (&Table)[Rows][Width], UINT64 Index) {
  return Index < Rows ? Table[Index] : nullptr;
}

}  // namespace

const CHAR8 *StatusName(EFI_STATUS Status) {
  UINT64 Index = Status & kIndexMask;
  if ((Status & EFI_MAX_BIT) == 0) {
    if ((Status & kInterruptBit) != 0) return Row(kInterruptWarningNames, Index);
    // Passing Status, not Index, keeps bit 62 in the number: 0x4000000000000001 is past the last
    // row and gives NULL, where Index would give row 1.
    return Row(kWarningNames, Status);  // 0-5; bit 62 alone names nothing
  }
  if ((Status & kInterruptBit) != 0) return Row(kInterruptErrorNames, Index);
  if ((Status & kDatabaseBit) != 0) return Row(kDatabaseErrorNames, Index);
  // 0x800000000000000E masks to 14, the row of EFI_NOT_FOUND.
  return Row(kErrorNames, Index);
}
