// The few functions a compiler may call on its own in freestanding code (block copies and
// fills, comparisons). Built only into the firmware images; the host build has its C library.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void *memcpy(void *dest, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dest);
  auto *s = static_cast<const uint8_t *>(src);
  while (n--) *d++ = *s++;
  return dest;
}

void *memmove(void *dest, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dest);
  auto *s = static_cast<const uint8_t *>(src);
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    d += n;
    s += n;
    while (n--) *--d = *--s;
  }
  return dest;
}

void *memset(void *dest, int value, size_t n) {
  auto *d = static_cast<uint8_t *>(dest);
  while (n--) *d++ = static_cast<uint8_t>(value);
  return dest;
}

int memcmp(const void *a, const void *b, size_t n) {
  auto *x = static_cast<const uint8_t *>(a);
  auto *y = static_cast<const uint8_t *>(b);
  for (; n; n--, x++, y++)
    if (*x != *y) return *x - *y;
  return 0;
}

// The Microsoft x64 convention marks an image that uses floating point; this firmware uses none,
// but the linker may still look for the symbol.
int _fltused = 0;
}
