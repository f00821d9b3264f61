// The picture: a photo in a box with a rounded hole over the game, panning
// along keyframes, its box zoomed by the player's pinch (HollowmereCritters,
// picture family). Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libraries.h"

namespace demo {

class PicturePlay {
 public:
  PicturePlay(PictureExports& e, const char* (*problem)()) : e_(e), problem_(problem) {}

  // Opens the picture from a file's bytes, replacing the one shown; false,
  // said on stderr, when the file cannot be read or the picture not opened.
  bool open(const std::string& photoPath);
  bool open(const std::vector<char>& bytes);
  // Places the picture once it has decoded, and again whenever the zoom
  // changes; call once a frame. False only on a failure.
  bool update();
  // Zooms the box by a factor, kept between 0.5 and 1.6.
  void zoomBy(double factor);
  void fadeAndClose(float seconds);

  bool placed() const { return placed_; }
  int places() const { return places_; }
  double zoom() const { return zoom_; }

 private:
  bool fail(const char* what);

  PictureExports& e_;
  const char* (*problem_)();
  double zoom_ = 1, placedZoom_ = 0;
  bool placed_ = false;
  int places_ = 0;
};

}  // namespace demo
