// Hooks between the areas of the stand-in; not part of its API.
#pragma once

namespace platform::detail {

// End of a main-loop turn: commits the implicit transaction and drops
// animations that finished and are removed on completion (layers area).
void LayersEndOfTurn(double mediaTime);

}  // namespace platform::detail

namespace platform {
class Application;
class Layer;
class View;
}  // namespace platform

namespace platform::detail {

// View::setLayer / setWantsLayer tell the layers area which view hosts a
// root layer (null when none). A layer's tree is shown when its root is
// hosted by a view that is in a window.
void SetHostingView(Layer& root, View* view);

}  // namespace platform::detail

namespace platform::detail {

// The application object, made by the host the first time it is asked for
// (app area).
Application& MakeApplication();

// The calling thread becomes the main thread (dispatch area).
void SetMainThread();

// The media clock moved: wakes the main loop, the global queues' timers and
// semaphore waits with a deadline (dispatch area).
void MediaClockChanged();

}  // namespace platform::detail

#include <vector>

namespace platform::detail {

// The return code of every sheet that has ended, oldest first; main thread
// only (app area, for host_alert.h).
std::vector<long>& EndedSheetResponses();

}  // namespace platform::detail

namespace platform {
struct Backend;
class Alert;
class Window;
}  // namespace platform

namespace platform::detail {

// The backend in use (backend.h); the headless one unless the host chose
// another (app area).
const Backend& ActiveBackend();
// Any thread: main-queue work or a timer was queued.
void WakeBackend();
// A model window became visible or stopped being visible (shown windows,
// attached sheets, alert panels), or its frame or title changed.
void WindowShown(Window& window);
void WindowHidden(Window& window);
void WindowChanged(Window& window);
// The window is going away: hidden, and its frame handlers dropped.
void WindowGone(Window& window);
// Application::terminate, before the host's handler.
void BackendTerminate();
// Whether the host may switch the media clock to manual (clock area).
bool ManualClockAllowed();
// The alert whose panel window is window, or null (alert area).
Alert* AlertOfPanel(const Window* window);

}  // namespace platform::detail
