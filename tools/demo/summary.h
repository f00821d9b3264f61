// What the play says when it ends: what each library did, and what ffprobe
// reads of each movie written.
#pragma once

#include <string>

#include "game.h"
#include "player.h"

namespace demo {

struct PlayRecord {
  double played = 0;       // seconds of play
  int eventsSent = -1;     // by the scripted player; -1 when a person played
  bool quitPressed = false;
  bool terminated = false;  // the terminate handler ended the play
  std::string contactSheet;  // its path, "" when none was written
  int sheetFrames = 0;
};

// Prints the summary; the movies that ffprobe cannot read count as failed
// steps of the game.
void PrintSummary(Game& game, const PlayRecord& record);

}  // namespace demo
