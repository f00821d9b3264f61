// The contact sheet: frames of the play side by side, each with its time
// and a caption of what it shows, written as one PNG.
#pragma once

#include <string>
#include <vector>

#include "platform/graphics.h"

namespace demo {

struct SheetFrame {
  platform::Ref<platform::Image> image;  // as the window showed it
  double seconds = 0;                    // of play
  std::string caption;
};

// Frames in rows of columns, each scaled down by an integer factor (the
// mean of the pixels it covers), its time and caption below it, under a
// title line. False when there is nothing to write or the write fails.
bool WriteContactSheet(const std::vector<SheetFrame>& frames, int columns, int shrink,
                       const std::string& title, const std::string& path);

}  // namespace demo
