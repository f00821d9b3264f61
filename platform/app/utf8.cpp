// Well-formed UTF-8 (RFC 3629): what a platform string accepts and gives out.

#include "platform/utf8.h"

#include <cstdint>

namespace platform {

bool IsValidUTF8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    int more;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      if (b == 0xE0) low = 0xA0;   // no overlong three-byte forms
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      if (b == 0xF0) low = 0x90;   // no overlong four-byte forms
      if (b == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;  // continuation byte first, overlong C0/C1, or F5 and up
    }
    if (end - p <= more) return false;
    if (p[1] < low || p[1] > high) return false;
    for (int i = 2; i <= more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += more + 1;
  }
  return true;
}

std::optional<std::string> StringWithUTF8String(const char* text) {
  if (!text) return std::nullopt;
  std::string_view bytes(text);
  if (!IsValidUTF8(bytes)) return std::nullopt;
  return std::string(bytes);
}

const char* UTF8String(const std::string& string) {
  return IsValidUTF8(string) ? string.c_str() : nullptr;
}

}  // namespace platform
