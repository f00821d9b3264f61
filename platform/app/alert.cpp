// Alerts and what the host sees of them.
//
// Models: an alert with its texts and buttons in a panel window of its own
// (level normal, 420 by 160 points, can become key, never main) that joins
// the application's window list when shown and leaves it with the alert;
// sheets through Window::beginSheet; a registry of the alerts that exist, for
// the host. Leaves out: layout from the texts, keyboard equivalents, modal
// sessions.

#include "platform/alert.h"

#include <algorithm>

#include "internal.h"
#include "platform/host_alert.h"

namespace platform {
namespace {

// Every alert that exists, oldest first; main thread only. Never destroyed,
// since alerts held by static objects may go away during process exit.
std::vector<std::weak_ptr<Alert>>& AllAlerts() {
  static auto* alerts = new std::vector<std::weak_ptr<Alert>>;
  return *alerts;
}

}  // namespace

namespace detail {
Alert* AlertOfPanel(const Window* window) {
  for (const auto& weak : AllAlerts()) {
    Ref<Alert> alert = weak.lock();
    if (alert && alert->window().get() == window) return alert.get();
  }
  return nullptr;
}
}  // namespace detail

Ref<Alert> Alert::Create() {
  auto alert = std::make_shared<Alert>();
  auto& all = AllAlerts();
  std::erase_if(all, [](const std::weak_ptr<Alert>& a) { return a.expired(); });
  all.push_back(alert);
  return alert;
}

Alert::Alert() : window_(std::make_shared<Window>(Rect{{0, 0}, kPanelSize})) {
  window_->setCanBecomeMainWindow(false);
}

Alert::~Alert() {
  detail::WindowHidden(*window_);
  if (Application* app = Application::Shared()) app->removeWindow(window_.get());
}

void Alert::beginSheetModalForWindow(Window* window,
                                     std::function<void(long response)> completion) {
  if (!window || window == window_.get() || window_->sheetParent()) {
    if (completion) completion(kModalResponseAbort);
    return;
  }
  // The sheet keeps the alert alive until it ends.
  window->beginSheet(
      window_, [self = shared_from_this(), completion = std::move(completion)](long response) {
        if (completion) completion(response);
      });
}

namespace host {

std::vector<AlertInfo> Alerts() {
  std::vector<AlertInfo> r;
  for (const auto& weak : AllAlerts()) {
    Ref<Alert> alert = weak.lock();
    if (!alert) continue;
    const Window& w = *alert->window();
    r.push_back({alert.get(), alert->alertStyle(), alert->messageText(), alert->informativeText(),
                 alert->buttons(), w.sheetParent(), w.level(), w.frame(), w.isVisible(),
                 w.isKeyWindow()});
  }
  return r;
}

std::optional<AlertInfo> ShownAlert() {
  for (auto& info : Alerts()) {
    if (info.visible) return info;
  }
  return std::nullopt;
}

long PressAlertButton(const Alert* alert, int index) {
  Ref<Alert> found;
  for (const auto& weak : AllAlerts()) {
    Ref<Alert> a = weak.lock();
    if (a && a.get() == alert) found = a;
  }
  if (!found || index < 0 || static_cast<size_t>(index) >= found->buttons().size()) return 0;
  Window& panel = *found->window();
  if (!panel.isVisible()) return 0;
  const long response = kAlertFirstButtonReturn + index;
  // A sheet ends with the button's response; a panel shown on its own has no
  // one to answer, so the press changes nothing.
  Window* parent = panel.sheetParent();
  if (parent && parent->attachedSheet().get() == &panel) parent->endSheet(&panel, response);
  return response;
}

std::vector<long> EndedSheetResponses() {
  return detail::EndedSheetResponses();
}

}  // namespace host
}  // namespace platform
