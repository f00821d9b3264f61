#include "scene.h"

#include <algorithm>
#include <cmath>

namespace demo {

using platform::Ref;

namespace {

// Overwrites without blending and checks no bounds, so callers keep x and y inside the buffer.
// Later calls on a pixel win, which the drawing code relies on for layering.
void Put(uint8_t* px, int width, int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 4];
  p[0] = r, p[1] = g, p[2] = b, p[3] = a;
}

Ref<platform::Image> Rgba(int w, int h, Ref<platform::Data> data) {
  return platform::Image::Create(w, h, 8, 32, static_cast<size_t>(w) * 4,
                                 platform::ColorSpace::CreateWithName(platform::kColorSpaceSRGB),
                                 platform::BitmapInfo(platform::AlphaInfo::Last), std::move(data));
}

// Clamps before the cast, because converting an out-of-range double to uint8_t is undefined.
// Fractions are cut off, not rounded.
uint8_t Clamp(double v) {
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

// Smooth value noise in [0, 1] from a few octaves of sines: enough texture
// for ridges and ripples, and the same every run.
double Ridge(double x, double seed) {
  // The five amplitudes, 0.5 down to 0.03125, add up to 0.96875, so the result stays below 1.
  double v = 0, amplitude = 0.5, frequency = 1;
  for (int i = 0; i < 5; ++i) {
    v += amplitude * (0.5 + 0.5 * std::sin(x * frequency * 0.013 + seed * (i + 1) * 1.7 +
                                           std::sin(x * frequency * 0.007 + i)));
    amplitude *= 0.5, frequency *= 2.1;
  }
  return v;
}

// x and y are the top-left corner of a square with side size; cell is the walk pose's index in the
// atlas.
struct Pose {
  double x, y, size;
  int cell;
};

// Where critter i is at critter frame f, in game pixels.
Pose PoseOf(int i, int f) {
  const double speed = 3.0 + (i * 7) % 5;  // game pixels per critter frame
  const double size = 48 + (i * 13) % 40;
  const double span = kScreenW + 2 * size;
  const double x = std::fmod(i * 173.0 + speed * f, span) - size;
  // Feet (0.9 of the sprite down) at least 8 pixels below the meadow's top.
  const double y = 462 + (i * 37) % 220 - size + 3 * std::sin(f * 0.8 + i);
  return {x, y, size, (f + i) % kCells};
}

}  // namespace

double MeadowTop(double x, double t, double cameraX, double cameraY) {
  return 430 + 12 * std::sin((x - cameraX + 160 * t) / 90.0) + cameraY;
}

Ref<platform::Image> Landscape(double t, double cameraX, double cameraY) {
  const int w = kScreenW, h = kScreenH;
  auto data = platform::Data::CreateUninitialized(static_cast<size_t>(w) * h * 4);
  uint8_t* px = data->mutableBytes();
  // The hills are farther off than the meadow: they follow the camera at
  // half its move.
  const double hillX = cameraX / 2, hillY = cameraY / 2;
  for (int x = 0; x < w; ++x) {
    const double hill = 330 + 40 * std::sin((x - hillX + 60 * t) / 140.0) +
                        20 * std::sin((x - hillX + 60 * t) / 53.0) + hillY;
    const double meadow = MeadowTop(x, t, cameraX, cameraY);
    const long stripeX = std::lround(std::floor((x - cameraX + 160 * t) / 40));
    for (int y = 0; y < h; ++y) {
      if (y > meadow) {
        // Mown stripes, a checker that moves with the ground.
        const long stripe = stripeX + std::lround(std::floor((y - cameraY) / 30));
        Put(px, w, x, y, 70, stripe % 2 == 0 ? 150 : 135, 60, 255);
      } else if (y > hill) {
        Put(px, w, x, y, 90, 125, 110, 255);
      } else {
        Put(px, w, x, y, static_cast<uint8_t>(120 + y / 6), static_cast<uint8_t>(170 + y / 8), 230,
            255);
      }
    }
  }
  return Rgba(w, h, std::move(data));
}

std::vector<uint8_t> CritterAtlas() {
  const int w = kCell * kCells, h = kCell;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0);
  for (int pose = 0; pose < kCells; ++pose) {
    // Gives 0, 4, 0 and -4 over the four poses, so the legs close in, return, spread and return.
    const double swing = std::sin(pose * M_PI / 2) * 4;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < kCell; ++x) {
        const double dx = x - 15.5, dy = y - 14.0;
        const int ax = pose * kCell + x;
        // Legs: two pairs of short strokes below the body.
        const bool leg = y >= 22 && y < 29 &&
                         (std::abs(x - (9 + swing)) < 1.5 || std::abs(x - (22 - swing)) < 1.5);
        if (leg) Put(px.data(), w, ax, y, 60, 40, 20, 255);
        if (dx * dx / 144 + dy * dy / 100 < 1) {
          const uint8_t shade = static_cast<uint8_t>(150 + 80 * (1 - (dy + 10) / 20));
          Put(px.data(), w, ax, y, shade, 70, 40, 255);
        }
        // Eyes on the right, the way it walks.
        for (int ex : {20, 25})
          if ((x - ex) * (x - ex) + (y - 10) * (y - 10) < 5)
            Put(px.data(), w, ax, y, 250, 250, 250, 255);
        // Pupils sit one pixel right of the whites and are painted after them, so they stay on
        // top.
        for (int ex : {21, 26})
          if ((x - ex) * (x - ex) + (y - 10) * (y - 10) < 2)
            Put(px.data(), w, ax, y, 10, 10, 10, 255);
      }
  }
  return px;
}

std::vector<uint8_t> ShadowImage() {
  std::vector<uint8_t> px(32 * 16 * 4, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      const double dx = (x - 15.5) / 16, dy = (y - 7.5) / 8, d = dx * dx + dy * dy;
      // Opacity falls from about 169 at the centre to 0 at the rim; pixels outside stay
      // transparent.
      if (d < 1) Put(px.data(), 32, x, y, 0, 0, 0, static_cast<uint8_t>(170 * (1 - d)));
    }
  return px;
}

std::vector<float> MakeChunk(int firstFrame, double cameraX, double cameraY) {
  const int F = kChunkFrames, S = kCritters, H = kCritters;
  // Five header floats, then 11 per sprite frame and 7 per shadow frame: 5 + 24 * (132 + 84) =
  // 5189. All frames of one critter lie together, so the loops below must keep critter outside and
  // frame inside.
  std::vector<float> r(5 + static_cast<size_t>(F) * (11 * S + 7 * H));
  r[0] = static_cast<float>(firstFrame), r[1] = F, r[2] = S, r[3] = H, r[4] = 0;
  float* p = r.data() + 5;
  for (int s = 0; s < S; ++s)
    for (int f = 0; f < F; ++f, p += 11) {
      // Uses the absolute frame number, so motion runs on unbroken from one chunk to the next.
      const Pose q = PoseOf(s, firstFrame + f);
      // The unit square's corner (0, 0) is the sprite's top left and shows
      // the top-left corner of its atlas cell (rectY 0 is the atlas's top).
      const float e[11] = {float(q.size), 0, 0, float(q.size), float(q.x + cameraX),
                           float(q.y + cameraY), 1, float(q.cell) / kCells, 0, 1.0f / kCells, 1};
      std::copy(e, e + 11, p);
    }
  for (int h = 0; h < H; ++h)
    for (int f = 0; f < F; ++f, p += 7) {
      // The same pose as the sprite's keeps the shadow under its critter. It spans 0.8 to 1.1 of
      // the critter's size below its top edge.
      const Pose q = PoseOf(h, firstFrame + f);
      const float e[7] = {float(q.size), 0, 0, float(q.size * 0.3), float(q.x + cameraX),
                          float(q.y + q.size * 0.8 + cameraY), 0.8f};
      std::copy(e, e + 7, p);
    }
  return r;
}

Ref<platform::Image> SamplePhoto(int width, int height) {
  const int w = width, h = height;
  auto data = platform::Data::CreateUninitialized(static_cast<size_t>(w) * h * 4);
  uint8_t* px = data->mutableBytes();
  const double horizon = h * 0.58;
  const double sunX = w * 0.64, sunY = h * 0.36, sunR = h * 0.07;
  std::vector<double> far(w), near(w), shore(w);
  for (int x = 0; x < w; ++x) {
    // Scaling x by the width keeps the mountains' shape the same at any image size. The profiles
    // depend on x only, so they are computed once per column.
    far[x] = horizon - h * (0.12 + 0.22 * Ridge(x * 1000.0 / w, 1.3));
    near[x] = horizon - h * (0.04 + 0.14 * Ridge(x * 1600.0 / w + 400, 4.1));
    shore[x] = horizon + h * 0.01 * std::sin(x * 0.02);
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double r, g, b;
      // The point mirrored in the lake, for the reflection.
      const double sy = y > horizon ? 2 * horizon - y : y;
      const double skyT = std::clamp(sy / horizon, 0.0, 1.0);
      // Layers go from back to front: sky, glow, sun, far hills, near hills, then water and pines.
      // Each may replace or tint what came before, so their order matters.
      r = 40 + 210 * skyT, g = 50 + 120 * skyT * skyT, b = 110 + 30 * skyT;
      const double ds = std::hypot(x - sunX, sy - sunY);
      const double glow = std::exp(-ds / (h * 0.12));
      r += 60 * glow, g += 50 * glow, b += 20 * glow;
      if (ds < sunR) r = 255, g = 236, b = 180;
      if (sy > far[x]) r = r * 0.35 + 40, g = g * 0.3 + 30, b = b * 0.3 + 60;
      if (sy > near[x]) {
        const double tex = Ridge(x * 3.0 + sy * 7, 2.2);
        r = 30 + 25 * tex, g = 40 + 30 * tex, b = 45 + 20 * tex;
      }
      if (y > shore[x]) {
        // Water: the mirrored sky and hills, darker, broken by ripples.
        const double ripple = std::sin(y * 0.9 + std::sin(x * 0.05) * 3) * 0.5 + 0.5;
        const double depth = (y - horizon) / (h - horizon);
        r = r * (0.55 - 0.2 * depth) + 12 * ripple;
        g = g * (0.6 - 0.2 * depth) + 14 * ripple;
        b = b * (0.7 - 0.1 * depth) + 24 * ripple + 10;
      }
      // Pines along the near shore, as dark triangles.
      const int tree = x / 23;
      const double treeX = tree * 23 + 11.5, treeH = h * (0.05 + 0.05 * Ridge(tree * 37.0, 7.7));
      // The last tree's centre can lie past the right edge: at width 100, pixel 99 belongs to a
      // tree centred at 103.5, so the lookup is clamped to column 99.
      const double base = shore[std::clamp(static_cast<int>(treeX), 0, w - 1)];
      // The half-width grows from 0 at the tip to 9 at the base, within the 11.5 of a slot, so
      // neighbours never touch. The noise test leaves some slots empty.
      if (y <= base && y > base - treeH &&
          std::abs(x - treeX) < (y - (base - treeH)) / treeH * 9 && Ridge(tree * 91.0, 3.3) > 0.45) {
        r = 18, g = 34, b = 28;
      }
      // A vignette, as a lens would give.
      const double vx = (x - w / 2.0) / w, vy = (y - h / 2.0) / h;
      // Brightness is 1 at the centre and falls to 0.6 in the corners.
      const double v = 1 - 0.8 * (vx * vx + vy * vy);
      Put(px, w, x, y, Clamp(r * v), Clamp(g * v), Clamp(b * v), 255);
    }
  return Rgba(w, h, std::move(data));
}

}  // namespace demo
