/*
 * Turns frames into numbered JPEGs and a movie on a worker thread. snapshot queues a frame under
 * the mutex and wakes run, which takes frames out in order and gives each to add; that writes the
 * JPEG, then extends the movie or has encodeAll build it. finish lets the queue drain before it
 * joins the worker.
 */
#include "timelapse.h"

#include <cstdio>

#include "platform/host_snapshot.h"
#include "scene.h"

namespace demo {

using platform::Image;
using platform::Ref;

Timelapse::Timelapse(TimelapseExports& e, std::string folder, std::string movie)
    : e_(e), folder_(std::move(folder)), movie_(std::move(movie)), worker_([this] { run(); }) {}

Timelapse::~Timelapse() {
  finish();
}

void Timelapse::snapshot(Ref<Image> frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push_back(std::move(frame));
  ++handedOver_;
  wake_.notify_one();
}

bool Timelapse::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    wake_.notify_one();
  }
  // The join also makes failures_, which is not atomic, readable here. A second call, as from the
  // destructor after an explicit finish, finds nothing to join.
  if (worker_.joinable()) worker_.join();
  return failures_ == 0;
}

void Timelapse::run() {
  for (;;) {
    Ref<Image> frame;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return done_ || !pending_.empty(); });
      // Being done is not enough to leave: frames still queued are processed first.
      if (pending_.empty()) return;
      frame = std::move(pending_.front());
      pending_.pop_front();
    }
    // Runs with the mutex released, so snapshot never waits for an encode.
    add(*frame);
  }
}

void Timelapse::add(const Image& frame) {
  char name[64];
  // Numbered by the JPEGs written so far: if the third write fails, the next frame takes
  // snapshot_02 again and no gap appears.
  std::snprintf(name, sizeof name, "/snapshot_%02zu.jpg", jpegs_.size());
  const std::string jpeg = folder_ + name;
  if (!platform::host::WriteJPEG(frame, jpeg, 88)) {
    std::fprintf(stderr, "hollowmere-demo: cannot write %s\n", jpeg.c_str());
    ++failures_;
    return;
  }
  jpegs_.push_back(jpeg);
  snapshots_ = static_cast<int>(jpegs_.size());
  char error[512] = "";
  if (jpegs_.size() == 2 || (jpegs_.size() > 2 && rebuild_)) {
    encodeAll(error);
  } else if (jpegs_.size() > 2) {
    const std::string next = movie_ + ".next.mp4";
    const int r = e_.AppendJpeg(movie_.c_str(), jpeg.c_str(), next.c_str(), kScreenW, kScreenH,
                                kFramesPerSecond, 0, static_cast<int32_t>(jpegs_.size() - 1),
                                error, sizeof error);
    // The extended movie is written beside the old one and renamed over it only on success, so a
    // failed append leaves the old movie in place.
    if (r == 1 && std::rename(next.c_str(), movie_.c_str()) == 0) {
      ++appends_;
    } else if (r == -2) {
      std::fprintf(stderr, "hollowmere-demo: timelapse rebuilt: %s\n", error);
      encodeAll(error);
    } else {
      std::fprintf(stderr, "hollowmere-demo: timelapse append failed: %s\n", error);
      ++failures_;
      // This JPEG is listed but not in the movie, so the next snapshot must encode the whole list;
      // appending would leave this one out.
      rebuild_ = true;
    }
  }
}

void Timelapse::encodeAll(char (&error)[512]) {
  std::vector<const char*> paths;
  for (const auto& p : jpegs_) paths.push_back(p.c_str());
  if (e_.EncodeJpegs(movie_.c_str(), paths.data(), static_cast<int32_t>(paths.size()), kScreenW,
                     kScreenH, kFramesPerSecond, 0, error, sizeof error)) {
    ++encodes_;
    rebuild_ = false;
  } else {
    std::fprintf(stderr, "hollowmere-demo: timelapse encode failed: %s\n", error);
    ++failures_;
    rebuild_ = true;
  }
}

}  // namespace demo
