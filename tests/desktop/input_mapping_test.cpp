// The one mapping of GTK's input values to the model's events, fed with the
// values GTK's controllers hand out (signal by signal, as a touchpad and a
// wheel produce them), without a display. A virtual X server cannot make
// touchpad pinch, rotate or kinetic scrolling, so these are their tests.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "input_mapping.h"

using namespace platform;
using namespace platform::desktop;

namespace {

NativeInput In(NativeSignal signal, double dx = 0, double dy = 0,
               NativeScrollUnit unit = NativeScrollUnit::Surface, unsigned modifiers = 0) {
  NativeInput in;
  in.signal = signal;
  in.dx = dx;
  in.dy = dy;
  in.unit = unit;
  in.modifiers = modifiers;
  return in;
}

TEST(InputMapping, ScrollsTakeTheirUnitsPhasesAndSigns) {
  const struct {
    const char* name;
    std::vector<NativeInput> signals;  // the last one is checked
    uint32_t phase, momentum;
    bool precise;
    double deltaX, deltaY;
  } kCases[] = {
      // A wheel turned away from the user: GTK's dy -1, a line up.
      {"wheel up", {In(NativeSignal::Scroll, 0, -1, NativeScrollUnit::Wheel)}, 0, 0, false, 0, 1},
      {"wheel down", {In(NativeSignal::Scroll, 0, 1, NativeScrollUnit::Wheel)}, 0, 0, false, 0, -1},
      {"wheel left", {In(NativeSignal::Scroll, -1, 0, NativeScrollUnit::Wheel)}, 0, 0, false, 1, 0},
      {"wheel right", {In(NativeSignal::Scroll, 1, 0, NativeScrollUnit::Wheel)}, 0, 0, false, -1, 0},
      // A high-resolution wheel's fraction of a step stays a fraction of a line.
      {"wheel eighth", {In(NativeSignal::Scroll, 0, 0.125, NativeScrollUnit::Wheel)}, 0, 0, false,
       0, -0.125},
      // Precise pixels outside a touchpad gesture (a smooth-scrolling mouse).
      {"surface pixels", {In(NativeSignal::Scroll, 2.5, -7.25)}, 0, 0, true, -2.5, 7.25},
      {"touchpad begin", {In(NativeSignal::ScrollBegin)}, kEventPhaseBegan, 0, true, 0, 0},
      {"touchpad move",
       {In(NativeSignal::ScrollBegin), In(NativeSignal::Scroll, -3.0, 11.5)},
       kEventPhaseChanged, 0, true, 3.0, -11.5},
      {"touchpad end",
       {In(NativeSignal::ScrollBegin), In(NativeSignal::Scroll, 0, 4), In(NativeSignal::ScrollEnd)},
       kEventPhaseEnded, 0, true, 0, 0},
      {"momentum first step",
       {In(NativeSignal::ScrollEnd), In(NativeSignal::KineticStep, 0, 9.5)}, 0, kEventPhaseBegan,
       true, 0, -9.5},
      {"momentum later step",
       {In(NativeSignal::KineticStep, 0, 9.5), In(NativeSignal::KineticStep, 0, 4.0)}, 0,
       kEventPhaseChanged, true, 0, -4.0},
      {"momentum rest",
       {In(NativeSignal::KineticStep, 0, 9.5), In(NativeSignal::KineticEnd)}, 0, kEventPhaseEnded,
       true, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GestureMapper mapper;
    std::optional<EventFields> f;
    for (const NativeInput& in : c.signals) f = mapper.map(in);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, EventType::ScrollWheel);
    EXPECT_EQ(f->phase, c.phase);
    EXPECT_EQ(f->momentumPhase, c.momentum);
    EXPECT_EQ(f->hasPreciseScrollingDeltas, c.precise);
    EXPECT_DOUBLE_EQ(f->scrollingDeltaX, c.deltaX);
    EXPECT_DOUBLE_EQ(f->scrollingDeltaY, c.deltaY);
  }
}

TEST(InputMapping, EndsWithoutABeginningMakeNoEvent) {
  GestureMapper mapper;
  EXPECT_FALSE(mapper.map(In(NativeSignal::ScrollEnd)).has_value());
  EXPECT_FALSE(mapper.map(In(NativeSignal::KineticEnd)).has_value());
}

// A pinch as GtkGestureZoom reports it: the scale since the fingers went
// down, one value per change.
TEST(InputMapping, PinchBecomesMagnifyEventsOfEachChangeOfScale) {
  GestureMapper mapper;
  std::vector<EventFields> events;
  NativeInput in = In(NativeSignal::PinchBegin);
  events.push_back(*mapper.map(in));
  for (double scale : {1.04, 1.11, 1.25, 1.2}) {
    in = In(NativeSignal::PinchScale);
    in.scale = scale;
    events.push_back(*mapper.map(in));
  }
  events.push_back(*mapper.map(In(NativeSignal::PinchEnd)));
  const struct {
    uint32_t phase;
    double magnification;
  } kWant[] = {{kEventPhaseBegan, 0},     {kEventPhaseChanged, 0.04},  {kEventPhaseChanged, 0.07},
               {kEventPhaseChanged, 0.14}, {kEventPhaseChanged, -0.05}, {kEventPhaseEnded, 0}};
  ASSERT_EQ(events.size(), std::size(kWant));
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].type, EventType::Magnify);
    EXPECT_EQ(events[i].phase, kWant[i].phase);
    EXPECT_NEAR(events[i].magnification, kWant[i].magnification, 1e-12);
    EXPECT_DOUBLE_EQ(events[i].scrollingDeltaY, 0);
  }
  // A second pinch starts again from a scale of 1.
  mapper.map(In(NativeSignal::PinchBegin));
  in = In(NativeSignal::PinchScale);
  in.scale = 0.9;
  EXPECT_NEAR(mapper.map(in)->magnification, -0.1, 1e-12);
}

// GtkGestureRotate's angle delta: radians since the rotation began,
// clockwise on screen; the model's rotation is degrees per event,
// counter-clockwise positive.
TEST(InputMapping, RotationBecomesDegreesCounterClockwise) {
  GestureMapper mapper;
  EXPECT_EQ(mapper.map(In(NativeSignal::RotateBegin))->phase, kEventPhaseBegan);
  NativeInput in = In(NativeSignal::RotateAngle);
  in.angleDelta = -M_PI / 12;  // 15 degrees counter-clockwise
  auto f = mapper.map(in);
  EXPECT_EQ(f->type, EventType::Rotate);
  EXPECT_EQ(f->phase, kEventPhaseChanged);
  EXPECT_NEAR(f->rotation, 15.0f, 1e-4);
  in.angleDelta = M_PI / 36;  // back to 5 degrees clockwise of the start
  EXPECT_NEAR(mapper.map(in)->rotation, -20.0f, 1e-4);
  EXPECT_EQ(mapper.map(In(NativeSignal::RotateEnd))->phase, kEventPhaseEnded);
}

TEST(InputMapping, ModifiersAndKeys) {
  const struct {
    const char* name;
    unsigned gdk;
    uint64_t flags;
  } kCases[] = {
      {"none", 0, 0},
      {"shift", kGdkShiftMask, kEventModifierFlagShift},
      {"control", kGdkControlMask, kEventModifierFlagControl},
      {"alt is option", kGdkAltMask, kEventModifierFlagOption},
      {"super is command", kGdkSuperMask, kEventModifierFlagCommand},
      {"meta is command", kGdkMetaMask, kEventModifierFlagCommand},
      {"caps lock", kGdkLockMask, kEventModifierFlagCapsLock},
      {"shift and super", kGdkShiftMask | kGdkSuperMask,
       kEventModifierFlagShift | kEventModifierFlagCommand},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModifierFlagsFromGdk(c.gdk), c.flags);
    GestureMapper mapper;
    EXPECT_EQ(mapper.map(In(NativeSignal::Scroll, 0, 1, NativeScrollUnit::Wheel, c.gdk))
                  ->modifierFlags,
              c.flags);
  }
  EXPECT_EQ(KeyCodeFromKeyval(0xff1b), kKeyCodeEscape);
  EXPECT_EQ(KeyCodeFromKeyval('o'), kKeyCodeO);
  EXPECT_EQ(KeyCodeFromKeyval('R'), kKeyCodeR);
  EXPECT_EQ(KeyCodeFromKeyval(0xffbe), kKeyCodeUnknown);  // F1
}

TEST(InputMapping, KineticScrollSlowsToRestInTheFlingsDirection) {
  KineticScroll kinetic(0, 1500);  // GTK's decelerate: 1.5 pixels per ms down
  double total = 0, last = 1e9;
  int steps = 0;
  while (auto in = kinetic.step(1.0 / 60)) {
    EXPECT_EQ(in->signal, NativeSignal::KineticStep);
    EXPECT_GT(in->dy, 0);
    EXPECT_LT(in->dy, last);
    last = in->dy;
    total += in->dy;
    ASSERT_LT(++steps, 1000);
  }
  // v0 * halfLife / ln 2 in all, less what is left below the resting speed.
  const double whole = 1500 * KineticScroll::kHalfLifeSeconds / std::log(2.0);
  EXPECT_NEAR(total, whole, whole * 0.02);
  EXPECT_FALSE(KineticScroll(5, 5).step(1.0 / 60).has_value());
}

}  // namespace
