// The demo's scene: wherever the camera goes, every critter's feet stand on
// the meadow of the landscape drawn for the same camera, never on the hills
// or in the sky.
#include <gtest/gtest.h>

#include "platform/host.h"
#include "scene.h"

namespace {

using demo::kChunkFrames;
using demo::kCritters;
using demo::kScreenH;
using demo::kScreenW;

bool IsMeadow(const uint8_t px[4]) {
  return px[0] == 70 && (px[1] == 150 || px[1] == 135) && px[2] == 60;
}

TEST(DemoScene, CrittersStandOnTheMeadowWhereverTheCameraGoes) {
  const struct {
    const char* name;
    double cameraX, cameraY;
  } kCases[] = {
      {"still", 0, 0},
      {"scrolled up as the headless play does", 0, -120},
      {"up to the limit", 0, -200},
      {"down to the limit", 0, 200},
      {"left and up", -400, -200},
      {"right and down", 400, 150},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int firstFrame : {0, 48, 240}) {
      const std::vector<float> chunk = demo::MakeChunk(firstFrame, c.cameraX, c.cameraY);
      for (int f : {0, kChunkFrames / 2, kChunkFrames - 1}) {
        const double t = (firstFrame + f) / static_cast<double>(demo::kCritterRate);
        const platform::Ref<platform::Image> ground = demo::Landscape(t, c.cameraX, c.cameraY);
        ASSERT_TRUE(ground);
        int seen = 0;
        for (int s = 0; s < kCritters; ++s) {
          // Sprite s at frame f: {a, b, c, d, x, y, ...} with d its height.
          const float* e = &chunk[5 + (static_cast<size_t>(s) * kChunkFrames + f) * 11];
          const int feetX = static_cast<int>(e[4] + e[0] / 2);
          const int feetY = static_cast<int>(e[5] + e[3] * 0.9);
          if (feetX < 0 || feetX >= kScreenW || feetY < 0 || feetY >= kScreenH) continue;
          uint8_t px[4];
          platform::host::PixelAt(*ground, feetX, feetY, px);
          EXPECT_TRUE(IsMeadow(px)) << "critter " << s << " frame " << firstFrame + f
                                    << " feet at " << feetX << "," << feetY << " on rgb "
                                    << int(px[0]) << "," << int(px[1]) << "," << int(px[2]);
          ++seen;
        }
        EXPECT_GT(seen, 0);
      }
    }
  }
}

}  // namespace
