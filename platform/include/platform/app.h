// The application, its windows and their views.
//
// Models: one application object per process, absent until a host creates it
// (host.h); its ordered window list, main and key window, and terminate
// (which reaches the host's handler). Windows with a content view, visibility,
// level, centring on a 1920 by 1080 screen, key and main status, a colour space
// and sheets. Views with frame and bounds, a subview order, width and height
// autoresizing, overridable hit testing and flipping, layer hosting, and
// events (events.h) that sendEvent delivers to the view that the hit test
// finds. Window coordinates and unflipped views have their origin at the
// bottom left; flipped views at the top left, y growing down. Everything here
// is main-thread only.
// Windows have a title and a close delegate (windowShouldClose): the
// user's close asks it, and a window whose delegate says no stays up; a
// close never quits the application by itself. What a window server does
// underneath (a native window, its frames, the user's input) is the
// backend's (backend.h), which the model tells when a window is shown,
// hidden or changed. Leaves out: styles, menus, drawing through drawRect.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/events.h"
#include "platform/graphics.h"

namespace platform {

class Layer;
class View;
class Window;

// Autoresizing mask bits.
enum : unsigned {
  kViewNotSizable = 0,
  kViewMinXMargin = 1,
  kViewWidthSizable = 2,
  kViewMaxXMargin = 4,
  kViewMinYMargin = 8,
  kViewHeightSizable = 16,
  kViewMaxYMargin = 32,
};

enum class WindowOrderingMode { Below = -1, Out = 0, Above = 1 };

class PLATFORM_API View : public std::enable_shared_from_this<View> {
 public:
  static Ref<View> Create(const Rect& frame);
  explicit View(const Rect& frame);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  void setFrame(const Rect& frame);
  Rect bounds() const { return bounds_; }
  void setBounds(const Rect& bounds);

  View* superview() const { return superview_; }
  const std::vector<Ref<View>>& subviews() const { return subviews_; }
  Window* window() const;

  void addSubview(const Ref<View>& view);
  // Places view above or below relativeTo, or above or below all subviews
  // when relativeTo is null.
  void addSubview(const Ref<View>& view, WindowOrderingMode place, const View* relativeTo);
  void removeFromSuperview();

  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }

  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }

  // The deepest visible view under point (in the superview's coordinates),
  // topmost subview first; null when point is outside this view.
  virtual View* hitTest(Point pointInSuperview);
  virtual bool isFlipped() const { return false; }
  // What the application's sendEvent hands the view it dispatches an event
  // to, by the event's type (events.h); each does nothing unless overridden.
  virtual void mouseDown(const Event& event);
  virtual void mouseUp(const Event& event);
  virtual void scrollWheel(const Event& event);
  virtual void magnifyWithEvent(const Event& event);
  virtual void rotateWithEvent(const Event& event);
  virtual void swipeWithEvent(const Event& event);
  virtual void smartMagnifyWithEvent(const Event& event);
  virtual void keyDown(const Event& event);
  virtual void keyUp(const Event& event);

  // Layer hosting: setLayer first, then setWantsLayer(true), and the view
  // shows that layer tree, whose root fills the view.
  const Ref<Layer>& layer() const { return layer_; }
  void setLayer(Ref<Layer> layer);
  bool wantsLayer() const { return wantsLayer_; }
  void setWantsLayer(bool wants);

  // A point in the superview's coordinates, converted into this view's.
  Point convertFromSuperview(Point p) const;

 private:
  friend class Window;
  friend struct ViewHostAccess;
  void resizeSubviews(Size oldSize);
  void setWindow(Window* w);

  Rect frame_, bounds_;
  View* superview_ = nullptr;
  Window* window_ = nullptr;
  std::vector<Ref<View>> subviews_;
  unsigned autoresizingMask_ = 0;
  bool hidden_ = false;
  Ref<Layer> layer_;
  bool wantsLayer_ = false;
  // What the host draws as this view's own frame (host.h: SetViewContent).
  std::optional<Color> hostContentColor_;
  Ref<Image> hostContentImage_;
};

class PLATFORM_API Window : public std::enable_shared_from_this<Window> {
 public:
  // Window levels.
  static constexpr int kNormalLevel = 0;
  static constexpr int kFloatingLevel = 3;

  explicit Window(const Rect& frame);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // A new window, added to the application's window list, not yet visible.
  static Ref<Window> Create(const Rect& frame);

  Rect frame() const { return frame_; }
  void setFrame(const Rect& frame);
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  // Asked when the user closes the window (performClose): true lets it
  // close (it is ordered out), false keeps it. None set: it closes.
  void setShouldCloseHandler(std::function<bool(Window&)> handler) {
    shouldClose_ = std::move(handler);
  }
  // The user's close: asks the handler, then orders the window out.
  void performClose();
  const Ref<View>& contentView() const { return contentView_; }
  // The content view fills the window.
  void setContentView(Ref<View> view);

  bool isVisible() const { return visible_; }
  int level() const { return level_; }
  void setLevel(int level) { level_ = level; }
  void center();
  void makeKeyAndOrderFront();
  void orderFront();
  void orderOut();
  bool isKeyWindow() const;
  bool isMainWindow() const;
  // Panels (an alert's window) can become key but never main.
  bool canBecomeMainWindow() const { return canBecomeMain_; }
  void setCanBecomeMainWindow(bool can) { canBecomeMain_ = can; }

  // Null when none was set.
  const Ref<ColorSpace>& colorSpace() const { return colorSpace_; }
  void setColorSpace(Ref<ColorSpace> space) { colorSpace_ = std::move(space); }

  // Sheets: a sheet attached to this window until endSheet. A sheet begun
  // while another is attached waits, and is attached (shown) when those
  // before it have ended; endSheet on a waiting sheet removes it. Either way
  // its completion runs once, inside endSheet, with returnCode. A sheet that
  // is already attached or waiting somewhere is refused.
  void beginSheet(const Ref<Window>& sheet, std::function<void(long returnCode)> completion);
  void endSheet(Window* sheet, long returnCode);
  const Ref<Window>& attachedSheet() const { return attachedSheet_; }
  // Sheets waiting for the attached one, in the order begun.
  std::vector<Window*> waitingSheets() const;
  // The window this one is attached to or waits on as a sheet.
  Window* sheetParent() const { return sheetParent_; }

 private:
  Rect frame_;
  std::string title_;
  std::function<bool(Window&)> shouldClose_;
  Ref<View> contentView_;
  bool visible_ = false;
  int level_ = kNormalLevel;
  Ref<ColorSpace> colorSpace_;
  bool canBecomeMain_ = true;
  Ref<Window> attachedSheet_;
  Window* sheetParent_ = nullptr;
  std::function<void(long)> sheetCompletion_;
  struct WaitingSheet {
    Ref<Window> sheet;
    std::function<void(long)> completion;
  };
  std::vector<WaitingSheet> waitingSheets_;

  void presentSheet(Ref<Window> sheet, std::function<void(long)> completion);
  void setVisible(bool visible);
  void joinWindowList();
};

class PLATFORM_API Application {
 public:
  // The application object, or null before a host has created it.
  static Application* Shared();

  Window* mainWindow() const { return mainWindow_; }
  Window* keyWindow() const { return keyWindow_; }
  // In the order the windows were made.
  const std::vector<Ref<Window>>& windows() const { return windows_; }
  // Asks the host to quit (host.h: SetTerminateHandler): the handler runs
  // once, on the main thread (from another thread it is queued there).
  void terminate();

  // Main thread only: runs the local monitors whose mask holds the event's
  // type, in the order they were added, each given what the one before
  // returned, then hands the event to a view: the one that the hit test of
  // the event's window finds under its location, or, for an event without
  // a window, the key window's content view. Returns that view, kept alive
  // for the caller even when handling the event took it out of its window;
  // null when a monitor consumed the event, no view was found, or off the
  // main thread (nothing is done there).
  Ref<View> sendEvent(const Ref<Event>& event);

  // Window bookkeeping (used by Window and the host).
  void addWindow(const Ref<Window>& w);
  void removeWindow(const Window* w);
  void setMainWindow(Window* w) { mainWindow_ = w; }
  void setKeyWindow(Window* w) { keyWindow_ = w; }
  // A new handler may run once again.
  void setTerminateHandler(std::function<void()> h) {
    terminateHandler_ = std::move(h);
    terminated_.store(false);
  }

 private:
  std::vector<Ref<Window>> windows_;
  Window* mainWindow_ = nullptr;
  Window* keyWindow_ = nullptr;
  std::function<void()> terminateHandler_;
  std::atomic<bool> terminated_{false};  // the handler has been called or queued
};

}  // namespace platform
