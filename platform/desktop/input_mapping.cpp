// The mapping of GTK's input to the model's events (input_mapping.h).

#include "input_mapping.h"

#include <cmath>
#include <numbers>

namespace platform::desktop {
namespace {

// GDK keyvals of the keys that have a virtual key code here.
constexpr struct {
  unsigned keyval;
  uint16_t keyCode;
} kKeys[] = {
    {0x061, kKeyCodeA}, {0x041, kKeyCodeA},      // a, A
    {0x072, kKeyCodeR}, {0x052, kKeyCodeR},      // r, R
    {0x074, kKeyCodeT}, {0x054, kKeyCodeT},      // t, T
    {0x06f, kKeyCodeO}, {0x04f, kKeyCodeO},      // o, O
    {0xff0d, kKeyCodeReturn}, {0xff8d, kKeyCodeReturn},  // Return, KP_Enter
    {0xff09, kKeyCodeTab},    {0x020, kKeyCodeSpace},
    {0xff1b, kKeyCodeEscape},
};

EventFields Scroll(uint32_t phase, uint32_t momentumPhase, bool precise, double dx, double dy) {
  EventFields f;
  f.type = EventType::ScrollWheel;
  f.phase = phase;
  f.momentumPhase = momentumPhase;
  f.hasPreciseScrollingDeltas = precise;
  // GTK's positive dy scrolls down (the wheel turned toward the user); the
  // platform's positive deltaY scrolls up, and likewise for x.
  f.scrollingDeltaX = dx == 0 ? 0 : -dx;
  f.scrollingDeltaY = dy == 0 ? 0 : -dy;
  return f;
}

EventFields Gesture(EventType type, uint32_t phase) {
  EventFields f;
  f.type = type;
  f.phase = phase;
  return f;
}

}  // namespace

uint64_t ModifierFlagsFromGdk(unsigned m) {
  uint64_t flags = 0;
  if (m & kGdkLockMask) flags |= kEventModifierFlagCapsLock;
  if (m & kGdkShiftMask) flags |= kEventModifierFlagShift;
  if (m & kGdkControlMask) flags |= kEventModifierFlagControl;
  if (m & kGdkAltMask) flags |= kEventModifierFlagOption;
  if (m & (kGdkSuperMask | kGdkMetaMask)) flags |= kEventModifierFlagCommand;
  return flags;
}

uint16_t KeyCodeFromKeyval(unsigned keyval) {
  for (const auto& k : kKeys) {
    if (k.keyval == keyval) return k.keyCode;
  }
  return kKeyCodeUnknown;
}

// The table, one signal a row:
//
//   signal        event        phase    momentum  precise  deltas / value
//   ScrollBegin   ScrollWheel  began    none      yes      0
//   Scroll        ScrollWheel  changed  none      yes      -dx, -dy pixels   (inside a touchpad scroll)
//   Scroll        ScrollWheel  none     none      unit     -dx, -dy          (wheel: lines; surface: pixels)
//   ScrollEnd     ScrollWheel  ended    none      yes      0
//   KineticStep   ScrollWheel  none     began, then changed  yes  -dx, -dy pixels
//   KineticEnd    ScrollWheel  none     ended     yes      0
//   PinchBegin    Magnify      began                       0
//   PinchScale    Magnify      changed                     scale - the scale before
//   PinchEnd      Magnify      ended                       0
//   RotateBegin   Rotate       began                       0
//   RotateAngle   Rotate       changed                     -(angle - the angle before) in degrees
//   RotateEnd     Rotate       ended                       0
//
// Every event carries the modifier flags of the signal's state.
std::optional<EventFields> GestureMapper::map(const NativeInput& in) {
  std::optional<EventFields> out;
  switch (in.signal) {
    case NativeSignal::ScrollBegin:
      touchpadScrolling_ = true;
      kineticStarted_ = false;
      out = Scroll(kEventPhaseBegan, kEventPhaseNone, true, 0, 0);
      break;
    case NativeSignal::Scroll:
      if (touchpadScrolling_) {
        out = Scroll(kEventPhaseChanged, kEventPhaseNone, true, in.dx, in.dy);
      } else {
        out = Scroll(kEventPhaseNone, kEventPhaseNone, in.unit == NativeScrollUnit::Surface, in.dx,
                     in.dy);
      }
      break;
    case NativeSignal::ScrollEnd:
      if (!touchpadScrolling_) return std::nullopt;
      touchpadScrolling_ = false;
      out = Scroll(kEventPhaseEnded, kEventPhaseNone, true, 0, 0);
      break;
    case NativeSignal::KineticStep:
      out = Scroll(kEventPhaseNone, kineticStarted_ ? kEventPhaseChanged : kEventPhaseBegan, true,
                   in.dx, in.dy);
      kineticStarted_ = true;
      break;
    case NativeSignal::KineticEnd:
      if (!kineticStarted_) return std::nullopt;
      kineticStarted_ = false;
      out = Scroll(kEventPhaseNone, kEventPhaseEnded, true, 0, 0);
      break;
    case NativeSignal::PinchBegin:
      lastScale_ = 1;
      out = Gesture(EventType::Magnify, kEventPhaseBegan);
      break;
    case NativeSignal::PinchScale:
      out = Gesture(EventType::Magnify, kEventPhaseChanged);
      out->magnification = in.scale - lastScale_;
      lastScale_ = in.scale;
      break;
    case NativeSignal::PinchEnd:
      lastScale_ = 1;
      out = Gesture(EventType::Magnify, kEventPhaseEnded);
      break;
    case NativeSignal::RotateBegin:
      lastAngle_ = 0;
      out = Gesture(EventType::Rotate, kEventPhaseBegan);
      break;
    case NativeSignal::RotateAngle:
      out = Gesture(EventType::Rotate, kEventPhaseChanged);
      out->rotation = static_cast<float>(-(in.angleDelta - lastAngle_) * 180.0 / std::numbers::pi);
      lastAngle_ = in.angleDelta;
      break;
    case NativeSignal::RotateEnd:
      lastAngle_ = 0;
      out = Gesture(EventType::Rotate, kEventPhaseEnded);
      break;
  }
  out->modifierFlags = ModifierFlagsFromGdk(in.modifiers);
  return out;
}

KineticScroll::KineticScroll(double velocityX, double velocityY) : vx_(velocityX), vy_(velocityY) {}

std::optional<NativeInput> KineticScroll::step(double seconds) {
  if (std::hypot(vx_, vy_) < kRestSpeed || !(seconds > 0)) return std::nullopt;
  // Distance under v(t) = v0 * 2^(-t / halfLife) over the step.
  const double k = std::log(2.0) / kHalfLifeSeconds;
  const double decay = std::exp(-k * seconds);
  NativeInput in;
  in.signal = NativeSignal::KineticStep;
  in.unit = NativeScrollUnit::Surface;
  in.dx = vx_ * (1 - decay) / k;
  in.dy = vy_ * (1 - decay) / k;
  vx_ *= decay;
  vy_ *= decay;
  return in;
}

}  // namespace platform::desktop
