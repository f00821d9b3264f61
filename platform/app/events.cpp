// Events: application events, local monitors with the application's
// sendEvent, and low-level scroll-wheel events with their conversion.
//
// Models: the monitor list lives for the process (it is never destroyed, so
// a library that removes its monitor while it is unloaded, even at exit,
// finds it); sendEvent works on a snapshot of the list, so monitors may be
// added or removed from any thread and from inside a handler. Leaves out:
// the responder chain beyond the view that is hit, key-window event
// routing of key events, coalescing.

#include "platform/events.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/app.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/host.h"

namespace platform {

class EventMonitor {
 public:
  EventMonitor(EventMask m, EventMonitorHandler h) : mask(m), handler(std::move(h)) {}

  const EventMask mask;
  // Emptied once the monitor is removed and no call of it is in progress,
  // by one party only: the remover, or, when the main thread removed it from
  // inside its own call, the end of that call.
  EventMonitorHandler handler;
  std::atomic<bool> removed{false};
  // Calls in progress (all on the main thread; more than one when a handler
  // sends an event itself).
  std::atomic<int> running{0};
  // Removed on the main thread while one of its calls was in progress there.
  // Main thread only.
  bool destroyAfterCall = false;
};

namespace {

using MonitorVector = std::vector<Ref<EventMonitor>>;

struct MonitorList {
  std::mutex mutex;
  // Replaced, never changed in place, so a dispatch keeps the one it took.
  std::shared_ptr<const MonitorVector> current = std::make_shared<const MonitorVector>();
  bool refused = false;  // the host refuses new monitors
};

MonitorList& Monitors() {
  static MonitorList* list = new MonitorList;  // outlives every library and static
  return *list;
}

std::shared_ptr<const MonitorVector> Snapshot() {
  MonitorList& list = Monitors();
  std::lock_guard lock(list.mutex);
  return list.current;
}

// Lets a removed monitor's handler go, outside every lock: its destructor
// may be anything (a library's code, a monitor added or removed).
void DestroyHandler(EventMonitor& monitor) {
  EventMonitorHandler handler;
  handler.swap(monitor.handler);
}

// Ends one call of a monitor. The last call of a removed monitor wakes a
// remover waiting on another thread, which then lets the handler go itself,
// so that the handler is gone when RemoveMonitor returns there; a removal
// made inside the call, on this thread, leaves that to this.
void EndCall(EventMonitor& monitor) {
  if (monitor.running.fetch_sub(1) != 1) return;
  if (!monitor.removed.load()) return;
  if (monitor.destroyAfterCall) {
    monitor.destroyAfterCall = false;
    DestroyHandler(monitor);
  }
  monitor.running.notify_all();
}

struct CallScope {
  EventMonitor& monitor;
  ~CallScope() { EndCall(monitor); }
};

Ref<Event> RunLocalMonitors(Ref<Event> event) {
  const std::shared_ptr<const MonitorVector> monitors = Snapshot();
  for (const Ref<EventMonitor>& monitor : *monitors) {
    if (!(monitor->mask & EventMaskOf(event->type()))) continue;
    // running before removed, both sequentially consistent: either this
    // call sees the removal, or the remover sees this call and waits.
    monitor->running.fetch_add(1);
    CallScope scope{*monitor};
    if (monitor->removed.load()) continue;
    event = monitor->handler(event);
    if (!event) return nullptr;
  }
  return event;
}

// The view an event goes to: under its location in its window, or the key
// window's content view for an event that has no window.
Ref<View> TargetView(const Event& event) {
  View* target = nullptr;
  const bool keyEvent = event.type() == EventType::KeyDown || event.type() == EventType::KeyUp;
  if (keyEvent && event.hadWindow()) {
    Ref<Window> window = event.window();
    if (!window || !window->contentView()) return nullptr;
    target = window->contentView().get();  // keys go to the window, not under the pointer
  } else if (event.hadWindow()) {
    Ref<Window> window = event.window();
    if (!window || !window->contentView()) return nullptr;
    target = window->contentView()->hitTest(event.locationInWindow());
  } else if (Application* app = Application::Shared()) {
    Window* key = app->keyWindow();
    if (key) target = key->contentView().get();
  }
  return target ? target->weak_from_this().lock() : nullptr;
}

void Deliver(View& view, const Event& event) {
  switch (event.type()) {
    case EventType::LeftMouseDown:
      view.mouseDown(event);
      break;
    case EventType::LeftMouseUp:
      view.mouseUp(event);
      break;
    case EventType::ScrollWheel:
      view.scrollWheel(event);
      break;
    case EventType::Magnify:
      view.magnifyWithEvent(event);
      break;
    case EventType::Rotate:
      view.rotateWithEvent(event);
      break;
    case EventType::Swipe:
      view.swipeWithEvent(event);
      break;
    case EventType::SmartMagnify:
      view.smartMagnifyWithEvent(event);
      break;
    case EventType::KeyDown:
      view.keyDown(event);
      break;
    case EventType::KeyUp:
      view.keyUp(event);
      break;
    default:
      break;
  }
}

}  // namespace

// ---- Events -----------------------------------------------------------------

Event::Event(const EventFields& fields) : fields_(fields) {
  if (fields.window) window_ = fields.window->weak_from_this();
  hadWindow_ = fields.window != nullptr;
  fields_.window = nullptr;  // kept weakly, in window_
}

Ref<Event> Event::Create(const EventFields& fields) {
  return std::make_shared<Event>(fields);
}

Ref<Event> Event::CreateWithLowLevelEvent(const LowLevelEvent& low) {
  if (low.type() != EventType::ScrollWheel) return nullptr;
  EventFields f;
  f.type = EventType::ScrollWheel;
  f.timestamp = static_cast<double>(low.timestamp()) * 1e-9;
  f.modifierFlags = low.flags();

  const int64_t scrollPhase = low.integerValueField(kScrollWheelEventScrollPhase);
  const struct {
    int64_t code;
    uint32_t phase;
  } kScrollPhases[] = {{kScrollPhaseBegan, kEventPhaseBegan},
                       {kScrollPhaseChanged, kEventPhaseChanged},
                       {kScrollPhaseEnded, kEventPhaseEnded},
                       {kScrollPhaseCancelled, kEventPhaseCancelled},
                       {kScrollPhaseMayBegin, kEventPhaseMayBegin}};
  for (const auto& p : kScrollPhases) {
    if (scrollPhase & p.code) f.phase |= p.phase;
  }
  switch (low.integerValueField(kScrollWheelEventMomentumPhase)) {
    case kMomentumPhaseBegin:
      f.momentumPhase = kEventPhaseBegan;
      break;
    case kMomentumPhaseContinue:
      f.momentumPhase = kEventPhaseChanged;
      break;
    case kMomentumPhaseEnd:
      f.momentumPhase = kEventPhaseEnded;
      break;
    default:
      f.momentumPhase = kEventPhaseNone;
      break;
  }

  f.hasPreciseScrollingDeltas = low.integerValueField(kScrollWheelEventIsContinuous) != 0;
  if (f.hasPreciseScrollingDeltas) {
    f.scrollingDeltaY =
        static_cast<double>(low.integerValueField(kScrollWheelEventPointDeltaAxis1));
    f.scrollingDeltaX =
        static_cast<double>(low.integerValueField(kScrollWheelEventPointDeltaAxis2));
  } else {
    f.scrollingDeltaY = static_cast<double>(low.integerValueField(kScrollWheelEventDeltaAxis1));
    f.scrollingDeltaX = static_cast<double>(low.integerValueField(kScrollWheelEventDeltaAxis2));
  }
  return Create(f);
}

// ---- Local monitors ---------------------------------------------------------

Ref<EventMonitor> Event::AddLocalMonitor(EventMask mask, EventMonitorHandler handler) {
  if (!handler) return nullptr;
  MonitorList& list = Monitors();
  std::lock_guard lock(list.mutex);
  if (list.refused) return nullptr;
  auto monitor = std::make_shared<EventMonitor>(mask, std::move(handler));
  auto next = std::make_shared<MonitorVector>(*list.current);
  next->push_back(monitor);
  list.current = std::move(next);
  return monitor;
}

void Event::RemoveMonitor(const Ref<EventMonitor>& monitor) {
  if (!monitor) return;
  MonitorList& list = Monitors();
  {
    std::lock_guard lock(list.mutex);
    if (monitor->removed.exchange(true)) return;
    auto next = std::make_shared<MonitorVector>();
    for (const Ref<EventMonitor>& m : *list.current) {
      if (m != monitor) next->push_back(m);
    }
    list.current = std::move(next);
  }
  if (!dispatch::IsMainThread()) {
    for (int n = monitor->running.load(); n != 0; n = monitor->running.load()) {
      monitor->running.wait(n);
    }
    DestroyHandler(*monitor);
    return;
  }
  // Still running here means running on this, the main, thread, inside the
  // handler's own call: EndCall lets it go when that call returns.
  if (monitor->running.load() == 0) {
    DestroyHandler(*monitor);
  } else {
    monitor->destroyAfterCall = true;
  }
}

namespace host {

void SetEventMonitorsRefused(bool refused) {
  MonitorList& list = Monitors();
  std::lock_guard lock(list.mutex);
  list.refused = refused;
}

size_t EventMonitorCount() {
  return Snapshot()->size();
}

}  // namespace host

// ---- The application's dispatch ---------------------------------------------

Ref<View> Application::sendEvent(const Ref<Event>& event) {
  if (!event || !dispatch::IsMainThread()) return nullptr;
  Ref<Event> passed = RunLocalMonitors(event);
  if (!passed) return nullptr;
  Ref<View> target = TargetView(*passed);
  if (!target) return nullptr;
  Deliver(*target, *passed);
  return target;  // kept for the caller, also when the view left its window
}

// ---- Low-level events -------------------------------------------------------

LowLevelEvent::LowLevelEvent(EventType type) : type_(type) {}

Ref<LowLevelEvent> LowLevelEvent::CreateScrollWheel(ScrollEventUnit units, int32_t wheelCount,
                                                    int32_t wheel1, int32_t wheel2,
                                                    int32_t wheel3) {
  if (wheelCount < 1 || wheelCount > 3) return nullptr;
  if (units != ScrollEventUnit::Pixel && units != ScrollEventUnit::Line) return nullptr;
  auto event = std::make_shared<LowLevelEvent>(EventType::ScrollWheel);
  event->setTimestamp(static_cast<uint64_t>(SystemUptime() * 1e9));
  const int32_t wheels[3] = {wheel1, wheelCount >= 2 ? wheel2 : 0, wheelCount >= 3 ? wheel3 : 0};
  const bool pixels = units == ScrollEventUnit::Pixel;
  event->setIntegerValueField(kScrollWheelEventIsContinuous, pixels ? 1 : 0);
  for (int axis = 0; axis < 3; ++axis) {
    const int64_t value = wheels[axis];
    event->setIntegerValueField(kScrollWheelEventDeltaAxis1 + axis,
                                pixels ? value / LowLevelEvent::kPointsPerLine : value);
    event->setIntegerValueField(kScrollWheelEventPointDeltaAxis1 + axis,
                                pixels ? value : value * LowLevelEvent::kPointsPerLine);
  }
  return event;
}

int64_t LowLevelEvent::integerValueField(int field) const {
  auto it = fields_.find(field);
  return it == fields_.end() ? 0 : it->second;
}

void LowLevelEvent::setIntegerValueField(int field, int64_t value) {
  fields_[field] = value;
}

}  // namespace platform
