// A test fixture with the application, a visible 1280 by 720 game window
// that is main and key, and the media clock in manual mode at 1000 s; and a
// look at the application's window list.
#pragma once

#include <gtest/gtest.h>

#include "platform/host.h"

// Whether w is in the application's window list.
inline bool InWindowList(const platform::Window* w) {
  for (const auto& x : platform::Application::Shared()->windows())
    if (x.get() == w) return true;
  return false;
}

class GameWindowTest : public ::testing::Test {
 protected:
  static constexpr double kStartTime = 1000.0;

  void SetUp() override {
    platform::host::CreateApplication();
    platform::host::SetManualClock(kStartTime);
    window = platform::host::CreateGameWindow(options());
    gameView = platform::host::GameViewOf(*window);
  }

  virtual platform::host::GameWindowOptions options() const { return {}; }

  platform::Ref<platform::Window> window;
  platform::host::GameContentView* gameView = nullptr;
};

// Fixture (a GameWindowTest or a fixture built on one) with a game window of
// width by height points, its other options as Fixture gives them:
//   class SmallWindowTest : public WithGameWindowSize<CritterTest, 640, 360> {};
template <class Fixture, int width, int height>
class WithGameWindowSize : public Fixture {
 protected:
  platform::host::GameWindowOptions options() const override {
    platform::host::GameWindowOptions o = Fixture::options();
    o.size = {width, height};
    return o;
  }
};
