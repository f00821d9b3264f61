// The status line: one line at the top of the game's own frame that says
// what each library has done so far (gesture records read, by kind; the
// recording's time and drops; GPU buffers finished and failed; timelapse
// snapshots). It is part of the frame the game draws, so every frame that
// is rendered, shown or recorded carries it. The strip is kept clear of the
// picture's box and of the critters, which stay on the ground below.
#pragma once

#include <string>

#include "platform/graphics.h"

namespace demo {

class Game;

constexpr int kStatusLineHeight = 22;  // game pixels, from the top

// The line for the game's features as they are now.
std::string StatusText(const Game& game);
// The game's frame with the line drawn over its top strip.
platform::Ref<platform::Image> WithStatusLine(const platform::Image& frame,
                                              const std::string& text);

}  // namespace demo
