// The demo's gesture poll: what each kind of record read from GesturePad
// moves, as a window's real touchpad and wheel will send them. The events go
// through the application's dispatch, where GesturePad's monitor sees them.
#include <gtest/gtest.h>

#include <functional>

#include "gestures.h"
#include "libraries.h"
#include "platform/events.h"
#include "platform/host.h"

namespace {

using namespace platform;

TEST(DemoGestures, EachRecordMovesWhatItShould) {
  host::CreateApplication();
  demo::Libraries libs(HM_PLUGIN_DIR);
  ASSERT_TRUE(libs.trackpad.complete);
  demo::GesturePoll poll(libs.trackpad);
  ASSERT_TRUE(poll.start());

  auto scroll = [](double dx, double dy, bool precise, uint64_t modifiers) {
    host::ScrollGesture s;
    s.deltaX = dx, s.deltaY = dy, s.precise = precise, s.modifierFlags = modifiers;
    s.phase = precise ? kEventPhaseChanged : kEventPhaseNone;
    host::SendScroll(s);
  };
  const struct {
    const char* name;
    std::function<void()> send;
    double zoom, scrollX, scrollY;
  } kCases[] = {
      {"a trackpad scroll moves the camera by its points",
       [&] { scroll(3, -4, true, 0); }, 1, 3, -4},
      {"a wheel step is ten points", [&] { scroll(0, 1, false, 0); }, 1, 0, 10},
      // A wheel rolled away from the player, or fingers moving up, give a
      // positive deltaY (a wheel's button 4 on the desktop).
      {"Control with a scroll up zooms in and leaves the camera",
       [&] { scroll(0, 10, true, kEventModifierFlagControl); }, 1.1, 0, 0},
      {"Control with a wheel step down zooms out by ten points' worth",
       [&] { scroll(0, -1, false, kEventModifierFlagControl); }, 0.9, 0, 0},
      {"Shift with a scroll is still a camera move",
       [&] { scroll(0, 2, true, kEventModifierFlagShift); }, 1, 0, 2},
      {"a pinch zooms by its magnification", [] { host::SendMagnify(0.25, kEventPhaseChanged); },
       1.25, 0, 0},
      {"a rotation moves nothing", [] { host::SendRotate(15, kEventPhaseChanged); }, 1, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.send();
    const demo::GesturePoll::Motion m = poll.poll();
    EXPECT_NEAR(m.zoom, c.zoom, 1e-6);
    EXPECT_NEAR(m.scrollX, c.scrollX, 1e-6);
    EXPECT_NEAR(m.scrollY, c.scrollY, 1e-6);
  }
  EXPECT_EQ(poll.read(), 7);
  EXPECT_EQ(poll.scrolls(), 5);
  EXPECT_EQ(poll.pinches(), 1);
  EXPECT_EQ(poll.rotations(), 1);
  poll.stop();
}

}  // namespace
