// The host side of gestures: what a person at a trackpad or a wheel makes,
// sent through the application's sendEvent, one event or a whole gesture at
// a time, and events posted from any thread for the main loop to deliver.
// Leaves out: pointer positions (gestures go to the key window's content
// view), acceleration and the timing of real gestures (every event is
// time-stamped when it is made).

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/host.h"

namespace platform::host {
namespace {

Ref<Event> Send(const EventFields& fields) {
  Application* app = Application::Shared();
  if (!app || !dispatch::IsMainThread()) return nullptr;
  Ref<Event> event = Event::Create(fields);
  app->sendEvent(event);
  return event;
}

EventFields Now(EventType type, uint64_t modifierFlags) {
  EventFields f;
  f.type = type;
  f.timestamp = SystemUptime();
  f.modifierFlags = modifierFlags;
  return f;
}

// may begin, began, changed (one per value), ended; value sets the
// gesture's amount on the changed events.
template <class T, class SetValue>
std::vector<Ref<Event>> SendPhases(EventType type, const std::vector<T>& values,
                                   uint64_t modifierFlags, SetValue setValue) {
  std::vector<Ref<Event>> sent;
  auto one = [&](uint32_t phase, const T* value) {
    EventFields f = Now(type, modifierFlags);
    f.phase = phase;
    if (value) setValue(f, *value);
    if (Ref<Event> e = Send(f)) sent.push_back(std::move(e));
  };
  one(kEventPhaseMayBegin, nullptr);
  one(kEventPhaseBegan, nullptr);
  for (const T& v : values) one(kEventPhaseChanged, &v);
  one(kEventPhaseEnded, nullptr);
  return sent;
}

}  // namespace

Ref<Event> SendScroll(const ScrollGesture& scroll) {
  EventFields f = Now(EventType::ScrollWheel, scroll.modifierFlags);
  f.scrollingDeltaX = scroll.deltaX;
  f.scrollingDeltaY = scroll.deltaY;
  f.phase = scroll.phase;
  f.momentumPhase = scroll.momentumPhase;
  f.hasPreciseScrollingDeltas = scroll.precise;
  f.isDirectionInvertedFromDevice = scroll.inverted;
  return Send(f);
}

Ref<Event> SendMagnify(double magnification, uint32_t phase, uint64_t modifierFlags) {
  EventFields f = Now(EventType::Magnify, modifierFlags);
  f.magnification = magnification;
  f.phase = phase;
  return Send(f);
}

Ref<Event> SendRotate(float degrees, uint32_t phase, uint64_t modifierFlags) {
  EventFields f = Now(EventType::Rotate, modifierFlags);
  f.rotation = degrees;
  f.phase = phase;
  return Send(f);
}

Ref<Event> SendGestureEvent(EventType type, uint64_t modifierFlags) {
  return Send(Now(type, modifierFlags));
}

std::vector<Ref<Event>> SendPinch(const std::vector<double>& magnifications,
                                  uint64_t modifierFlags) {
  return SendPhases(EventType::Magnify, magnifications, modifierFlags,
                    [](EventFields& f, double m) { f.magnification = m; });
}

std::vector<Ref<Event>> SendRotation(const std::vector<float>& rotations, uint64_t modifierFlags) {
  return SendPhases(EventType::Rotate, rotations, modifierFlags,
                    [](EventFields& f, float r) { f.rotation = r; });
}

std::vector<Ref<Event>> SendScrollWithMomentum(const std::vector<ScrollDelta>& fingerDeltas,
                                               const std::vector<ScrollDelta>& momentumDeltas,
                                               bool inverted, uint64_t modifierFlags) {
  std::vector<Ref<Event>> sent;
  auto one = [&](uint32_t phase, uint32_t momentumPhase, ScrollDelta d) {
    ScrollGesture g;
    g.deltaX = d.x;
    g.deltaY = d.y;
    g.phase = phase;
    g.momentumPhase = momentumPhase;
    g.inverted = inverted;
    g.modifierFlags = modifierFlags;
    if (Ref<Event> e = SendScroll(g)) sent.push_back(std::move(e));
  };
  if (!fingerDeltas.empty()) {
    for (size_t i = 0; i < fingerDeltas.size(); ++i) {
      one(i == 0 ? kEventPhaseBegan : kEventPhaseChanged, kEventPhaseNone, fingerDeltas[i]);
    }
    one(kEventPhaseEnded, kEventPhaseNone, {});
  }
  if (!momentumDeltas.empty()) {
    for (size_t i = 0; i < momentumDeltas.size(); ++i) {
      one(kEventPhaseNone, i == 0 ? kEventPhaseBegan : kEventPhaseChanged, momentumDeltas[i]);
    }
    one(kEventPhaseNone, kEventPhaseEnded, {});
  }
  return sent;
}

void PostEvent(Ref<Event> event) {
  if (!event) return;
  dispatch::MainQueue().async([event = std::move(event)] {
    if (Application* app = Application::Shared()) app->sendEvent(event);
  });
}

}  // namespace platform::host
