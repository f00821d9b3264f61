// UTF-8 texts crossing into and out of the platform's strings.
//
// Models: a platform string made from NUL-terminated bytes exists only when
// they are well-formed UTF-8 (shortest forms, no surrogates, nothing past
// U+10FFFF), and a string's UTF-8 form is absent when its bytes are not.
// Leaves out: other encodings, normalisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base.h"

namespace platform {

PLATFORM_API bool IsValidUTF8(std::string_view bytes);

// The string of the NUL-terminated UTF-8 text, or nullopt when text is null
// or not well-formed UTF-8.
PLATFORM_API std::optional<std::string> StringWithUTF8String(const char* text);

// The string's bytes as a NUL-terminated UTF-8 text, valid while the string
// is unchanged, or null when they are not well-formed UTF-8.
PLATFORM_API const char* UTF8String(const std::string& string);

}  // namespace platform
