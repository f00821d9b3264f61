// Logging and error texts for the libav-backed media stand-in.
#include "av_support.h"

#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace platform::detail {

// Concurrent first callers wait until the level is set; later calls do nothing, even if the level
// has changed since.
void QuietLibav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// A negative result means libav has no description for the code.
std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return "unknown media library error";
  return text;
}

// Passes the code on unchanged and moves the description.
Ref<Error> MediaError(long code, std::string description) {
  return Error::Make("platform.media", code, std::move(description));
}

}  // namespace platform::detail
