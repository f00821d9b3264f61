// The critter scene that the benchmarks measure: 200 sprites walking across
// a 1920 by 1080 screen, each with its shadow, submitted as chunks of 60
// frames, and the sprite atlas and shadow image they show. The critter and
// picture benchmarks both draw this scene, so their figures compare.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace critter_scene {

constexpr int kFrames = 60, kSprites = 200, kShadows = 200;
constexpr int kWidth = 1920, kHeight = 1080;

// Where sprite s is in frame f, in game pixels (the screen is the window).
struct Placement {
  double x, y, size, cell;
};
inline Placement Place(int s, int f) {
  const double speed = 2 + s % 7;
  return {std::fmod(37.0 * s + speed * f, kWidth - 48), 40 + std::fmod(53.0 * s, kHeight - 120), 48,
          static_cast<double>((f / 6 + s) % 4)};
}

// The chunk record of kFrames frames from firstFrame: every sprite, then
// every shadow beneath it (sprites of them, kSprites unless asked).
inline std::vector<float> MakeChunk(int firstFrame, int sprites = kSprites) {
  const int shadows = sprites;
  std::vector<float> r(5 + static_cast<size_t>(kFrames) * (11 * sprites + 7 * shadows));
  r[0] = static_cast<float>(firstFrame);
  r[1] = kFrames, r[2] = float(sprites), r[3] = float(shadows), r[4] = 0;
  float* p = r.data() + 5;
  for (int s = 0; s < sprites; ++s)
    for (int f = 0; f < kFrames; ++f) {
      const Placement q = Place(s, firstFrame + f);
      const float e[11] = {
          float(q.size), 0, 0, float(q.size), float(q.x), float(q.y), 1, float(q.cell / 4), 0,
          0.25f,         1};
      std::copy(e, e + 11, p);
      p += 11;
    }
  for (int h = 0; h < shadows; ++h)
    for (int f = 0; f < kFrames; ++f) {
      const Placement q = Place(h, firstFrame + f);
      const float e[7] = {
          float(q.size), 0, 0, float(q.size / 3), float(q.x), float(q.y + q.size * 0.85), 0.5f};
      std::copy(e, e + 7, p);
      p += 7;
    }
  return r;
}

inline std::vector<uint8_t> Atlas() {  // 4 cells of 32 by 32, RGBA
  std::vector<uint8_t> px(128 * 32 * 4);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 128; ++x) {
      uint8_t* p = &px[(y * 128 + x) * 4];
      const double dx = (x % 32) - 15.5, dy = y - 15.5;
      const bool in = dx * dx + dy * dy < 14 * 14;
      p[0] = in ? 200 : 0, p[1] = in ? uint8_t(60 * (x / 32)) : 0, p[2] = in ? 80 : 0;
      p[3] = in ? 255 : 0;
    }
  return px;
}

inline std::vector<uint8_t> ShadowImage() {  // 32 by 16 soft ellipse
  std::vector<uint8_t> px(32 * 16 * 4);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      const double dx = (x - 15.5) / 16, dy = (y - 7.5) / 8;
      const double d = dx * dx + dy * dy;
      px[(y * 32 + x) * 4 + 3] = d < 1 ? uint8_t(160 * (1 - d)) : 0;
    }
  return px;
}

}  // namespace critter_scene
