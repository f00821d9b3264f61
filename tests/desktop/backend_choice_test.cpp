// Choosing the backend at CreateApplication, without a display: headless is
// the default, and a desktop that cannot start says why and makes nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/host.h"

using namespace platform;

TEST(BackendChoice, HeadlessByDefaultAndNoSwitchAfterwards) {
  EXPECT_EQ(host::CreateApplication(host::ApplicationOptions{}), &host::CreateApplication());
  EXPECT_STREQ(host::BackendName(), "headless");
  host::SetManualClock(12);
  EXPECT_TRUE(host::ClockIsManual());
  std::string error;
  EXPECT_EQ(host::CreateApplication({.backend = host::BackendKind::Desktop}, &error), nullptr);
  EXPECT_EQ(error, "The application already runs on the headless backend.");
  EXPECT_FALSE(host::FrameStatisticsOf(*host::CreateGameWindow()).has_value());
}

TEST(BackendChoice, ADesktopWithoutADisplaySaysSoAndMakesNoApplication) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  std::string error;
  EXPECT_EQ(host::CreateApplication({.backend = host::BackendKind::Desktop}, &error), nullptr);
  EXPECT_EQ(error, "No display to open: neither DISPLAY nor WAYLAND_DISPLAY is set.");
  EXPECT_EQ(Application::Shared(), nullptr);
  // The host may go on headless.
  EXPECT_NE(host::CreateApplication(host::ApplicationOptions{}, &error), nullptr);
  EXPECT_STREQ(host::BackendName(), "headless");
}
