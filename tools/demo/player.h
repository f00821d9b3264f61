// The player of the headless play: what a person would do with the
// trackpad and the quit alert, on a script of seconds of play. The events go
// through the application's event dispatch, where GesturePad's monitor sees
// them; the alert's button is pressed through the host API. Main thread
// only.
#pragma once

#include "alert.h"

namespace demo {

class ScriptedPlayer {
 public:
  // A pinch out from 2.0 s to 2.8 s and an upward scroll on the trackpad
  // from 3.5 s to 4.5 s, one event a frame.
  void hands(double t);
  // Presses Quit 0.4 s after the alert came up; true once pressed.
  bool answer(QuitAlert& alert, double t);

  int sent() const { return sent_; }
  bool pressedQuit() const { return pressed_; }

 private:
  bool pinching_ = false, pinchDone_ = false, scrolling_ = false, scrollDone_ = false;
  bool pressed_ = false;
  int sent_ = 0;
};

}  // namespace demo
