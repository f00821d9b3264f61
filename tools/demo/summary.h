// What the play says when it ends: what each library did, grouped by
// library in the order they are loaded, and what ffprobe reads of each
// movie written.
#pragma once

#include <string>

#include "game.h"

namespace demo {

struct PlayRecord {
  double played = 0;         // seconds of play
  int eventsSent = -1;       // by the scripted player; -1 when a person played
  bool terminated = false;   // the terminate handler ended the play
  std::string contactSheet;  // its path, "" when none was written
  int sheetFrames = 0;
};

// "once", "twice", "3 times", ...
std::string Times(int n);

// Prints the summary; a movie that ffprobe cannot read counts as a failed
// step of the game.
void PrintSummary(Game& game, const PlayRecord& record);

}  // namespace demo
