// The host side of the application: creating it and its windows, the game
// window with its content view, the game's own frame, clicks and resizes.
// Gestures and posted events are in host_events.cpp.

#include "platform/host.h"

#include "internal.h"
#include "platform/clock.h"
#include "platform/dispatch.h"

namespace platform {

// Sets up the application and its windows for a host program, and gives tests or tools a way to
// drive them. The functions that need an application get it through CreateApplication, so the
// first of them to run fixes which thread counts as main. A game window carries a GameContentView
// that tallies the events it records. A view's host content is a colour or an image, reached
// through this accessor because the fields belong to View.
struct ViewHostAccess {
  static std::optional<Color>& color(View& v) { return v.hostContentColor_; }
  static Ref<Image>& image(View& v) { return v.hostContentImage_; }
  static const std::optional<Color>& color(const View& v) { return v.hostContentColor_; }
  static const Ref<Image>& image(const View& v) { return v.hostContentImage_; }
};

namespace host {

Application& CreateApplication() {
  // Read before MakeApplication, after which Shared() could no longer tell a first call from a
  // later one.
  const bool first = Application::Shared() == nullptr;
  Application& app = detail::MakeApplication();
  if (first) detail::SetMainThread();
  return app;
}

void SetTerminateHandler(std::function<void()> handler) {
  CreateApplication().setTerminateHandler(std::move(handler));
}

Ref<Window> CreateWindow(const Rect& frame) {
  CreateApplication();
  return Window::Create(frame);
}

void SetMainWindow(Window* window) {
  CreateApplication().setMainWindow(window);
}
void SetKeyWindow(Window* window) {
  CreateApplication().setKeyWindow(window);
}

void GameContentView::mouseDown(const Event& event) {
  ++clicks_;
  lastClick_ = event.locationInWindow();  // the content view fills its window
  record(event);
}

void GameContentView::record(const Event& event) {
  ++eventCount_;
  // Empty if no shared pointer owns the event.
  lastEvent_ = event.weak_from_this().lock();
  // Keeps one entry per type, which lets eventCount stop at its first match. Mouse down, magnify,
  // mouse down leaves counts of 2 and 1, with eventCount_ raised by 3.
  for (auto& [type, count] : countsByType_) {
    if (type == event.type()) {
      ++count;
      return;
    }
  }
  countsByType_.emplace_back(event.type(), 1);
}

int GameContentView::eventCount(EventType type) const {
  for (const auto& [t, count] : countsByType_) {
    if (t == type) return count;
  }
  return 0;
}

Ref<Window> CreateGameWindow(const GameWindowOptions& options) {
  Ref<Window> window = CreateWindow({{0, 0}, options.size});
  auto view = std::make_shared<GameContentView>(Rect{{0, 0}, options.size});
  if (options.metalLayer) {
    Ref<MetalLayer> metal = MetalLayer::Create();
    metal->setColorspace(options.metalColorSpace);
    view->setLayer(metal);
    view->setWantsLayer(true);
  }
  SetViewContent(*view, Color::RGBA(0, 0, 0, 1));
  window->setContentView(view);
  window->setColorSpace(options.windowColorSpace);
  if (options.makeMainAndKey) {
    window->makeKeyAndOrderFront();
  } else {
    window->orderFront();
  }
  return window;
}

// Null when the content view is missing or of another class.
GameContentView* GameViewOf(const Window& window) {
  return dynamic_cast<GameContentView*>(window.contentView().get());
}

void SetViewContent(View& view, const Color& color) {
  ViewHostAccess::color(view) = color;
  // Setting either kind of content clears the other, so a view never holds both.
  ViewHostAccess::image(view).reset();
}

void SetViewContent(View& view, Ref<Image> image) {
  // A null image leaves the view with no host content at all.
  ViewHostAccess::image(view) = std::move(image);
  ViewHostAccess::color(view).reset();
}

std::optional<Color> ViewContentColor(const View& view) {
  return ViewHostAccess::color(view);
}
Ref<Image> ViewContentImage(const View& view) {
  return ViewHostAccess::image(view);
}

Ref<View> Click(Window& window, Point locationInWindow) {
  EventFields click;
  click.type = EventType::LeftMouseDown;
  click.locationInWindow = locationInWindow;
  click.timestamp = SystemUptime();
  click.window = &window;
  return CreateApplication().sendEvent(Event::Create(click));
}

void ResizeWindow(Window& window, Size size) {
  window.setFrame({window.frame().origin, size});
}

}  // namespace host
}  // namespace platform
