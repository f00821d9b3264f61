// The backend in use, and what the model tells it.
//
// Models: the headless backend (the dummy driver: just enough for the model
// to think it has a window server; windows and dialogs exist only as
// models, the main loop waits on the main queue) as the default; the
// desktop backend loaded on a host's request from libhmdesktop.so beside
// this library; which model windows have a native window or dialog shown,
// so that each one shown is taken down exactly once.
// Leaves out: switching backends once the application exists.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "internal.h"
#include "platform/alert.h"
#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/host.h"

namespace platform {
namespace {

// The headless backend: every slot that has nothing to do is left null.
const Backend kHeadless = {
    .name = "headless",
    .manualClock = true,
};

// Set once, by the host's CreateApplication on the main thread, before
// anything can reach the backend; read by any thread (wake).
std::atomic<const Backend*> active{&kHeadless};
bool started = false;  // main thread

// Model windows shown natively, and as what; main thread only.
struct Shown {
  Window* window;
  Alert* alert;  // set when shown as the alert's dialog
};
std::vector<Shown>& ShownWindows() {
  static auto* shown = new std::vector<Shown>;
  return *shown;
}

// Frame handlers of windows (host.h: SetFrameHandlers); main thread only.
struct FrameHandlers {
  Window* window = nullptr;
  std::function<void(double)> before;
  std::function<void(const Ref<Image>&, double)> after;
};
std::vector<FrameHandlers>& FrameHandlersOfWindows() {
  static auto* handlers = new std::vector<FrameHandlers>;
  return *handlers;
}

// How long RenderWindow took in PresentWindow, by window; main thread only.
struct CompositorTime {
  const Window* window = nullptr;
  double sum = 0, max = 0;
  long frames = 0;
};
std::vector<CompositorTime>& CompositorTimes() {
  static auto* times = new std::vector<CompositorTime>;
  return *times;
}
CompositorTime& CompositorTimeOf(const Window& window) {
  for (auto& t : CompositorTimes()) {
    if (t.window == &window) return t;
  }
  return CompositorTimes().emplace_back(CompositorTime{&window});
}
void ForgetCompositorTime(const Window& window) {
  std::erase_if(CompositorTimes(), [&](const CompositorTime& t) { return t.window == &window; });
}

const Backend* LoadDesktop(std::string* error) {
  // Beside this library, as the build and the bundle lay them out.
  Dl_info self{};
  std::filesystem::path folder;
  if (dladdr(reinterpret_cast<void*>(&LoadDesktop), &self) && self.dli_fname)
    folder = std::filesystem::path(self.dli_fname).parent_path();
  const std::string path = (folder / "libhmdesktop.so").string();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    if (error) *error = "The desktop backend cannot be loaded: " + std::string(why ? why : path);
    return nullptr;
  }
  using Entry = const Backend* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(library, "HMDesktopBackend"));
  const Backend* backend = entry ? entry() : nullptr;
  if (!backend) {
    if (error) *error = "The desktop backend library " + path + " has no backend in it.";
    dlclose(library);
    return nullptr;
  }
  return backend;  // stays loaded for the process
}

}  // namespace

namespace detail {

const Backend& ActiveBackend() {
  return *active.load(std::memory_order_acquire);
}

void WakeBackend() {
  const Backend* b = active.load(std::memory_order_acquire);
  if (b->wake) b->wake();
}

void WindowShown(Window& window) {
  auto& shown = ShownWindows();
  if (std::any_of(shown.begin(), shown.end(), [&](const Shown& s) { return s.window == &window; }))
    return;
  const Backend& b = ActiveBackend();
  Alert* alert = AlertOfPanel(&window);
  shown.push_back({&window, alert});
  if (alert) {
    if (b.showAlert) b.showAlert(*alert, window.sheetParent());
  } else if (b.createWindow) {
    b.createWindow(window);
  }
}

void WindowHidden(Window& window) {
  auto& shown = ShownWindows();
  auto it =
      std::find_if(shown.begin(), shown.end(), [&](const Shown& s) { return s.window == &window; });
  if (it == shown.end()) return;
  const Shown was = *it;
  shown.erase(it);
  const Backend& b = ActiveBackend();
  if (was.alert) {
    if (b.dismissAlert) b.dismissAlert(*was.alert);
  } else if (b.destroyWindow) {
    b.destroyWindow(window);
  }
}

void WindowGone(Window& window) {
  WindowHidden(window);
  std::erase_if(FrameHandlersOfWindows(), [&](const auto& h) { return h.window == &window; });
  ForgetCompositorTime(window);
}

void WindowChanged(Window& window) {
  const Backend& b = ActiveBackend();
  if (!b.windowChanged) return;
  auto& shown = ShownWindows();
  if (std::any_of(shown.begin(), shown.end(),
                  [&](const Shown& s) { return s.window == &window && !s.alert; }))
    b.windowChanged(window);
}

void BackendTerminate() {
  const Backend& b = ActiveBackend();
  if (b.terminate) b.terminate();
}

bool ManualClockAllowed() {
  return ActiveBackend().manualClock;
}

}  // namespace detail

namespace host {

Application* CreateApplication(const ApplicationOptions& options, std::string* error) {
  const bool desktop = options.backend == BackendKind::Desktop;
  if (Application::Shared()) {
    if (desktop != (&detail::ActiveBackend() != &kHeadless)) {
      if (error)
        *error = std::string("The application already runs on the ") +
                 detail::ActiveBackend().name + " backend.";
      return nullptr;
    }
    return Application::Shared();
  }
  if (desktop) {
    const Backend* backend = LoadDesktop(error);
    if (!backend) return nullptr;
    // The backend's start may pump its own library's main context; the
    // main thread is this one from here on.
    detail::SetMainThread();
    if (backend->start && !backend->start(error)) return nullptr;
    active.store(backend, std::memory_order_release);
    started = true;
    UseRealClock();
  }
  return &CreateApplication();
}

const char* BackendName() {
  return detail::ActiveBackend().name;
}

void SetFrameHandlers(Window& window, std::function<void(double)> before,
                      std::function<void(const Ref<Image>&, double)> after) {
  auto& all = FrameHandlersOfWindows();
  std::erase_if(all, [&](const auto& h) { return h.window == &window; });
  if (before || after) all.push_back({&window, std::move(before), std::move(after)});
}

void PresentWindow(Window& window, double mediaTime) {
  const Backend& b = detail::ActiveBackend();
  if (!b.presentFrame) return;
  // Copied: a handler may replace the handlers.
  FrameHandlers handlers;
  for (const auto& h : FrameHandlersOfWindows()) {
    if (h.window == &window) handlers = h;
  }
  if (handlers.before) handlers.before(mediaTime);
  const double began = SystemUptime();
  Ref<Image> frame = RenderWindow(window, mediaTime);
  const double took = SystemUptime() - began;
  CompositorTime& c = CompositorTimeOf(window);
  c.sum += took;
  c.max = std::max(c.max, took);
  ++c.frames;
  if (!frame) return;
  b.presentFrame(window, frame);
  if (handlers.after) handlers.after(frame, mediaTime);
}

std::optional<FrameStatistics> FrameStatisticsOf(const Window& window) {
  const Backend& b = detail::ActiveBackend();
  FrameStatistics statistics;
  if (!b.frameStatistics || !b.frameStatistics(window, &statistics)) return std::nullopt;
  // Only read: a window never presented has no entry, and gets none here.
  for (const CompositorTime& c : CompositorTimes()) {
    if (c.window != &window) continue;
    statistics.compositorSecondsMean = c.frames ? c.sum / static_cast<double>(c.frames) : 0;
    statistics.compositorSecondsMax = c.max;
  }
  return statistics;
}

void Shutdown() {
  if (!started) return;
  started = false;
  const Backend& b = detail::ActiveBackend();
  ShownWindows().clear();
  if (b.stop) b.stop();
  // The model goes on without a window server.
  active.store(&kHeadless, std::memory_order_release);
}

}  // namespace host
}  // namespace platform
