// The critter exports, loaded by name from HollowmereCritters as the game
// loads them, a game-window fixture around them, and a builder for chunk
// records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "game_window_fixture.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "plugin_library.h"

struct CrittersApi {
  PluginLibrary lib{"HollowmereCritters"};
  int32_t (*Version)() = lib.get<int32_t()>("HMCritters_Version");
  const char* (*SourceHash)() = lib.get<const char*()>("HMCritters_SourceHash");
  const char* (*Problem)() = lib.get<const char*()>("HMCritters_Problem");
  int32_t (*IsOpen)() = lib.get<int32_t()>("HMCritters_IsOpen");
  int32_t (*Open)(int32_t) = lib.get<int32_t(int32_t)>("HMCritters_Open");
  void (*Close)(int32_t) = lib.get<void(int32_t)>("HMCritters_Close");
  void (*Fade)(float) = lib.get<void(float)>("HMCritters_Fade");
  void (*Reset)() = lib.get<void()>("HMCritters_Reset");
  double (*Clock)() = lib.get<double()>("HMCritters_Clock");
  int32_t (*LayerCount)() = lib.get<int32_t()>("HMCritters_LayerCount");
  uint64_t (*ChunkCount)() = lib.get<uint64_t()>("HMCritters_ChunkCount");
  int32_t (*ImageRows)(int32_t, int32_t, int32_t, const void*, int32_t, int32_t, int32_t) =
      lib.get<int32_t(int32_t, int32_t, int32_t, const void*, int32_t, int32_t, int32_t)>(
          "HMCritters_ImageRows");
  int32_t (*ImageDone)(int32_t) = lib.get<int32_t(int32_t)>("HMCritters_ImageDone");
  int32_t (*Submit)(const float*, int32_t, int32_t, int32_t) =
      lib.get<int32_t(const float*, int32_t, int32_t, int32_t)>("HMCritters_Submit");
};

// One frame of a sprite; the defaults are an opaque 1 by 1 game-pixel sprite
// at the origin showing the whole atlas.
struct SpriteFrame {
  float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0, opacity = 1;
  float rectX = 0, rectY = 0, rectWidth = 1, rectHeight = 1;
};
struct ShadowFrame {
  float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0, opacity = 1;
};

// A chunk record: header, then sprite-major sprite frames, then shadow-major
// shadow frames.
class Chunk {
 public:
  Chunk(float firstFrame, int frames, int sprites, int shadows, float replace = 0)
      : frames_(frames), sprites_(sprites) {
    floats_.assign(5 + static_cast<size_t>(frames) * (11 * sprites + 7 * shadows), 0.0f);
    floats_[0] = firstFrame;
    floats_[1] = static_cast<float>(frames);
    floats_[2] = static_cast<float>(sprites);
    floats_[3] = static_cast<float>(shadows);
    floats_[4] = replace;
    for (int s = 0; s < sprites; ++s)
      for (int f = 0; f < frames; ++f) sprite(s, f, {});
    for (int h = 0; h < shadows; ++h)
      for (int f = 0; f < frames; ++f) shadow(h, f, {});
  }
  void sprite(int s, int f, const SpriteFrame& v) {
    std::memcpy(&floats_[5 + (static_cast<size_t>(s) * frames_ + f) * 11], &v, sizeof v);
  }
  void shadow(int h, int f, const ShadowFrame& v) {
    std::memcpy(&floats_[5 + static_cast<size_t>(sprites_) * frames_ * 11 +
                         (static_cast<size_t>(h) * frames_ + f) * 7],
                &v, sizeof v);
  }
  // Every frame of sprite s (or shadow h) the same.
  void allSprite(int s, const SpriteFrame& v) {
    for (int f = 0; f < frames_; ++f) sprite(s, f, v);
  }
  void allShadow(int h, const ShadowFrame& v) {
    for (int f = 0; f < frames_; ++f) shadow(h, f, v);
  }
  const float* data() const { return floats_.data(); }
  int32_t count() const { return static_cast<int32_t>(floats_.size()); }
  std::vector<float>& floats() { return floats_; }

 private:
  int frames_, sprites_;
  std::vector<float> floats_;
};

class CritterTest : public GameWindowTest {
 protected:
  // The critter root: the layer of the host view that open puts on top of
  // the game view; null when there is none.
  platform::Ref<platform::Layer> Root() const {
    if (gameView->subviews().empty()) return nullptr;
    return gameView->subviews().back()->layer();
  }
  // The root's sublayers in the render tree, bottom first.
  std::vector<platform::Ref<platform::Layer>> PoolLayers() const {
    auto root = Root();
    return root ? platform::host::RenderSublayers(*root)
                : std::vector<platform::Ref<platform::Layer>>{};
  }
  double Now() const { return platform::CurrentMediaTime(); }
  int Submit(const Chunk& chunk, int screenWidth = 1280, int screenHeight = 720) {
    return api.Submit(chunk.data(), chunk.count(), screenWidth, screenHeight);
  }
  // Stages a whole image of one colour per pixel, given by fn(x, y) as RGBA.
  template <class Fn>
  int StageImage(int kind, int width, int height, Fn fn) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const uint32_t rgba = fn(x, y);
        uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 4];
        p[0] = rgba >> 24, p[1] = rgba >> 16, p[2] = rgba >> 8, p[3] = rgba;
      }
    return api.ImageRows(kind, width, height, px.data(), 0, height, 0);
  }
  std::string Problem() const { return api.Problem(); }

  CrittersApi api;
};

// A layer's opacity on screen at media time t: its own value or that of the
// animation in effect.
inline double OpacityAt(const platform::Layer& layer, double t) {
  return std::get<double>(platform::host::PresentationValue(layer, "opacity", t));
}

// Straight RGBA of one pixel of a rendered window or a finished image, as
// 0xRRGGBBAA.
inline uint32_t Pixel(const platform::Image& image, int x, int y) {
  uint8_t p[4];
  platform::host::PixelAt(image, x, y, p);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline std::string Hex(uint32_t rgba) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", rgba);
  return text;
}
