// The quit alert (HollowmereCritters, alert family): asks whether to quit,
// as a sheet on the game window; its second button quits through the
// application's terminate handler. Whoever plays the user answers it: the
// headless player by pressing its button through the host API, a person in
// a real dialog. Main thread only.
#pragma once

#include <optional>
#include <string>

#include "libraries.h"
#include "platform/app.h"
#include "platform/host_alert.h"

namespace demo {

class QuitAlert {
 public:
  QuitAlert(AlertExports& e, platform::Window* window) : e_(e), window_(window) {}

  // Shows the alert at t seconds of play, unless it is up already (after
  // Stay it can be shown again).
  void show(double t);
  // The alert as the user sees it while it is up; notes whether it came as
  // a sheet on the game window. Empty when it is not up.
  std::optional<platform::host::AlertInfo> onScreen();

  bool shown() const { return shownAt_ >= 0; }
  double shownAt() const { return shownAt_; }  // the last time
  int times() const { return times_; }
  bool asSheet() const { return asSheet_; }
  const std::string& message() const { return message_; }

 private:
  AlertExports& e_;
  platform::Window* window_;
  double shownAt_ = -1;
  int times_ = 0;
  bool asSheet_ = false;
  std::string message_;
};

// The frame with the alert drawn over it as a sheet hangs from the top of
// its window: a panel with a warning sign, the message, the informative
// text and the buttons right to left in the order added, the first the
// default. For the headless play, where no window server draws it; null
// when the frame cannot be painted.
platform::Ref<platform::Image> WithSheet(const platform::Image& frame,
                                         const platform::host::AlertInfo& alert);

}  // namespace demo
