/*
 * Turns the play's clock into scripted input, called once a frame; flags remember how far each
 * gesture has come, so its begin and end are sent once however the frames fall.
 */
#include "player.h"

#include "platform/events.h"
#include "platform/host.h"

namespace demo {

using namespace platform;

void ScriptedPlayer::hands(double t) {
  if (t >= 2.0 && !pinchDone_) {
    // Began takes a frame of its own, even when that frame comes after 2.8 s; Ended then follows
    // on the next call.
    if (!pinching_) {
      pinching_ = true;
      host::SendMagnify(0, kEventPhaseBegan);
    } else if (t < 2.8) {
      host::SendMagnify(0.015, kEventPhaseChanged);
    } else {
      host::SendMagnify(0, kEventPhaseEnded);
      pinchDone_ = true;
    }
    ++sent_;
  }
  if (t >= 3.5 && !scrollDone_) {
    host::ScrollGesture scroll;
    if (!scrolling_) {
      scrolling_ = true;
      scroll.phase = kEventPhaseBegan;
    } else if (t < 4.5) {
      scroll.phase = kEventPhaseChanged;
      scroll.deltaY = -4;
    } else {
      scroll.phase = kEventPhaseEnded;
      scrollDone_ = true;
    }
    host::SendScroll(scroll);
    ++sent_;
  }
}

bool ScriptedPlayer::answer(QuitAlert& alert, double t) {
  if (pressed_ || !alert.shown() || t < alert.shownAt() + 0.4) return pressed_;
  const std::optional<host::AlertInfo> shown = alert.onScreen();
  // Not on screen yet: a later frame tries again.
  if (!shown) return false;
  pressed_ = host::PressAlertButton(shown->alert, 1) == kAlertSecondButtonReturn;
  return pressed_;
}

}  // namespace demo
