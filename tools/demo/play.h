// A few seconds of play on the real clock, every library doing its part.
#pragma once

#include <string>

namespace demo {

struct PlayOptions {
  std::string out;      // folder for the movies, snapshots and contact sheet
  std::string plugins;  // folder that holds the libraries
  double seconds = 8;   // of play before the quit alert
  int framesPerSecond = 30;
};

// Returns the process's exit status: 0 when every feature this build has
// did its part.
int Play(const PlayOptions& options);

// Plays in a window on the display until the player quits (window_play.cpp);
// 1 with a message when there is no display.
int PlayInWindow(const PlayOptions& options);

}  // namespace demo
