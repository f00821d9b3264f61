// The host side of alerts: what the user sees of them and the buttons the
// user presses. Main thread only, as the alerts are.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/alert.h"
#include "platform/app.h"

namespace platform::host {

struct AlertInfo {
  const Alert* alert = nullptr;  // valid while the alert exists
  AlertStyle style = AlertStyle::Warning;
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
  // The window the alert is a sheet on (shown, or waiting while visible is
  // false); null when it is not a sheet.
  Window* sheetParent = nullptr;
  int level = 0;  // of its panel
  Rect frame;     // of its panel, in screen coordinates
  bool visible = false;
  bool key = false;
};

// Every alert that exists (shown or not), oldest first.
PLATFORM_API std::vector<AlertInfo> Alerts();
// The oldest alert whose panel is visible.
PLATFORM_API std::optional<AlertInfo> ShownAlert();

// Presses the button at index (0 is the first added) of a visible alert.
// On a sheet that ends the sheet with kAlertFirstButtonReturn + index, and
// the sheet's completion runs before this returns; on a panel shown on its
// own nothing happens. Returns the button's response, or 0 when there is no
// such alert, button or visible panel.
PLATFORM_API long PressAlertButton(const Alert* alert, int index);

// The return code of every sheet (of alerts or not) that has ended in this
// process, oldest first.
PLATFORM_API std::vector<long> EndedSheetResponses();

}  // namespace platform::host
