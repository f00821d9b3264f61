// The critters: the sprite atlas and shadow uploaded once, then chunk after
// chunk of walking critters submitted ahead of the critter clock, shifted by
// the camera (HollowmereCritters, critter family). Main thread only.
#pragma once

#include "libraries.h"

namespace demo {

class CritterPlay {
 public:
  explicit CritterPlay(CritterExports& e) : e_(e) {}

  // Opens the overlay and uploads the images; false, said on stderr, on a
  // failure.
  bool open();
  // Keeps at least half a chunk queued beyond the frame on screen; call once
  // a frame.
  bool submitAhead();
  // Moves the camera by game pixels and replaces what is queued from the
  // next critter frame on, so the move shows at once.
  bool moveCamera(double dx, double dy);
  void fadeAndClose(float seconds);

  int chunks() const { return chunks_; }
  double cameraX() const { return cameraX_; }
  double cameraY() const { return cameraY_; }

 private:
  bool fail(const char* what);

  CritterExports& e_;
  int nextFrame_ = 0, chunks_ = 0;
  double cameraX_ = 0, cameraY_ = 0;
};

}  // namespace demo
