/*
 * Feeds rendered frames with their play times to the capture library's exports: start, then append
 * per frame, then finish. While not running, append and finish do nothing and report success.
 */
#include "recorder.h"

#include <cstdio>
#include <filesystem>

#include "scene.h"

namespace demo {

bool Recording::start(const std::string& path) {
  path_ = path;
  // -1 means no frame accepted yet; append tests for a negative first_.
  first_ = last_ = -1;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);  // the writer does not replace a file
  if (!e_.Start(path_.c_str(), kScreenW, kScreenH, 30, 6000000)) {
    std::fprintf(stderr, "hollowmere-demo: recording did not start: %s\n", e_.LastError());
    return false;
  }
  running_ = true;
  return true;
}

bool Recording::append(const platform::Image& frame, double seconds) {
  if (!running_) return true;
  if (e_.Append(frame.bytes(), static_cast<int32_t>(frame.width()),
                static_cast<int32_t>(frame.height()), static_cast<int32_t>(frame.bytesPerRow()), 0,
                seconds) < 0) {
    std::fprintf(stderr, "hollowmere-demo: recording failed: %s\n", e_.LastError());
    return false;
  }
  // Reached only after the library took the frame, so refused frames leave both times alone.
  if (first_ < 0) first_ = seconds;
  last_ = seconds;
  return true;
}

bool Recording::finish() {
  if (!running_) return true;
  // Cleared before the call, so a failed finish is not attempted twice.
  running_ = false;
  if (!e_.Finish()) {
    std::fprintf(stderr, "hollowmere-demo: recording did not finish: %s\n", e_.LastError());
    return false;
  }
  return true;
}

}  // namespace demo
