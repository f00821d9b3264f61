// The backend: what a window server and a user do underneath the model of
// app.h, reached through one table of operations.
//
// The model (application, windows, views, events and monitors, alerts and
// sheets, the open panel, the main queue, the clock) is what the plug-ins
// see, and it is the same whichever backend runs. A backend is the part that
// puts a window on a screen, shows its frames, turns a person's input into
// the model's events and shows alerts and panels natively. Two exist:
//
//   headless  windows only as models, frames rendered on request, events and
//             answers from the host API (host.h), the manual clock; the
//             default, needs no display.
//   desktop   GTK 4 in a shared library of its own (libhmdesktop.so, beside
//             libhmplatform.so), loaded only when a host asks for it.
//
// The host picks one at host::CreateApplication; nothing else can tell which
// runs. Every slot is called on the main thread unless it says otherwise,
// and may be called only between a successful start and stop. A slot the
// backend leaves null is treated as doing nothing (and, for start, as
// succeeding).
#pragma once

#include <string>

#include "platform/base.h"

namespace platform {

class Alert;
class Image;
class Window;
namespace host {
struct FrameStatistics;
struct OpenPanelShown;
}

struct Backend {
  // For messages and for host::BackendName(): "headless", "desktop".
  const char* name;

  // Whether the manual media clock may be used (host.h: SetManualClock).
  // A backend whose frames follow the display's refresh runs on the real
  // clock only; there the manual-clock calls change nothing.
  bool manualClock;

  // Connects to the window server. On failure writes why into error (one
  // sentence for a person, e.g. that no display can be opened), undoes what
  // it did, and returns false; no other slot is called then and the host is
  // free to choose another backend.
  bool (*start)(std::string* error);

  // Reverses start: destroys every native window, dialog and panel that is
  // still shown and disconnects. Called once, at shutdown (host::Shutdown or
  // process exit), also after terminate. Model objects stay as they are.
  void (*stop)();

  // A model window became visible: make its native window, of the window's
  // size and title, and show it. Called once per showing; a later hide
  // calls destroyWindow. Failure leaves the window a model only (it still
  // renders through RenderWindow) and is not reported.
  void (*createWindow)(Window& window);

  // The model window is hidden or going away: destroy its native window.
  // Called only for a window createWindow was called for; the window object
  // is still whole while this runs, but must not be kept.
  void (*destroyWindow)(Window& window);

  // The model changed the window's frame or title: make the native window
  // follow. A change that came from the native window itself (the user's
  // resize, reported through Window::setFrame) is also reported here; the
  // backend must then do nothing.
  void (*windowChanged)(Window& window);

  // Shows frame, a rendering of window's content at one media time
  // (host::RenderWindow, row 0 at the top), in the window's native window
  // until the next frame. A frame whose size differs from the native
  // window's is scaled to fill it.
  void (*presentFrame)(Window& window, const Ref<Image>& frame);

  // Waits for native events (and handles them, which sends the model's
  // events) until one was handled, main-queue work arrived, or seconds of
  // real time passed. Main-queue work and due timers must not wait for an
  // event, nor an event for a timer. Called by the main loop (host::RunOnce,
  // RunUntil, modal sessions).
  void (*waitForEvents)(double seconds);

  // Any thread: main-queue work or a timer was just queued; a waitForEvents
  // in progress should return so it runs.
  void (*wake)();

  // An alert's panel became visible: as a sheet on parent, or, with a null
  // parent, on its own. Show a native dialog with the alert's style, texts
  // and buttons in order, the first the default. A button press is answered
  // with host::PressAlertButton(alert, index), which ends a sheet with
  // 1000 + index; on a dialog shown on its own the press changes nothing,
  // as headless. The dialog stays up until dismissAlert.
  void (*showAlert)(Alert& alert, Window* parent);

  // The alert's panel was hidden (its sheet ended, or it was ordered out, or
  // the alert is going away): destroy its dialog. Called only after
  // showAlert for that alert.
  void (*dismissAlert)(Alert& alert);

  // An open panel started running modally with these settings: show the
  // native file chooser. Each choice of the user is offered to
  // host::AnswerOpenPanel, which checks it against the panel's rules; a
  // refused choice leaves the chooser up (shown again where the native
  // chooser closes itself). A cancel answers kModalResponseCancel. Returns
  // false when no chooser can be shown (the panel then cancels).
  bool (*showOpenPanel)(const host::OpenPanelShown& panel);

  // The running panel was answered: take the chooser down if it is up.
  void (*dismissOpenPanel)();

  // How the window's frames have been shown since createWindow; false when
  // the backend does not pace frames itself.
  bool (*frameStatistics)(const Window& window, host::FrameStatistics* statistics);

  // The application is terminating (Application::terminate, before the
  // host's handler runs): stop presenting frames and take every native
  // window and dialog down. The model stays; stop follows later.
  void (*terminate)();
};

}  // namespace platform
