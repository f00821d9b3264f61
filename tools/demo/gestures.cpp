#include "gestures.h"

#include <cstdio>

namespace demo {

namespace {

// The record's kinds and its modifier bits.
constexpr int32_t kScrollRecord = 1, kMagnifyRecord = 2, kRotateRecord = 3;
constexpr int32_t kControlHeld = 1 << 1;
constexpr int32_t kPreciseDeltas = 1 << 0;
// A wheel's step, in the points of a trackpad's precise deltas.
constexpr double kPointsPerLine = 10;

}  // namespace

bool GesturePoll::start() {
  if (e_.EventSize() != static_cast<int32_t>(sizeof(TrackpadEvent))) {
    std::fprintf(stderr, "hollowmere-demo: GesturePad writes %d-byte records\n", e_.EventSize());
    return false;
  }
  if (e_.Start() != 1) {
    std::fprintf(stderr, "hollowmere-demo: the gesture watch did not start\n");
    return false;
  }
  return true;
}

GesturePoll::Motion GesturePoll::poll() {
  Motion m;
  TrackpadEvent records[64];
  for (int n; (n = e_.Read(records, 64)) > 0;) {
    read_ += n;
    for (int i = 0; i < n; ++i) {
      const TrackpadEvent& r = records[i];
      if (r.kind == kMagnifyRecord) {
        m.zoom *= 1 + r.value;
        ++pinches_;
      } else if (r.kind == kScrollRecord) {
        const double unit = (r.flags & kPreciseDeltas) ? 1 : kPointsPerLine;
        if (r.modifiers & kControlHeld)
          m.zoom *= 1 + r.deltaY * unit * 0.01;  // up (deltaY > 0, as a wheel rolled away) zooms in
        else
          m.scrollX += r.deltaX * unit, m.scrollY += r.deltaY * unit;
        ++scrolls_;
      } else if (r.kind == kRotateRecord) {
        ++rotations_;
      }
    }
    if (n < 64) break;
  }
  return m;
}

void GesturePoll::stop() {
  dropped_ = e_.Dropped();  // a stop resets the count
  e_.Stop();
}

}  // namespace demo
