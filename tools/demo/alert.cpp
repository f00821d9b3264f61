#include "alert.h"

namespace demo {

void QuitAlert::show(double t) {
  if (e_.IsOpen()) return;
  e_.Show("Leave the meadow?", "The critters keep your place until you come back.", "Stay",
          "Quit");
  shownAt_ = t;
  ++times_;
}

std::optional<platform::host::AlertInfo> QuitAlert::onScreen() {
  if (shownAt_ < 0 || !e_.IsOpen()) return std::nullopt;
  std::optional<platform::host::AlertInfo> shown = platform::host::ShownAlert();
  if (!shown) return std::nullopt;
  asSheet_ = shown->sheetParent == window_;
  message_ = shown->messageText;
  return shown;
}

}  // namespace demo
