// The desktop backend: the model's windows, input, alerts and open panel on
// a real display through GTK 4 (X11 or Wayland, whichever GDK opens).
//
// Implemented features:
//  [x] one GTK window per shown model window, of its size and title; the
//      user's resize, close (asked through the window's close delegate,
//      never quitting by itself) and focus reach the model
//  [x] frames paced by GTK's frame clock, each the compositor's image of
//      the window at that frame's media time, uploaded once as a memory
//      texture
//  [x] pointer, keys, scroll (touchpad phases, kinetic momentum), touchpad
//      pinch and rotate, through Application::sendEvent (input_mapping.h)
//  [x] alerts as GTK dialogs, modal on their sheet's parent window
//  [x] the open panel as GtkFileChooserNative (the desktop portal when one
//      runs), its answers checked by the panel's own rules
//  [x] the main thread runs GLib's main context: main-queue work, timers and
//      GTK's events share one loop, and work queued from any thread wakes it
// Missing features or issues:
//  [ ] the manual clock (frames follow the display's refresh: real time only)
//  [ ] window positions (GTK 4 does not place toplevels)
//  [ ] whether scrolling is inverted from the device (GTK does not say)
//
// Loaded by libhmplatform.so with dlopen when a host asks for the desktop
// (host.h: CreateApplication); its one export is the backend table.

#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>

#include "desktop.h"
#include "platform/backend.h"

namespace platform::desktop {
namespace {

bool Start(std::string* error) {
  // GTK's own message for a display it cannot open goes to the log; the
  // host gets one sentence.
  // GTK's file chooser records recent files under the application's name.
  if (!g_get_prgname()) g_set_prgname("hollowmere");
  if (!g_get_application_name()) g_set_application_name("Hollowmere");
  if (!gtk_init_check()) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (error) {
      if ((!x11 || !*x11) && (!wayland || !*wayland)) {
        *error = "No display to open: neither DISPLAY nor WAYLAND_DISPLAY is set.";
      } else {
        *error = std::string("The display cannot be opened (DISPLAY=") + (x11 ? x11 : "") +
                 ", WAYLAND_DISPLAY=" + (wayland ? wayland : "") + ").";
      }
    }
    return false;
  }
  return true;
}

// Lets GTK finish what taking windows down queued.
void Flush() {
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);
}

void Stop() {
  Flush();  // what was already on its way down goes first
  DismissFileChooser();
  DismissAllAlertDialogs();
  DestroyAllNativeWindows();
  Flush();
}

gboolean TimedOut(gpointer fired) {
  *static_cast<bool*>(fired) = true;
  return G_SOURCE_REMOVE;
}

// One turn of GLib's main context: handles what is ready, and with
// seconds > 0 first waits that long at most for something to be. A wake
// (main-queue work from any thread) ends the wait.
void WaitForEvents(double seconds) {
  if (!(seconds > 0)) {
    g_main_context_iteration(nullptr, FALSE);
    return;
  }
  bool fired = false;
  const auto ms = static_cast<guint>(std::ceil(std::min(seconds, 3600.0) * 1000));
  const guint timer = g_timeout_add_full(G_PRIORITY_HIGH, std::max(ms, 1u), TimedOut, &fired,
                                         nullptr);
  g_main_context_iteration(nullptr, TRUE);
  if (!fired) g_source_remove(timer);
}

// Any thread.
void Wake() {
  g_main_context_wakeup(nullptr);
}

void Terminate() {
  DismissFileChooser();
  HideAllNativeWindows();
}

const Backend kDesktop = {
    .name = "desktop",
    .manualClock = false,
    .start = Start,
    .stop = Stop,
    .createWindow = CreateNativeWindow,
    .destroyWindow = DestroyNativeWindow,
    .windowChanged = NativeWindowChanged,
    .presentFrame = PresentNativeFrame,
    .waitForEvents = WaitForEvents,
    .wake = Wake,
    .showAlert = ShowAlertDialog,
    .dismissAlert = DismissAlertDialog,
    .showOpenPanel = ShowFileChooser,
    .dismissOpenPanel = DismissFileChooser,
    .frameStatistics = NativeFrameStatistics,
    .terminate = Terminate,
};

}  // namespace
}  // namespace platform::desktop

extern "C" __attribute__((visibility("default"))) const platform::Backend* HMDesktopBackend() {
  return &platform::desktop::kDesktop;
}
