// Native windows of the desktop backend: one GtkWindow per shown model
// window, holding a GtkPicture that shows the window's frames.
//
// Each refresh of the display (a tick of the window's frame clock) renders
// the model window at that frame's time (the frame clock reads
// CLOCK_MONOTONIC, as the media clock does) and shows it as one memory
// texture over the rendered pixels, without a copy. The user's input goes
// through the controllers below into the model's events; the user's resize
// becomes the model window's frame before the frame is rendered.

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "desktop.h"
#include "input_mapping.h"
#include "platform/clock.h"
#include "platform/events.h"

namespace platform::desktop {
namespace {

static_assert(kGdkShiftMask == unsigned{GDK_SHIFT_MASK} && kGdkLockMask == unsigned{GDK_LOCK_MASK} &&
              kGdkControlMask == unsigned{GDK_CONTROL_MASK} &&
              kGdkAltMask == unsigned{GDK_ALT_MASK} && kGdkSuperMask == unsigned{GDK_SUPER_MASK} &&
              kGdkHyperMask == unsigned{GDK_HYPER_MASK} && kGdkMetaMask == unsigned{GDK_META_MASK});
static_assert(static_cast<int>(NativeScrollUnit::Wheel) == GDK_SCROLL_UNIT_WHEEL &&
              static_cast<int>(NativeScrollUnit::Surface) == GDK_SCROLL_UNIT_SURFACE);

struct NativeWindow {
  std::weak_ptr<Window> model;
  Window* key = nullptr;  // the model window, as the map's key
  GtkWindow* window = nullptr;
  GtkWidget* picture = nullptr;
  guint tick = 0;
  GestureMapper gestures;
  std::optional<KineticScroll> kinetic;
  gint64 kineticLast = 0;  // frame time of the kinetic scroll's last step
  Point pointer;           // in window coordinates, origin bottom left
  Size size;               // the size last asked of GTK or taken from it
  bool buttonDown = false;
  // Frame statistics.
  long shown = 0, dropped = 0;
  gint64 firstFrame = 0, lastFrame = 0;
  double refreshSeconds = 0;
  double renderSum = 0, renderMax = 0;
};

// Main thread only.
std::vector<std::unique_ptr<NativeWindow>>& Natives() {
  static auto* natives = new std::vector<std::unique_ptr<NativeWindow>>;
  return *natives;
}

NativeWindow* Find(const Window* window) {
  for (auto& n : Natives()) {
    if (n->key == window) return n.get();
  }
  return nullptr;
}

// Sends one of the model's events for a native window, time-stamped now,
// located at the pointer.
void Send(NativeWindow& n, EventFields f) {
  Ref<Window> model = n.model.lock();
  Application* app = Application::Shared();
  if (!model || !app) return;
  f.window = model.get();
  f.locationInWindow = n.pointer;
  f.timestamp = SystemUptime();
  app->sendEvent(Event::Create(f));
}

Point FromWidget(NativeWindow& n, double x, double y) {
  const double height = gtk_widget_get_height(n.picture);
  return {x, height - y};
}

unsigned Modifiers(GtkEventController* controller) {
  return gtk_event_controller_get_current_event_state(controller);
}

// ---- Pointer ----

EventType ButtonType(unsigned button, bool down) {
  switch (button) {
    case GDK_BUTTON_PRIMARY:
      return down ? EventType::LeftMouseDown : EventType::LeftMouseUp;
    case GDK_BUTTON_SECONDARY:
      return down ? EventType::RightMouseDown : EventType::RightMouseUp;
    default:
      return down ? EventType::OtherMouseDown : EventType::OtherMouseUp;
  }
}

void SendButton(GtkGestureClick* gesture, double x, double y, gpointer data, bool down) {
  auto& n = *static_cast<NativeWindow*>(data);
  n.pointer = FromWidget(n, x, y);
  n.buttonDown = down;
  EventFields f;
  f.type = ButtonType(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)), down);
  f.modifierFlags = ModifierFlagsFromGdk(Modifiers(GTK_EVENT_CONTROLLER(gesture)));
  Send(n, f);
}

void OnPressed(GtkGestureClick* gesture, int, double x, double y, gpointer data) {
  SendButton(gesture, x, y, data, true);
}

void OnReleased(GtkGestureClick* gesture, int, double x, double y, gpointer data) {
  SendButton(gesture, x, y, data, false);
}

void OnMotion(GtkEventControllerMotion* motion, double x, double y, gpointer data) {
  auto& n = *static_cast<NativeWindow*>(data);
  n.pointer = FromWidget(n, x, y);
  EventFields f;
  f.type = n.buttonDown ? EventType::LeftMouseDragged : EventType::MouseMoved;
  f.modifierFlags = ModifierFlagsFromGdk(Modifiers(GTK_EVENT_CONTROLLER(motion)));
  Send(n, f);
}

// ---- Keys ----

void SendKey(NativeWindow& n, GtkEventController* controller, unsigned keyval, bool down) {
  EventFields f;
  f.type = down ? EventType::KeyDown : EventType::KeyUp;
  f.keyCode = KeyCodeFromKeyval(keyval);
  f.modifierFlags = ModifierFlagsFromGdk(Modifiers(controller));
  const gunichar c = gdk_keyval_to_unicode(keyval);
  if (c) {
    char utf8[8] = {};
    g_unichar_to_utf8(c, utf8);
    f.characters = utf8;
  }
  Send(n, f);
}

gboolean OnKeyPressed(GtkEventControllerKey* key, guint keyval, guint, GdkModifierType,
                      gpointer data) {
  SendKey(*static_cast<NativeWindow*>(data), GTK_EVENT_CONTROLLER(key), keyval, true);
  return TRUE;
}

void OnKeyReleased(GtkEventControllerKey* key, guint keyval, guint, GdkModifierType,
                   gpointer data) {
  SendKey(*static_cast<NativeWindow*>(data), GTK_EVENT_CONTROLLER(key), keyval, false);
}

// ---- Scroll, pinch, rotate (input_mapping.h) ----

void Map(NativeWindow& n, const NativeInput& in) {
  if (auto f = n.gestures.map(in)) Send(n, *f);
}

void EndKinetic(NativeWindow& n, unsigned modifiers) {
  if (!n.kinetic) return;
  n.kinetic.reset();
  NativeInput in;
  in.signal = NativeSignal::KineticEnd;
  in.modifiers = modifiers;
  Map(n, in);
}

void OnScrollBegin(GtkEventControllerScroll* scroll, gpointer data) {
  auto& n = *static_cast<NativeWindow*>(data);
  const unsigned m = Modifiers(GTK_EVENT_CONTROLLER(scroll));
  EndKinetic(n, m);  // fingers down again stop the coasting
  NativeInput in;
  in.signal = NativeSignal::ScrollBegin;
  in.unit = NativeScrollUnit::Surface;
  in.modifiers = m;
  Map(n, in);
}

gboolean OnScroll(GtkEventControllerScroll* scroll, double dx, double dy, gpointer data) {
  auto& n = *static_cast<NativeWindow*>(data);
  NativeInput in;
  in.signal = NativeSignal::Scroll;
  in.unit = static_cast<NativeScrollUnit>(gtk_event_controller_scroll_get_unit(scroll));
  in.dx = dx;
  in.dy = dy;
  in.modifiers = Modifiers(GTK_EVENT_CONTROLLER(scroll));
  Map(n, in);
  return TRUE;
}

void OnScrollEnd(GtkEventControllerScroll* scroll, gpointer data) {
  auto& n = *static_cast<NativeWindow*>(data);
  NativeInput in;
  in.signal = NativeSignal::ScrollEnd;
  in.unit = NativeScrollUnit::Surface;
  in.modifiers = Modifiers(GTK_EVENT_CONTROLLER(scroll));
  Map(n, in);
}

void OnDecelerate(GtkEventControllerScroll*, double vx, double vy, gpointer data) {
  auto& n = *static_cast<NativeWindow*>(data);
  // GTK gives pixels per millisecond; the steps follow the frame clock.
  n.kinetic.emplace(vx * 1000, vy * 1000);
  n.kineticLast = 0;
}

void StepKinetic(NativeWindow& n, gint64 frameTime) {
  if (!n.kinetic) return;
  if (n.kineticLast == 0) {
    n.kineticLast = frameTime - 16667;  // the first step covers one refresh
  }
  const double seconds = static_cast<double>(frameTime - n.kineticLast) * 1e-6;
  n.kineticLast = frameTime;
  if (auto in = n.kinetic->step(seconds)) {
    Map(n, *in);
  } else {
    EndKinetic(n, 0);
  }
}

// A gesture's signal that carries nothing but its modifiers.
void MapSignal(GtkGesture* gesture, NativeSignal signal, gpointer data) {
  NativeInput in;
  in.signal = signal;
  in.modifiers = Modifiers(GTK_EVENT_CONTROLLER(gesture));
  Map(*static_cast<NativeWindow*>(data), in);
}

void OnPinchBegin(GtkGesture* gesture, GdkEventSequence*, gpointer data) {
  MapSignal(gesture, NativeSignal::PinchBegin, data);
}

void OnPinchScale(GtkGestureZoom* gesture, double scale, gpointer data) {
  NativeInput in;
  in.signal = NativeSignal::PinchScale;
  in.scale = scale;
  in.modifiers = Modifiers(GTK_EVENT_CONTROLLER(gesture));
  Map(*static_cast<NativeWindow*>(data), in);
}

void OnPinchEnd(GtkGesture* gesture, GdkEventSequence*, gpointer data) {
  MapSignal(gesture, NativeSignal::PinchEnd, data);
}

void OnRotateBegin(GtkGesture* gesture, GdkEventSequence*, gpointer data) {
  MapSignal(gesture, NativeSignal::RotateBegin, data);
}

void OnRotateAngle(GtkGestureRotate* gesture, double, double angleDelta, gpointer data) {
  NativeInput in;
  in.signal = NativeSignal::RotateAngle;
  in.angleDelta = angleDelta;
  in.modifiers = Modifiers(GTK_EVENT_CONTROLLER(gesture));
  Map(*static_cast<NativeWindow*>(data), in);
}

void OnRotateEnd(GtkGesture* gesture, GdkEventSequence*, gpointer data) {
  MapSignal(gesture, NativeSignal::RotateEnd, data);
}

// ---- The window ----

gboolean OnCloseRequest(GtkWindow*, gpointer data) {
  auto& n = *static_cast<NativeWindow*>(data);
  // The model decides; a window it closes is ordered out, which takes the
  // native one down through destroyWindow.
  if (Ref<Window> model = n.model.lock()) model->performClose();
  return TRUE;
}

void OnActive(GObject* object, GParamSpec*, gpointer data) {
  auto& n = *static_cast<NativeWindow*>(data);
  Ref<Window> model = n.model.lock();
  Application* app = Application::Shared();
  if (!model || !app) return;
  if (gtk_window_is_active(GTK_WINDOW(object))) {
    app->setKeyWindow(model.get());
    if (model->canBecomeMainWindow() && !model->sheetParent()) app->setMainWindow(model.get());
  } else if (app->keyWindow() == model.get()) {
    // The main window stays main while another window (its sheet's dialog,
    // another application) has the keyboard.
    app->setKeyWindow(nullptr);
  }
}

// The user's resize reaches the model before the frame is rendered.
void FollowNativeSize(NativeWindow& n, Window& model) {
  const int w = gtk_widget_get_width(n.picture);
  const int h = gtk_widget_get_height(n.picture);
  if (w <= 0 || h <= 0) return;
  const Size size{static_cast<double>(w), static_cast<double>(h)};
  if (size.width == n.size.width && size.height == n.size.height) return;
  n.size = size;  // before the model hears of it, so that it is not asked back
  if (size.width != model.frame().size.width || size.height != model.frame().size.height)
    host::ResizeWindow(model, size);
}

gboolean OnTick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
  auto& n = *static_cast<NativeWindow*>(data);
  Ref<Window> model = n.model.lock();
  if (!model) return G_SOURCE_CONTINUE;
  const gint64 frameTime = gdk_frame_clock_get_frame_time(clock);
  StepKinetic(n, frameTime);
  FollowNativeSize(n, *model);

  gint64 refresh = 0, presentation = 0;
  gdk_frame_clock_get_refresh_info(clock, frameTime, &refresh, &presentation);
  if (refresh > 0) n.refreshSeconds = static_cast<double>(refresh) * 1e-6;
  if (n.shown > 0 && refresh > 0) {
    const double gap = static_cast<double>(frameTime - n.lastFrame) / static_cast<double>(refresh);
    if (gap > 1.5) n.dropped += std::lround(gap) - 1;
  }
  if (n.shown == 0) n.firstFrame = frameTime;
  n.lastFrame = frameTime;

  const double began = SystemUptime();
  host::PresentWindow(*model, static_cast<double>(frameTime) * 1e-6);
  const double took = SystemUptime() - began;
  ++n.shown;
  n.renderSum += took;
  n.renderMax = std::max(n.renderMax, took);
  return G_SOURCE_CONTINUE;
}

void ReleaseImage(gpointer image) {
  delete static_cast<Ref<Image>*>(image);
}

template <class Controller>
Controller* Attach(GtkWidget* widget, Controller* controller) {
  gtk_widget_add_controller(widget, GTK_EVENT_CONTROLLER(controller));
  return controller;
}

void Connect(NativeWindow& n) {
  GtkWidget* w = n.picture;
  gpointer data = &n;
  auto* click = Attach(w, GTK_GESTURE_CLICK(gtk_gesture_click_new()));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);  // every button
  g_signal_connect(click, "pressed", G_CALLBACK(OnPressed), data);
  g_signal_connect(click, "released", G_CALLBACK(OnReleased), data);

  auto* motion = Attach(w, GTK_EVENT_CONTROLLER_MOTION(gtk_event_controller_motion_new()));
  g_signal_connect(motion, "motion", G_CALLBACK(OnMotion), data);

  // Keys on the window, so they arrive wherever the focus is inside it.
  auto* key = Attach(GTK_WIDGET(n.window), GTK_EVENT_CONTROLLER_KEY(gtk_event_controller_key_new()));
  g_signal_connect(key, "key-pressed", G_CALLBACK(OnKeyPressed), data);
  g_signal_connect(key, "key-released", G_CALLBACK(OnKeyReleased), data);

  auto* scroll = Attach(w, GTK_EVENT_CONTROLLER_SCROLL(gtk_event_controller_scroll_new(
                               static_cast<GtkEventControllerScrollFlags>(
                                   GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES |
                                   GTK_EVENT_CONTROLLER_SCROLL_KINETIC))));
  g_signal_connect(scroll, "scroll-begin", G_CALLBACK(OnScrollBegin), data);
  g_signal_connect(scroll, "scroll", G_CALLBACK(OnScroll), data);
  g_signal_connect(scroll, "scroll-end", G_CALLBACK(OnScrollEnd), data);
  g_signal_connect(scroll, "decelerate", G_CALLBACK(OnDecelerate), data);

  auto* zoom = Attach(w, GTK_GESTURE_ZOOM(gtk_gesture_zoom_new()));
  g_signal_connect(zoom, "begin", G_CALLBACK(OnPinchBegin), data);
  g_signal_connect(zoom, "scale-changed", G_CALLBACK(OnPinchScale), data);
  g_signal_connect(zoom, "end", G_CALLBACK(OnPinchEnd), data);
  auto* rotate = Attach(w, GTK_GESTURE_ROTATE(gtk_gesture_rotate_new()));
  g_signal_connect(rotate, "begin", G_CALLBACK(OnRotateBegin), data);
  g_signal_connect(rotate, "angle-changed", G_CALLBACK(OnRotateAngle), data);
  g_signal_connect(rotate, "end", G_CALLBACK(OnRotateEnd), data);
  // Pinch and rotate are one touchpad gesture; both see it.
  gtk_gesture_group(GTK_GESTURE(zoom), GTK_GESTURE(rotate));

  g_signal_connect(n.window, "close-request", G_CALLBACK(OnCloseRequest), data);
  g_signal_connect(n.window, "notify::is-active", G_CALLBACK(OnActive), data);
}

void StopTicking(NativeWindow& n) {
  if (n.tick) gtk_widget_remove_tick_callback(n.picture, n.tick);
  n.tick = 0;
}

void Destroy(NativeWindow& n) {
  StopTicking(n);
  if (n.window) {
    g_signal_handlers_disconnect_by_data(n.window, &n);
    gtk_window_destroy(n.window);
    g_object_unref(n.window);
  }
  n.window = nullptr;
}

}  // namespace

void CreateNativeWindow(Window& model) {
  if (Find(&model)) return;
  auto n = std::make_unique<NativeWindow>();
  n->model = model.weak_from_this();
  n->key = &model;
  n->window = GTK_WINDOW(gtk_window_new());
  g_object_ref_sink(n->window);
  gtk_window_set_title(n->window, model.title().c_str());
  const Size size = model.frame().size;
  n->size = size;
  gtk_window_set_default_size(n->window, static_cast<int>(size.width),
                              static_cast<int>(size.height));
  n->picture = gtk_picture_new();
  gtk_picture_set_can_shrink(GTK_PICTURE(n->picture), TRUE);
  gtk_picture_set_content_fit(GTK_PICTURE(n->picture), GTK_CONTENT_FIT_FILL);
  gtk_widget_set_focusable(n->picture, TRUE);
  gtk_window_set_child(n->window, n->picture);
  Connect(*n);
  n->tick = gtk_widget_add_tick_callback(n->picture, OnTick, n.get(), nullptr);
  gtk_window_present(n->window);
  Natives().push_back(std::move(n));
}

void DestroyNativeWindow(Window& model) {
  auto& natives = Natives();
  auto it = std::find_if(natives.begin(), natives.end(),
                         [&](const auto& n) { return n->key == &model; });
  if (it == natives.end()) return;
  std::unique_ptr<NativeWindow> n = std::move(*it);
  natives.erase(it);
  Destroy(*n);
}

void NativeWindowChanged(Window& model) {
  NativeWindow* n = Find(&model);
  if (!n || !n->window) return;
  if (g_strcmp0(gtk_window_get_title(n->window), model.title().c_str()) != 0)
    gtk_window_set_title(n->window, model.title().c_str());
  // Only a size the model made itself is asked of GTK; one the user made is
  // already the native one, and a change of title leaves the size alone.
  const Size size = model.frame().size;
  if (size.width == n->size.width && size.height == n->size.height) return;
  n->size = size;
  gtk_window_set_default_size(n->window, static_cast<int>(size.width),
                              static_cast<int>(size.height));
}

void PresentNativeFrame(Window& model, const Ref<Image>& frame) {
  NativeWindow* n = Find(&model);
  if (!n || !n->window || !frame || frame->bitsPerPixel() != 32) return;
  // The texture reads the rendered pixels in place; the image lives as long
  // as the texture does. RenderWindow's pixels are premultiplied RGBA.
  auto* keep = new Ref<Image>(frame);
  GBytes* bytes = g_bytes_new_with_free_func(frame->bytes(), frame->bytesPerRow() * frame->height(),
                                             ReleaseImage, keep);
  GdkTexture* texture = gdk_memory_texture_new(
      static_cast<int>(frame->width()), static_cast<int>(frame->height()),
      GDK_MEMORY_R8G8B8A8_PREMULTIPLIED, bytes, frame->bytesPerRow());
  g_bytes_unref(bytes);
  gtk_picture_set_paintable(GTK_PICTURE(n->picture), GDK_PAINTABLE(texture));
  g_object_unref(texture);
}

bool NativeFrameStatistics(const Window& model, host::FrameStatistics* s) {
  NativeWindow* n = Find(&model);
  if (!n) return false;
  s->shown = n->shown;
  s->dropped = n->dropped;
  s->seconds = static_cast<double>(n->lastFrame - n->firstFrame) * 1e-6;
  s->refreshSeconds = n->refreshSeconds;
  s->frameSecondsMean = n->shown ? n->renderSum / static_cast<double>(n->shown) : 0;
  s->frameSecondsMax = n->renderMax;
  return true;
}

GtkWindow* NativeWindowOf(const Window* model) {
  NativeWindow* n = Find(model);
  return n ? n->window : nullptr;
}

void HideAllNativeWindows() {
  for (auto& n : Natives()) {
    StopTicking(*n);
    if (n->window) gtk_widget_set_visible(GTK_WIDGET(n->window), FALSE);
  }
}

void DestroyAllNativeWindows() {
  auto natives = std::move(Natives());
  Natives().clear();
  for (auto& n : natives) Destroy(*n);
}

}  // namespace platform::desktop
