// The gestures: GesturePad's ring of records polled once a frame, as the
// game does, and turned into what they move: magnification (or a scroll
// with Control held) zooms the picture's box, a scroll moves the camera.
// The records come from whatever sends the application its events: the
// scripted hands of the headless play, or a real touchpad and wheel.
// Main thread only.
#pragma once

#include "libraries.h"

namespace demo {

class GesturePoll {
 public:
  explicit GesturePoll(TrackpadExports& e) : e_(e) {}

  // Starts the watch; false, said on stderr, when GesturePad's records are
  // not the size this program reads or the watch does not start.
  bool start();

  // What the records read since the last poll ask for.
  struct Motion {
    double zoom = 1;                // factor for the picture's box
    double scrollX = 0, scrollY = 0;  // camera move, in points (a wheel's line is 10)
  };
  Motion poll();

  void stop();

  int read() const { return read_; }
  int dropped() const { return dropped_; }  // final after stop()
  int pinches() const { return pinches_; }
  int scrolls() const { return scrolls_; }
  int rotations() const { return rotations_; }

 private:
  TrackpadExports& e_;
  int read_ = 0, dropped_ = 0, pinches_ = 0, scrolls_ = 0, rotations_ = 0;
};

}  // namespace demo
