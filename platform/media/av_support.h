// Small helpers shared by the libav-backed parts of the media stand-in.
#pragma once

#include <string>

#include "platform/base.h"

namespace platform::detail {

// Silences libav's own logging once per process: the platform reports
// through its errors, never on standard error.
void QuietLibav();

// A plain English text for a libav error code.
std::string AvErrorText(int code);

// An error of the media domain with that description.
Ref<Error> MediaError(long code, std::string description);

}  // namespace platform::detail
