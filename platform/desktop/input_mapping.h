// What GTK reports of a person's input, turned into the model's events
// (events.h): the one place where GTK's scroll, pinch, rotate, modifier and
// key values meet the platform's.
//
// GTK's values come in here as GTK gives them, but without GTK's types, so
// that the mapping can be tested from recorded values with no display. The
// desktop backend fills NativeInput from its controllers' signals and sends
// what comes out through Application::sendEvent.
//
// Implemented: wheel steps as lines, touchpad and other precise deltas as
// pixels (points), the touchpad's scroll-begin, scroll and scroll-end as the
// phases began, changed and ended, kinetic continuation (decelerate, then
// the steps of KineticScroll) as the momentum phases began, changed and
// ended; touchpad pinch (GtkGestureZoom's scale since the pinch began) as
// magnify events carrying each change of scale, touchpad rotation
// (GtkGestureRotate's angle since it began, radians, clockwise on screen)
// as rotate events in degrees, counter-clockwise positive; GDK's modifier
// bits; a few keys by keyval. Missing: the direction-inverted flag (GTK does
// not say whether natural scrolling is on), stationary phases.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/events.h"

namespace platform::desktop {

// GdkScrollUnit.
enum class NativeScrollUnit { Wheel = 0, Surface = 1 };

// One signal of GTK's controllers, or one step of the kinetic scroll.
enum class NativeSignal {
  ScrollBegin,  // GtkEventControllerScroll::scroll-begin (a touchpad's fingers down)
  Scroll,       // ::scroll, with dx, dy in unit
  ScrollEnd,    // ::scroll-end (the fingers lifted)
  KineticStep,  // a step of the kinetic scroll started by ::decelerate, dx, dy in pixels
  KineticEnd,   // the kinetic scroll came to rest
  PinchBegin,   // GtkGestureZoom::begin
  PinchScale,   // ::scale-changed, scale since the pinch began
  PinchEnd,     // ::end
  RotateBegin,  // GtkGestureRotate::begin
  RotateAngle,  // ::angle-changed, angleDelta (radians since it began)
  RotateEnd,    // ::end
};

struct NativeInput {
  NativeSignal signal = NativeSignal::Scroll;
  NativeScrollUnit unit = NativeScrollUnit::Wheel;
  double dx = 0, dy = 0;   // GTK's deltas: y grows downward, positive dy scrolls down
  double scale = 1;        // PinchScale
  double angleDelta = 0;   // RotateAngle
  unsigned modifiers = 0;  // GdkModifierType bits
};

// GdkModifierType's bits, as GTK 4 numbers them.
inline constexpr unsigned kGdkShiftMask = 1u << 0;
inline constexpr unsigned kGdkLockMask = 1u << 1;
inline constexpr unsigned kGdkControlMask = 1u << 2;
inline constexpr unsigned kGdkAltMask = 1u << 3;
inline constexpr unsigned kGdkSuperMask = 1u << 26;
inline constexpr unsigned kGdkHyperMask = 1u << 27;
inline constexpr unsigned kGdkMetaMask = 1u << 28;

// The platform's modifier flags for GDK's: Shift, Control, Alt as Option,
// Super or Meta as Command, Lock as Caps Lock.
uint64_t ModifierFlagsFromGdk(unsigned gdkModifiers);

// The virtual key code of a GDK keyval, kKeyCodeUnknown for keys without one.
uint16_t KeyCodeFromKeyval(unsigned keyval);

// The gesture state of one window: whether a touchpad scroll is under way,
// where the kinetic scroll is, the pinch's last scale and the rotation's
// last angle. Main thread only.
class GestureMapper {
 public:
  // The model's event for one native signal (type, phases, deltas,
  // magnification, rotation, modifier flags; the caller adds the window,
  // location and time stamp), or none when the signal makes no event.
  std::optional<EventFields> map(const NativeInput& input);

  bool touchpadScrolling() const { return touchpadScrolling_; }

 private:
  bool touchpadScrolling_ = false;
  bool kineticStarted_ = false;
  double lastScale_ = 1;
  double lastAngle_ = 0;
};

// The kinetic continuation of a touchpad scroll after the fingers lift:
// starts at the velocity GTK's ::decelerate reports (pixels per second, in
// GTK's directions) and slows down exponentially until it rests.
class KineticScroll {
 public:
  KineticScroll(double velocityX, double velocityY);
  // The distance covered in the next seconds (pixels), or none once at rest.
  std::optional<NativeInput> step(double seconds);

  // Velocity halves in this time.
  static constexpr double kHalfLifeSeconds = 0.12;
  // Below this speed (pixels per second) it rests.
  static constexpr double kRestSpeed = 20;

 private:
  double vx_, vy_;
};

}  // namespace platform::desktop
