/*
 * Turns the 36-character text form of a GUID into an EFI_GUID by checking the dashes, gathering
 * each run of hex digits into an integer and cutting the integers into fields.
 */
#include "emulator/core/guid_text.h"

#include <cstdint>

namespace emu {

bool ParseGuidText(const std::string &t, EFI_GUID *out) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  auto hex = [&](size_t pos, size_t len, uint64_t *v) {
    *v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      const char c = t[i];
      const int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
      if (d < 0) return false;
      *v = *v << 4 | static_cast<uint64_t>(d);
    }
    return true;
  };
  uint64_t a, b, c, d, e;
  // All groups are parsed before the first write, so a failed parse leaves *out as it was.
  if (!hex(0, 8, &a) || !hex(9, 4, &b) || !hex(14, 4, &c) || !hex(19, 4, &d) || !hex(24, 12, &e)) return false;
  out->Data1 = static_cast<uint32_t>(a);
  out->Data2 = static_cast<uint16_t>(b);
  out->Data3 = static_cast<uint16_t>(c);
  out->Data4[0] = static_cast<uint8_t>(d >> 8);
  out->Data4[1] = static_cast<uint8_t>(d);
  // Highest byte first: i = 0 shifts by 40, i = 5 by 0.
  for (int i = 0; i < 6; i++) out->Data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  return true;
}

}  // namespace emu
