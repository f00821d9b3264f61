// The timelapse: each snapshot handed over is written as a JPEG and the
// movie kept up to date (HollowmereTimelapse), on a thread of its own, since
// those calls block their caller for a while. The first two snapshots become
// the movie, each later one is appended; a movie that cannot be extended
// (-2) is built anew from every snapshot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libraries.h"
#include "platform/graphics.h"

namespace demo {

class Timelapse {
 public:
  static constexpr int kFramesPerSecond = 2;

  // JPEGs go into folder, the movie to the path movie.
  Timelapse(TimelapseExports& e, std::string folder, std::string movie);
  ~Timelapse();

  // Hands a frame over; returns at once. Any thread.
  void snapshot(platform::Ref<platform::Image> frame);
  // Waits for every snapshot handed over so far; true when all went in.
  bool finish();

  // Any thread; final once finish() has returned.
  int snapshots() const { return snapshots_; }
  int encodes() const { return encodes_; }
  int appends() const { return appends_; }
  int handedOver() const { return handedOver_; }

 private:
  void run();
  void add(const platform::Image& frame);
  void encodeAll(char (&error)[512]);

  TimelapseExports& e_;
  const std::string folder_, movie_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<platform::Ref<platform::Image>> pending_;
  bool done_ = false;
  int handedOver_ = 0;  // caller's thread
  std::atomic<int> snapshots_{0}, encodes_{0}, appends_{0};
  // Worker thread only:
  std::vector<std::string> jpegs_;
  int failures_ = 0;
  bool rebuild_ = false;
  std::thread worker_;  // last, so it starts once everything above exists
};

}  // namespace demo
