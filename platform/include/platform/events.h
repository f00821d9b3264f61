// Events: application events with their numbered types, local event
// monitors, and low-level scroll-wheel events.
//
// Models: immutable, reference-counted application events with the
// platform's type numbers, gesture phase and momentum phase bits, modifier
// flag bits, precise and inverted scrolling deltas, magnification, rotation
// in degrees and a time stamp on the system-uptime clock. Local monitors
// with a 64-bit type mask, run by Application::sendEvent on the main thread
// in the order they were added. Low-level scroll-wheel events made in pixels
// or lines with one to three wheels and integer fields, turned into
// application events by the one mapping described at
// Event::CreateWithLowLevelEvent. Key events carry a virtual key code and
// the characters typed, and go to their window's content view (the
// backend's, backend.h; headless hosts make none). Leaves out: global
// monitors, event taps, coalescing, pressure and touches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/base.h"
#include "platform/graphics.h"

namespace platform {

class Window;

// Event types, by the platform's numbers.
enum class EventType : int32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  MouseEntered = 8,
  MouseExited = 9,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  AppKitDefined = 13,
  SystemDefined = 14,
  ApplicationDefined = 15,
  Periodic = 16,
  CursorUpdate = 17,
  Rotate = 18,
  BeginGesture = 19,
  EndGesture = 20,
  ScrollWheel = 22,
  TabletPointer = 23,
  TabletProximity = 24,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
  Gesture = 29,
  Magnify = 30,
  Swipe = 31,
  SmartMagnify = 32,
  QuickLook = 33,
  Pressure = 34,
  DirectTouch = 37,
  ChangeMode = 38,
};

// A set of event types: bit n stands for the type numbered n.
using EventMask = uint64_t;
inline constexpr EventMask kEventMaskAny = ~EventMask{0};
constexpr EventMask EventMaskOf(EventType type) {
  const auto n = static_cast<uint32_t>(type);
  return n < 64 ? EventMask{1} << n : 0;
}

// Gesture phases (phase and momentumPhase), as bits.
enum : uint32_t {
  kEventPhaseNone = 0,
  kEventPhaseBegan = 1,
  kEventPhaseStationary = 2,
  kEventPhaseChanged = 4,
  kEventPhaseEnded = 8,
  kEventPhaseCancelled = 16,
  kEventPhaseMayBegin = 32,
};

// Modifier flags, at their bits.
enum : uint64_t {
  kEventModifierFlagCapsLock = 1u << 16,
  kEventModifierFlagShift = 1u << 17,
  kEventModifierFlagControl = 1u << 18,
  kEventModifierFlagOption = 1u << 19,
  kEventModifierFlagCommand = 1u << 20,
  kEventModifierFlagNumericPad = 1u << 21,
  kEventModifierFlagHelp = 1u << 22,
  kEventModifierFlagFunction = 1u << 23,
  kEventModifierFlagDeviceIndependentFlagsMask = 0xffff0000u,
};

// What an application event is made of.
struct EventFields {
  EventType type = EventType::ApplicationDefined;
  double timestamp = 0;      // system uptime, seconds (clock.h: SystemUptime)
  Window* window = nullptr;  // none: the event goes to the key window
  Point locationInWindow;    // origin bottom left; used when window is set
  uint64_t modifierFlags = 0;
  uint32_t phase = kEventPhaseNone;
  uint32_t momentumPhase = kEventPhaseNone;
  bool hasPreciseScrollingDeltas = false;
  bool isDirectionInvertedFromDevice = false;
  double scrollingDeltaX = 0;  // points when precise, else lines
  double scrollingDeltaY = 0;
  double magnification = 0;  // change of scale
  float rotation = 0;        // degrees, counter-clockwise positive
  uint16_t keyCode = 0;      // key events: the virtual key code (kKeyCode...)
  std::string characters;    // key events: the text typed, UTF-8
};

// Virtual key codes of the keys the host's users press, by the platform's
// numbers.
enum : uint16_t {
  kKeyCodeA = 0,
  kKeyCodeR = 15,
  kKeyCodeT = 17,
  kKeyCodeO = 31,
  kKeyCodeReturn = 36,
  kKeyCodeTab = 48,
  kKeyCodeSpace = 49,
  kKeyCodeEscape = 53,
  kKeyCodeUnknown = 0xffff,
};

class Event;
class EventMonitor;
class LowLevelEvent;

// A handler of a local monitor: returns the event that the application is
// to go on dispatching (the one it was given, another one, or null to
// consume it).
using EventMonitorHandler = std::function<Ref<Event>(const Ref<Event>& event)>;

class PLATFORM_API Event : public std::enable_shared_from_this<Event> {
 public:
  static Ref<Event> Create(const EventFields& fields);

  // An application event made from a low-level scroll-wheel event; it keeps
  // its own copy, so later changes to the low-level event do not reach it.
  // The mapping:
  //   type           ScrollWheel
  //   timestamp      the low-level time stamp, nanoseconds, as seconds
  //   modifierFlags  the low-level flags
  //   phase          field 99 (scroll phase) bit by bit: 1 Began, 2 Changed,
  //                  4 Ended, 8 Cancelled, 128 MayBegin; other bits none
  //   momentumPhase  field 123 (momentum phase): 1 Began, 2 Changed,
  //                  3 Ended; other values none
  //   hasPreciseScrollingDeltas  field 88 (continuous) is not 0
  //   scrollingDeltaY, X  precise: fields 96, 97 (points); otherwise
  //                  fields 11, 12 (lines)
  //   isDirectionInvertedFromDevice  false (software has no device)
  //   window         none; magnification and rotation 0
  // Null when the low-level event is not a scroll-wheel event.
  static Ref<Event> CreateWithLowLevelEvent(const LowLevelEvent& event);

  EventType type() const { return fields_.type; }
  double timestamp() const { return fields_.timestamp; }
  // The window the event belongs to, or null (none, or closed since).
  Ref<Window> window() const { return window_.lock(); }
  Point locationInWindow() const { return fields_.locationInWindow; }
  uint64_t modifierFlags() const { return fields_.modifierFlags; }
  uint32_t phase() const { return fields_.phase; }
  uint32_t momentumPhase() const { return fields_.momentumPhase; }
  bool hasPreciseScrollingDeltas() const { return fields_.hasPreciseScrollingDeltas; }
  bool isDirectionInvertedFromDevice() const { return fields_.isDirectionInvertedFromDevice; }
  double scrollingDeltaX() const { return fields_.scrollingDeltaX; }
  double scrollingDeltaY() const { return fields_.scrollingDeltaY; }
  double magnification() const { return fields_.magnification; }
  float rotation() const { return fields_.rotation; }
  uint16_t keyCode() const { return fields_.keyCode; }
  const std::string& characters() const { return fields_.characters; }
  // Whether the event was made for a window (which may have closed since).
  bool hadWindow() const { return hadWindow_; }

  // ---- Local monitors ----
  // Adds a monitor that Application::sendEvent runs for events whose type is
  // in mask, after the monitors added before it. Returns its handle, or null
  // when no monitor can be added (the host refuses them, or no handler). A
  // monitor added while an event is being dispatched sees the events after
  // it. May be called on any thread.
  static Ref<EventMonitor> AddLocalMonitor(EventMask mask, EventMonitorHandler handler);
  // Removes a monitor; its handler is never called again and is destroyed
  // here, or, when it is running on this thread, as soon as it returns. Off
  // the main thread this waits for a call of the handler in progress there.
  // Removing a null or removed handle does nothing.
  static void RemoveMonitor(const Ref<EventMonitor>& monitor);

  explicit Event(const EventFields& fields);

 private:
  EventFields fields_;
  std::weak_ptr<Window> window_;
  bool hadWindow_ = false;
};

// ---- Low-level scroll-wheel events ----------------------------------------

enum class ScrollEventUnit : int32_t { Pixel = 0, Line = 1 };

// Integer fields of a low-level event, by the platform's numbers.
enum : int {
  kScrollWheelEventDeltaAxis1 = 11,  // lines, vertical
  kScrollWheelEventDeltaAxis2 = 12,  // lines, horizontal
  kScrollWheelEventDeltaAxis3 = 13,
  kScrollWheelEventIsContinuous = 88,     // 1: pixel deltas (precise)
  kScrollWheelEventPointDeltaAxis1 = 96,  // points, vertical
  kScrollWheelEventPointDeltaAxis2 = 97,  // points, horizontal
  kScrollWheelEventPointDeltaAxis3 = 98,
  kScrollWheelEventScrollPhase = 99,
  kScrollWheelEventScrollCount = 100,
  kScrollWheelEventMomentumPhase = 123,
};

// Codes of the scroll phase field (99) and the momentum phase field (123).
enum : int64_t {
  kScrollPhaseBegan = 1,
  kScrollPhaseChanged = 2,
  kScrollPhaseEnded = 4,
  kScrollPhaseCancelled = 8,
  kScrollPhaseMayBegin = 128,
};
enum : int64_t {
  kMomentumPhaseNone = 0,
  kMomentumPhaseBegin = 1,
  kMomentumPhaseContinue = 2,
  kMomentumPhaseEnd = 3,
};

// A low-level event with no source: mutable until it is turned into an
// application event.
class PLATFORM_API LowLevelEvent {
 public:
  // Points per line when one unit is given in the other.
  static constexpr int32_t kPointsPerLine = 10;

  // A scroll-wheel event time-stamped now. wheelCount (1 to 3) wheels:
  // wheel1 vertical, wheel2 horizontal, wheel3 depth, in units. In pixels
  // the event is continuous, its point deltas are the wheel values and its
  // line deltas those divided by kPointsPerLine (toward zero); in lines it
  // is not continuous, its line deltas are the wheel values and its point
  // deltas those times kPointsPerLine. Null for another wheel count or unit.
  static Ref<LowLevelEvent> CreateScrollWheel(ScrollEventUnit units, int32_t wheelCount,
                                              int32_t wheel1, int32_t wheel2 = 0,
                                              int32_t wheel3 = 0);

  EventType type() const { return type_; }
  // 0 for a field never set.
  int64_t integerValueField(int field) const;
  void setIntegerValueField(int field, int64_t value);
  uint64_t flags() const { return flags_; }
  void setFlags(uint64_t flags) { flags_ = flags; }
  // Nanoseconds of system uptime.
  uint64_t timestamp() const { return timestamp_; }
  void setTimestamp(uint64_t nanoseconds) { timestamp_ = nanoseconds; }

  explicit LowLevelEvent(EventType type);

 private:
  EventType type_;
  uint64_t flags_ = 0;
  uint64_t timestamp_ = 0;
  std::map<int, int64_t> fields_;
};

}  // namespace platform
