// The picture exports, loaded by name from HollowmereCritters as the game
// loads them, and a 960 by 540 game-window fixture around them with ways to
// let the decode finish and to look at the picture's layers and pixels.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "game_window_fixture.h"
#include "picture_images.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "plugin_library.h"

struct PictureKeyframe {
  float scale, x, y;
};

struct PictureApi {
  PluginLibrary lib{"HollowmereCritters"};
  const char* (*Problem)() = lib.get<const char*()>("HMCritters_Problem");
  int32_t (*Version)() = lib.get<int32_t()>("HMPicture_Version");
  const char* (*Info)() = lib.get<const char*()>("HMPicture_Info");
  int32_t (*State)() = lib.get<int32_t()>("HMPicture_State");
  double (*Age)() = lib.get<double()>("HMPicture_Age");
  int32_t (*IsOpen)() = lib.get<int32_t()>("HMPicture_IsOpen");
  int32_t (*Open)(const void*, int32_t, double, float, float, float, float, float) =
      lib.get<int32_t(const void*, int32_t, double, float, float, float, float, float)>(
          "HMPicture_Open");
  int32_t (*Place)(int32_t, int32_t, const void*, int32_t, float, float, float, float, float,
                   float, float, float, float, float) =
      lib.get<int32_t(int32_t, int32_t, const void*, int32_t, float, float, float, float, float,
                      float, float, float, float, float)>("HMPicture_Place");
  void (*Fade)(float) = lib.get<void(float)>("HMPicture_Fade");
  void (*Close)(int32_t) = lib.get<void(int32_t)>("HMPicture_Close");
  int32_t (*CrittersOpen)(int32_t) = lib.get<int32_t(int32_t)>("HMCritters_Open");
};

// A placement as the game passes it; the defaults fill a 960 by 540 design
// with the box, no hole, a still pan of period 10.
struct Placement {
  int32_t designWidth = 960, designHeight = 540;
  std::vector<PictureKeyframe> keyframes{{1, 0, 0}, {1, 0, 0}};
  float boxX = 0, boxY = 0, boxWidth = 960, boxHeight = 540;
  float holeX = 0, holeY = 0, holeWidth = 0, holeHeight = 0, holeRadius = 0;
  float panPeriod = 10;
};

inline constexpr uint32_t kRed = 0xff0000ff, kGreen = 0x00ff00ff, kBlue = 0x0000ffff,
                          kBlack = 0x000000ff, kWhite = 0xffffffff, kGrey = 0x808080ff;

class PictureTest : public WithGameWindowSize<GameWindowTest, 960, 540> {
 protected:
  void SetUp() override {
    WithGameWindowSize::SetUp();
    // The game's own frame, so that what shows through is told apart.
    platform::host::SetViewContent(*gameView, platform::Color::RGBA(0.5, 0.5, 0.5, 1));
  }
  void TearDown() override { platform::host::HoldGlobalQueues(false); }

  int Open(const Bytes& bytes, double startAge = 0, float fadeIn = 0,
           platform::Color background = platform::Color::RGBA(0, 1, 0, 1)) {
    return api.Open(bytes.data(), int32_t(bytes.size()), startAge, fadeIn, float(background.red),
                    float(background.green), float(background.blue), float(background.alpha));
  }
  int Place(const Placement& p) {
    return api.Place(p.designWidth, p.designHeight, p.keyframes.data(),
                     int32_t(p.keyframes.size()), p.boxX, p.boxY, p.boxWidth, p.boxHeight,
                     p.holeX, p.holeY, p.holeWidth, p.holeHeight, p.holeRadius, p.panPeriod);
  }
  // Lets every decode in flight finish and its result reach the main thread.
  void FinishDecodes() {
    ASSERT_TRUE(platform::host::WaitForGlobalQueuesIdle(30));
    platform::host::Drain();
  }
  double Now() const { return platform::CurrentMediaTime(); }
  std::string Problem() const { return api.Problem(); }

  // The picture's layers, from the view on top of the game view: host, box,
  // image; null when the picture has no view there.
  platform::Ref<platform::Layer> Host() const {
    return gameView->subviews().empty() ? nullptr : gameView->subviews().back()->layer();
  }
  platform::Ref<platform::Layer> Box() const {
    auto h = Host();
    return h ? platform::host::RenderSublayers(*h).at(0) : nullptr;
  }
  platform::Ref<platform::Layer> ImageLayer() const {
    auto b = Box();
    return b ? platform::host::RenderSublayers(*b).at(0) : nullptr;
  }
  template <class T>
  T Committed(const platform::Layer& layer, const char* keyPath) const {
    return std::get<T>(platform::host::RenderValue(layer, keyPath));
  }
  template <class T>
  T Presented(const platform::Layer& layer, const char* keyPath, double t) const {
    return std::get<T>(platform::host::PresentationValue(layer, keyPath, t));
  }
  bool BoxHidden() const { return Committed<double>(*Box(), "hidden") != 0; }

  platform::Ref<platform::Image> Render(double t) const {
    return platform::host::RenderWindow(*window, t);
  }
  uint32_t At(int x, int y, double t) const {
    auto frame = Render(t);
    return frame ? Pixel(*frame, x, y) : 0;
  }
  static uint32_t Pixel(const platform::Image& image, int x, int y) {
    uint8_t p[4];
    platform::host::PixelAt(image, x, y, p);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }

  PictureApi api;
};

inline std::string Hex(uint32_t rgba) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", rgba);
  return text;
}

// Colours that match within tol per channel (filtering and rounding).
inline bool Near(uint32_t a, uint32_t b, int tol = 2) {
  for (int shift = 0; shift < 32; shift += 8) {
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tol) return false;
  }
  return true;
}
#define EXPECT_NEAR_RGBA(actual, expected, tol) \
  EXPECT_PRED3(Near, actual, expected, tol) << Hex(actual) << " vs " << Hex(expected)
