// The recording: the window's frames into an H.264 MP4 movie on the real
// clock (ReportCapture, recorder family). Called from the thread that
// renders the frames.
#pragma once

#include <string>

#include "libraries.h"
#include "platform/graphics.h"

namespace demo {

class Recording {
 public:
  explicit Recording(CaptureExports& e) : e_(e) {}

  // Starts a recording into path, replacing a movie left there by an
  // earlier run; false, said on stderr, when it does not start.
  bool start(const std::string& path);
  // Appends one frame at seconds of play; false on a failed frame (a
  // dropped one is not a failure: the recorder counts it).
  bool append(const platform::Image& frame, double seconds);
  // Finishes the movie; false, said on stderr, when it is not written.
  bool finish();

  bool running() const { return running_; }
  const std::string& path() const { return path_; }
  // Of the recording running or last finished.
  int appended() const { return e_.Appended(); }
  int dropped() const { return e_.Dropped(); }
  // Seconds of play from the first frame to the last one appended.
  double length() const { return last_ - first_; }

 private:
  CaptureExports& e_;
  std::string path_;
  bool running_ = false;
  double first_ = -1, last_ = -1;
};

}  // namespace demo
