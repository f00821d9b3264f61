// The game's part of the demo: every feature whose library and exports this
// build has, driven frame by frame on the media clock, by whichever loop
// runs it: the headless play (play.cpp), which paces frames itself and plays
// the user from a script, or a window's frame callback with a person at the
// keys. Main thread only, as the game's calls are.
//
// A frame is two steps: update(t) makes the frame's changes (gestures read
// and applied, critter chunks and the picture's place kept up, the GPU
// frame, the game's own frame with the status line drawn in), then the loop
// renders or presents the window and hands the image to presented(), which
// records it. Keys and the quit alert come in between as they happen.
#pragma once

#include <memory>
#include <string>

#include "alert.h"
#include "critters.h"
#include "gestures.h"
#include "gpu_watch.h"
#include "libraries.h"
#include "picture.h"
#include "platform/app.h"
#include "platform/graphics.h"
#include "recorder.h"
#include "timelapse.h"

namespace demo {

// The keys the player has.
enum class Key {
  OpenPhoto,  // O: the open panel; the chosen photo becomes the picture
  Record,     // R: starts a recording, or finishes the one running
  Snapshot,   // T: the frame on screen into the timelapse
  Quit,       // Escape (or closing the window): the quit alert
};

class Game {
 public:
  // The game window and the out folder; the libraries outlive the game.
  Game(Libraries& libs, platform::Window& window, std::string out);
  ~Game();
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;

  // Opens each feature this build has, with a line for each one skipped.
  // The recording starts at once when record is set.
  void begin(bool record);

  // The changes of the frame at t seconds of play.
  void update(double t);
  // The window's image of that frame, as rendered or shown.
  void presented(const platform::Ref<platform::Image>& frame, double t);
  // update(t), then the window rendered at the current media time (a chunk
  // submitted in this turn begins on screen in this frame) and presented().
  // Null when the window does not render.
  platform::Ref<platform::Image> frame(double t);

  void press(Key key, double t);
  // The frame last presented into the timelapse.
  void snapshot();
  // Fades the picture and the critters out and closes them.
  void fadeOut();
  // Stops the watches and finishes the movies; call once, at the end.
  void end();

  // What the frame of t seconds shows, in a few words, for a caption.
  std::string moment(double t) const;

  // A step that failed, counted; the play ends with status 1 when any did.
  bool check(bool ok);
  int failures() const { return failures_; }
  int frames() const { return frames_; }
  const std::string& out() const { return out_; }

  // The features this build has (null when skipped or failed).
  const CritterPlay* critters() const { return critters_.get(); }
  const PicturePlay* picture() const { return picture_.get(); }
  const Recording* recording() const { return recording_.get(); }
  const Timelapse* timelapse() const { return timelapse_.get(); }
  const GesturePoll* gestures() const { return gestures_.get(); }
  const Engine* engine() const { return engine_.get(); }
  QuitAlert* quitAlert() { return quit_.get(); }
  const QuitAlert* quitAlert() const { return quit_.get(); }

  // The recordings finished, and whether the timelapse movie went in whole.
  const std::vector<std::string>& movies() const { return movies_; }
  bool lapsed() const { return lapsed_; }

 private:
  void toggleRecording();
  void openPhotoFromPanel();

  Libraries& libs_;
  platform::Window& window_;
  const std::string out_;
  std::unique_ptr<CritterPlay> critters_;
  std::unique_ptr<PicturePlay> picture_;
  std::unique_ptr<Recording> recording_;
  std::unique_ptr<Timelapse> timelapse_;
  std::unique_ptr<GesturePoll> gestures_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<QuitAlert> quit_;
  platform::Ref<platform::Image> lastFrame_;
  std::vector<std::string> movies_;
  int failures_ = 0, frames_ = 0, recordings_ = 0;
  // When the gestures last zoomed and scrolled, in seconds of play.
  double zoomedAt_ = -1, scrolledAt_ = -1, scrolledY_ = 0;
  bool quitUp_ = false;
  bool faded_ = false, ended_ = false, lapsed_ = false;
};

}  // namespace demo
