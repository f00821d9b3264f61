// Alerts: a message with buttons in a panel window of its own, shown as a
// sheet on a window or on its own.
//
// Models: the alert's style, message and informative texts and its buttons
// in the order added (the i-th answers kAlertFirstButtonReturn + i); its
// panel window, which is not in the application's window list until shown,
// can become key but never main, and leaves the list when the alert goes
// away; beginSheetModalForWindow, whose completion runs exactly once, on the
// main thread, with the response the sheet ended with. A button press is the
// user's (host_alert.h): on a sheet it ends the sheet with that button's
// response; on a panel shown on its own it does nothing. Main thread only.
// Leaves out: icons, accessory views, suppression buttons, help, runModal.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/base.h"

namespace platform {

enum class AlertStyle { Warning = 0, Informational = 1, Critical = 2 };

// Responses with which a modal session or a sheet ends.
inline constexpr long kAlertFirstButtonReturn = 1000;
inline constexpr long kAlertSecondButtonReturn = 1001;
inline constexpr long kAlertThirdButtonReturn = 1002;
inline constexpr long kModalResponseStop = -1000;
inline constexpr long kModalResponseAbort = -1001;

class PLATFORM_API Alert : public std::enable_shared_from_this<Alert> {
 public:
  // The size of every alert's panel, in points.
  static constexpr Size kPanelSize{420, 160};

  static Ref<Alert> Create();
  Alert();
  ~Alert();
  Alert(const Alert&) = delete;
  Alert& operator=(const Alert&) = delete;

  AlertStyle alertStyle() const { return style_; }
  void setAlertStyle(AlertStyle style) { style_ = style; }
  const std::string& messageText() const { return messageText_; }
  void setMessageText(std::string text) { messageText_ = std::move(text); }
  const std::string& informativeText() const { return informativeText_; }
  void setInformativeText(std::string text) { informativeText_ = std::move(text); }

  // Adds a button after those already added.
  void addButtonWithTitle(std::string title) { buttons_.push_back(std::move(title)); }
  // Button titles, first added first.
  const std::vector<std::string>& buttons() const { return buttons_; }

  // The alert's own panel.
  const Ref<Window>& window() const { return window_; }

  // Shows the alert as a sheet on window (waiting while window already has
  // one). completion runs once, on the main thread, when the sheet ends: with
  // the pressed button's response, or with what endSheet was given. The
  // alert lives at least until then. With a null window, or while this alert
  // is already shown as a sheet, nothing is shown and completion runs at once
  // with kModalResponseAbort.
  void beginSheetModalForWindow(Window* window, std::function<void(long response)> completion);

 private:
  AlertStyle style_ = AlertStyle::Warning;
  std::string messageText_;
  std::string informativeText_;
  std::vector<std::string> buttons_;
  Ref<Window> window_;
};

}  // namespace platform
