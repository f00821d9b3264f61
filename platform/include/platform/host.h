// The host side: what on a Mac the user, the window server, the engine and
// the GPU do. Tests, tools and the demo use this header; plug-ins never do.
//
// Models: creating the application (the calling thread becomes the main
// thread) and windows; the game window with its content view (optionally
// holding a Metal layer with a colour space) whose own frame is a colour or
// an image that the host sets; pumping the main loop; a manual media clock;
// mouse clicks and window resizes; gestures and posted events; rendering a
// window at a media time; and looking into the render tree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/base.h"
#include "platform/events.h"
#include "platform/graphics.h"
#include "platform/layers.h"

namespace platform::host {

// ---- Application and windows ------------------------------------------------

// Creates the application object once per process; later calls return it.
// The calling thread becomes the main thread. On the headless backend.
PLATFORM_API Application& CreateApplication();

// The backends (backend.h). Headless is the default: windows only as
// models, every event and answer from this API, the manual clock. Desktop
// puts windows on the display through GTK 4 (libhmdesktop.so, loaded here),
// with the user's input, native dialogs and the file chooser, and the real
// clock only.
enum class BackendKind { Headless, Desktop };
struct ApplicationOptions {
  BackendKind backend = BackendKind::Headless;
};
// Creates the application on the chosen backend, or returns the one that
// exists when it runs on that backend. Null, with the reason in error, when
// the backend cannot start (no display, the library missing) or the
// application already runs on another; no application is made then.
PLATFORM_API Application* CreateApplication(const ApplicationOptions& options,
                                            std::string* error = nullptr);
// "headless" or "desktop".
PLATFORM_API const char* BackendName();
// Takes down every native window and dialog and disconnects from the
// display; the model goes on as headless. Nothing happens on headless.
PLATFORM_API void Shutdown();
// Called when a plug-in asks the application to terminate.
PLATFORM_API void SetTerminateHandler(std::function<void()> handler);

// A new window in the application's list, not visible, neither main nor key.
PLATFORM_API Ref<Window> CreateWindow(const Rect& frame);
PLATFORM_API void SetMainWindow(Window* window);
PLATFORM_API void SetKeyWindow(Window* window);

// The game's content view: draws the game's frame (a colour or an image that
// the host sets), counts the mouse clicks that reach it and records every
// event that the application hands it.
class PLATFORM_API GameContentView : public View {
 public:
  explicit GameContentView(const Rect& frame) : View(frame) {}
  void mouseDown(const Event& event) override;
  int clicks() const { return clicks_; }
  Point lastClick() const { return lastClick_; }  // in this view's coordinates

  void mouseUp(const Event& event) override { record(event); }
  void scrollWheel(const Event& event) override { record(event); }
  void magnifyWithEvent(const Event& event) override { record(event); }
  void rotateWithEvent(const Event& event) override { record(event); }
  void swipeWithEvent(const Event& event) override { record(event); }
  void smartMagnifyWithEvent(const Event& event) override { record(event); }
  void keyDown(const Event& event) override { record(event); }
  void keyUp(const Event& event) override { record(event); }
  // Events that reached this view, clicks included: all, of one type, and
  // the last one.
  int eventCount() const { return eventCount_; }
  int eventCount(EventType type) const;
  const Ref<const Event>& lastEvent() const { return lastEvent_; }

 private:
  void record(const Event& event);

  int clicks_ = 0;
  Point lastClick_;
  int eventCount_ = 0;
  std::vector<std::pair<EventType, int>> countsByType_;
  Ref<const Event> lastEvent_;
};

struct GameWindowOptions {
  Size size{1280, 720};
  bool metalLayer = false;           // give the content view a Metal layer
  Ref<ColorSpace> metalColorSpace;   // that layer's colour space (may be null)
  Ref<ColorSpace> windowColorSpace;  // the window's colour space (may be null)
  bool makeMainAndKey = true;
};

// A visible game window whose content view is a GameContentView.
PLATFORM_API Ref<Window> CreateGameWindow(const GameWindowOptions& options = {});
PLATFORM_API GameContentView* GameViewOf(const Window& window);

// The game's own frame, drawn beneath every overlay view.
PLATFORM_API void SetViewContent(View& view, const Color& color);
PLATFORM_API void SetViewContent(View& view, Ref<Image> image);  // stretched over the view
PLATFORM_API std::optional<Color> ViewContentColor(const View& view);
PLATFORM_API Ref<Image> ViewContentImage(const View& view);

// ---- Main loop and clock ----------------------------------------------------

// Switches the media clock to manual mode at time t (seconds).
PLATFORM_API void SetManualClock(double t);
PLATFORM_API void AdvanceClock(double seconds);
PLATFORM_API void UseRealClock();
PLATFORM_API bool ClockIsManual();

// One turn of the main loop on the main thread: runs the main-queue work
// and the timers that are due, then commits the implicit transaction and
// drops finished animations. Returns the number of tasks run.
PLATFORM_API int RunOnce();
// Turns until no work is due.
PLATFORM_API void Drain();
// Advances the manual clock by seconds and drains.
PLATFORM_API void Advance(double seconds);
// Turns until done() holds or timeoutSeconds of real time have passed;
// returns done(). Waits for work when none is due.
PLATFORM_API bool RunUntil(const std::function<bool()>& done, double timeoutSeconds);

// While held, no global-queue task starts (tasks already running finish);
// releasing lets the waiting ones run. For tests that must order a
// background task against main-thread calls without racing.
PLATFORM_API void HoldGlobalQueues(bool hold);
// Waits (real time, at most timeoutSeconds) until no global-queue task is
// waiting or running, and returns whether that is so. Timers not yet due do
// not count; tasks held back do, so this times out while the queues are held
// with work waiting. What a task posts to the main queue runs at the next
// pump.
PLATFORM_API bool WaitForGlobalQueuesIdle(double timeoutSeconds);

// ---- Events -----------------------------------------------------------------

// A left mouse click at a point in window coordinates (origin bottom left),
// delivered to the view that the content view's hit test finds. Returns that
// view (kept alive for the caller), or null when the click hit no view.
PLATFORM_API Ref<View> Click(Window& window, Point locationInWindow);
// Resizes the window; its content view follows, and autoresizing subviews
// with it.
PLATFORM_API void ResizeWindow(Window& window, Size size);

// ---- Gestures and posted events (events.h) ------------------------------------

// One scroll as a trackpad or a wheel makes it.
struct ScrollGesture {
  double deltaX = 0, deltaY = 0;  // points when precise, else lines
  uint32_t phase = kEventPhaseNone;
  uint32_t momentumPhase = kEventPhaseNone;
  bool precise = true;    // a trackpad's point deltas; false: a wheel's lines
  bool inverted = false;  // natural scrolling direction
  uint64_t modifierFlags = 0;
};

// Each makes one event, time-stamped now and without a window, and hands it
// to the application's sendEvent on the main thread (so it reaches the key
// window's content view unless a monitor consumes it). Returns the event
// made, or null off the main thread or before the application exists
// (nothing is sent then).
PLATFORM_API Ref<Event> SendScroll(const ScrollGesture& scroll);
PLATFORM_API Ref<Event> SendMagnify(double magnification, uint32_t phase,
                                    uint64_t modifierFlags = 0);
PLATFORM_API Ref<Event> SendRotate(float degrees, uint32_t phase, uint64_t modifierFlags = 0);
// An event of any type without a window, sent the same way.
PLATFORM_API Ref<Event> SendGestureEvent(EventType type, uint64_t modifierFlags = 0);

// Whole gestures, sent event by event; each returns its events in order.
// A pinch: may begin, began, one changed event per change of scale, ended
// (magnification 0 in all but the changed events).
PLATFORM_API std::vector<Ref<Event>> SendPinch(const std::vector<double>& magnifications,
                                               uint64_t modifierFlags = 0);
// A rotation with the same phases, one changed event per rotation (degrees).
PLATFORM_API std::vector<Ref<Event>> SendRotation(const std::vector<float>& rotations,
                                                  uint64_t modifierFlags = 0);
struct ScrollDelta {
  double x = 0, y = 0;
};
// A precise trackpad scroll with momentum: the fingers' deltas (began, then
// changed), ended with no delta; then, once the fingers lift, the momentum
// deltas (phase none, momentum began, then changed), momentum ended with no
// delta. Either list may be empty.
PLATFORM_API std::vector<Ref<Event>> SendScrollWithMomentum(
    const std::vector<ScrollDelta>& fingerDeltas, const std::vector<ScrollDelta>& momentumDeltas,
    bool inverted = false, uint64_t modifierFlags = 0);

// Posts an event from any thread: the main thread delivers it through the
// application's sendEvent at its next loop turn (RunOnce), in the order
// events and other main-queue work were posted.
PLATFORM_API void PostEvent(Ref<Event> event);

// While refused, adding a local event monitor fails (returns null).
PLATFORM_API void SetEventMonitorsRefused(bool refused);
// Local monitors installed now.
PLATFORM_API size_t EventMonitorCount();

// ---- Rendering --------------------------------------------------------------

// Renders the window at a media time from the render tree: the content
// view's own frame, then its subviews in order, each view's hosted layer tree
// at its presentation values. The result has the window's size in pixels
// (one pixel per point), 8-bit RGBA with premultiplied alpha, row 0 at the
// top of the window.
PLATFORM_API Ref<Image> RenderWindow(const Window& window, double mediaTime);
// Renders the window at a media time and shows the frame in its native
// window (backend.h: presentFrame): first the window's before handler runs
// with the media time (the frame's changes), then the window is rendered and
// shown, then the after handler gets the frame. The desktop backend calls it
// at each tick of the display's frame clock. Renders nothing on headless.
PLATFORM_API void PresentWindow(Window& window, double mediaTime);
// The window's frame handlers for PresentWindow (either may be empty); they
// go when the window does. Main thread only.
PLATFORM_API void SetFrameHandlers(
    Window& window, std::function<void(double mediaTime)> before,
    std::function<void(const Ref<Image>& frame, double mediaTime)> after);
// How a backend that paces frames by the display's refresh has shown a
// window's frames since it appeared.
struct FrameStatistics {
  long shown = 0;          // frames rendered and shown
  long dropped = 0;        // refreshes missed between shown frames
  double seconds = 0;      // from the first frame shown to the last
  double refreshSeconds = 0;      // the display's refresh interval
  // A whole frame: the frame handlers, RenderWindow and the upload.
  double frameSecondsMean = 0;
  double frameSecondsMax = 0;
  // RenderWindow alone: the compositor's image of the window.
  double compositorSecondsMean = 0;
  double compositorSecondsMax = 0;
};
// None on headless, or for a window not shown natively.
PLATFORM_API std::optional<FrameStatistics> FrameStatisticsOf(const Window& window);
PLATFORM_API bool WritePNG(const Image& image, const std::string& path);
// Straight RGBA of one pixel of a RenderWindow image, (0, 0) at the top left.
PLATFORM_API void PixelAt(const Image& image, int x, int y, uint8_t rgba[4]);

// ---- The render tree --------------------------------------------------------

// What the render tree holds for a layer: its committed value under a key
// path, its presentation value at a media time, its sublayers and the keys
// of its animations.
PLATFORM_API Value RenderValue(const Layer& layer, const std::string& keyPath);
PLATFORM_API Value PresentationValue(const Layer& layer, const std::string& keyPath,
                                     double mediaTime);
PLATFORM_API std::vector<Ref<Layer>> RenderSublayers(const Layer& layer);
PLATFORM_API std::vector<std::string> RenderAnimationKeys(const Layer& layer);

// ---- Movie writing ------------------------------------------------------------

// While held, every movie writer's finishing waits (as on a slow disk) before
// it completes its file; releasing lets them go on. For tests of time-outs.
PLATFORM_API void HoldMovieFinishing(bool hold);

// Ends the process with SIGKILL, as a crash or a power cut would, once the
// finishing of a recording (a movie written in fragments) has made `writes`
// of the writes that turn it into a plain movie (0: before the first);
// -1 turns it off. For tests that the file is whole at every step.
PLATFORM_API void KillMovieFinishingAfterWrite(int writes);

// While set, no encoder of a band of key frames opens, as when memory runs
// out: a session's bands give way at their next redraw to frames coded
// whole. For tests of that way out.
PLATFORM_API void FailKeyFrameBands(bool fail);

// ---- Open panels ------------------------------------------------------------

// A panel as the host sees it when it starts running modally.
struct OpenPanelShown {
  int serial = 0;  // 1 for the first panel of the process, then 2, ...
  bool canChooseFiles = false;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;
  std::string message;
  std::string prompt;
  std::vector<std::string> allowedContentTypes;  // identifiers, in order
  std::string directory;                          // the directory URL's path
  bool directoryIsFolder = false;
  std::thread::id thread;  // the thread that runs the panel
  bool onMainThread = false;
};

// Called on the panel's thread each time a panel starts running. It answers
// with AnswerOpenPanel, at once or later from any thread; meanwhile the panel
// keeps the main loop turning. With no responder, every panel cancels at
// once. A panel left unanswered cancels itself after 60 seconds.
using OpenPanelResponder = std::function<void(const OpenPanelShown&)>;
PLATFORM_API void SetOpenPanelResponder(OpenPanelResponder responder);
// Answers the running panel: kModalResponseOK (1) with the chosen paths, or
// any other response to cancel. The panel's rules hold: OK needs at least one
// path, several need multiple selection, folders and files only where the
// panel allows them, and only files of its allowed content types. A refused
// answer returns false with the reason and leaves the panel waiting.
PLATFORM_API bool AnswerOpenPanel(long response, const std::vector<std::string>& paths = {},
                                  std::string* refusal = nullptr);
// The running panel's settings, or none.
PLATFORM_API std::optional<OpenPanelShown> RunningOpenPanel();

}  // namespace platform::host
