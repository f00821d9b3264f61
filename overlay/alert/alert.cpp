#include "alert.h"

#include <string>
#include <utility>

#include "platform/alert.h"
#include "platform/app.h"
#include "platform/utf8.h"

namespace overlay::alert {

using platform::Alert;
using platform::Ref;
using platform::Window;

namespace {

// The alert that is shown, or null; the alert is open exactly while this is
// set. Main thread only.
Ref<Alert> drawAlert;

// The text, or fallback when it is null or not well-formed UTF-8.
std::string TextOr(const char* text, const char* fallback) {
  return platform::StringWithUTF8String(text).value_or(fallback);
}

// The application's main window, else its key window, else its first
// window; null when it has none.
Window* ParentWindow() {
  platform::Application* app = platform::Application::Shared();
  if (!app) return nullptr;
  if (Window* main = app->mainWindow()) return main;
  if (Window* key = app->keyWindow()) return key;
  return app->windows().empty() ? nullptr : app->windows().front().get();
}

// The sheet of alert ended with response (on the main thread).
void SheetEnded(const Alert& alert, long response) {
  if (drawAlert.get() == &alert) drawAlert.reset();
  if (response == platform::kAlertSecondButtonReturn) {
    if (platform::Application* app = platform::Application::Shared()) app->terminate();
  }
}

}  // namespace

int32_t Show(const char* message, const char* information, const char* firstButton,
             const char* secondButton) {
  if (drawAlert) return 1;  // the open alert keeps its texts

  Ref<Alert> alert = Alert::Create();
  alert->setAlertStyle(platform::AlertStyle::Warning);
  alert->setMessageText(TextOr(message, ""));
  alert->setInformativeText(TextOr(information, ""));
  alert->addButtonWithTitle(TextOr(firstButton, "OK"));
  alert->addButtonWithTitle(TextOr(secondButton, "Quit"));
  drawAlert = alert;

  if (Window* parent = ParentWindow()) {
    alert->beginSheetModalForWindow(parent,
                                    [alert](long response) { SheetEnded(*alert, response); });
  } else {
    // No window to attach to: a floating panel, with no completion, so its
    // buttons neither close it nor quit.
    const Ref<Window>& panel = alert->window();
    panel->setLevel(Window::kFloatingLevel);
    panel->center();
    panel->makeKeyAndOrderFront();
  }
  return 1;
}

void Close() {
  if (!drawAlert) return;
  Ref<Alert> alert = std::exchange(drawAlert, nullptr);
  Window& panel = *alert->window();
  // A sheet (shown or still waiting) ends with the abort response, so its
  // completion runs, finds the alert closed already and does not quit.
  if (Window* parent = panel.sheetParent()) {
    parent->endSheet(&panel, platform::kModalResponseAbort);
  } else {
    panel.orderOut();
  }
}

bool IsOpen() {
  return drawAlert != nullptr;
}

}  // namespace overlay::alert
