// hollowmere-demo: plays the part of the game and its engine on the platform
// stand-in and writes what the window shows as PNG frames.
//
// It opens a 1280 by 720 game window whose own frame is a scrolling
// landscape, loads HollowmereCritters by name as the game does, uploads a
// critter atlas and a shadow image, and lets a dozen critters with shadows
// walk across the view: chunk after chunk of 24 critter frames (one second
// each) submitted ahead of time whenever the critter clock passes the middle
// of the newest chunk. At the end the critters fade out and the overlay
// closes. 2 seconds at 30 frames per second on the manual media clock go
// into <out>/frame_NNN.png.

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/layers.h"

using namespace platform;

namespace {

constexpr double kStart = 100.0;
constexpr int kFramesPerSecond = 30;
constexpr int kFrames = 60;
constexpr int kCritterRate = 24;  // critter frames per second
constexpr int kChunkFrames = 24;  // one second a chunk
constexpr int kCritters = 12;
constexpr int kScreenW = 1280, kScreenH = 720;  // game pixels
constexpr int kCell = 32, kCells = 4;           // atlas: 4 walk poses of 32 by 32

struct Critters {
  void* lib = nullptr;
  int32_t (*Open)(int32_t);
  void (*Close)(int32_t);
  void (*Fade)(float);
  double (*Clock)();
  int32_t (*IsOpen)();
  const char* (*Problem)();
  int32_t (*ImageRows)(int32_t, int32_t, int32_t, const void*, int32_t, int32_t, int32_t);
  int32_t (*ImageDone)(int32_t);
  int32_t (*Submit)(const float*, int32_t, int32_t, int32_t);

  template <class Fn>
  void Get(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(dlsym(lib, name));
    if (!fn) {
      std::fprintf(stderr, "hollowmere-demo: HollowmereCritters lacks %s\n", name);
      std::exit(1);
    }
  }
  void Load() {
    lib = dlopen(HM_PLUGIN_DIR "/HollowmereCritters.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "hollowmere-demo: %s\n", dlerror());
      std::exit(1);
    }
    Get(Open, "HMCritters_Open");
    Get(Close, "HMCritters_Close");
    Get(Fade, "HMCritters_Fade");
    Get(Clock, "HMCritters_Clock");
    Get(IsOpen, "HMCritters_IsOpen");
    Get(Problem, "HMCritters_Problem");
    Get(ImageRows, "HMCritters_ImageRows");
    Get(ImageDone, "HMCritters_ImageDone");
    Get(Submit, "HMCritters_Submit");
  }
};

void Put(uint8_t* px, int width, int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 4];
  p[0] = r, p[1] = g, p[2] = b, p[3] = a;
}

// Four walk poses side by side, top row first: a round beetle with eyes and
// legs that swing from pose to pose.
std::vector<uint8_t> CritterAtlas() {
  const int w = kCell * kCells, h = kCell;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0);
  for (int pose = 0; pose < kCells; ++pose) {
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
        for (int ex : {21, 26})
          if ((x - ex) * (x - ex) + (y - 10) * (y - 10) < 2)
            Put(px.data(), w, ax, y, 10, 10, 10, 255);
      }
  }
  return px;
}

// A soft dark ellipse, 32 by 16.
std::vector<uint8_t> ShadowImage() {
  std::vector<uint8_t> px(32 * 16 * 4, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      const double dx = (x - 15.5) / 16, dy = (y - 7.5) / 8, d = dx * dx + dy * dy;
      if (d < 1) Put(px.data(), 32, x, y, 0, 0, 0, static_cast<uint8_t>(170 * (1 - d)));
    }
  return px;
}

// The game's own frame at time t: sky, distant hills and a meadow that
// scroll at different speeds.
Ref<Image> Landscape(double t) {
  const int w = kScreenW, h = kScreenH;
  auto data = Data::Create(static_cast<size_t>(w) * h * 4);
  uint8_t* px = data->mutableBytes();
  for (int x = 0; x < w; ++x) {
    const double hill =
        330 + 40 * std::sin((x + 60 * t) / 140.0) + 20 * std::sin((x + 60 * t) / 53.0);
    const double meadow = 430 + 12 * std::sin((x + 160 * t) / 90.0);
    for (int y = 0; y < h; ++y) {
      uint8_t r, g, b;
      if (y > meadow) {
        const bool stripe = static_cast<int>((x + 160 * t) / 40 + y / 30) % 2 == 0;
        r = 70, g = stripe ? 150 : 135, b = 60;
      } else if (y > hill) {
        r = 90, g = 125, b = 110;
      } else {
        r = static_cast<uint8_t>(120 + y / 6), g = static_cast<uint8_t>(170 + y / 8), b = 230;
      }
      Put(px, w, x, y, r, g, b, 255);
    }
  }
  return Image::Create(w, h, 8, 32, w * 4, ColorSpace::CreateWithName(kColorSpaceSRGB),
                       BitmapInfo(AlphaInfo::Last), data);
}

// Where critter i is at critter frame f, in game pixels.
struct Pose {
  double x, y, size;
  int cell;
};
Pose PoseOf(int i, int f) {
  const double speed = 3.0 + (i * 7) % 5;  // game pixels per critter frame
  const double size = 48 + (i * 13) % 40;
  const double span = kScreenW + 2 * size;
  const double x = std::fmod(i * 173.0 + speed * f, span) - size;
  const double y = 450 + (i * 37) % 220 - size + 3 * std::sin(f * 0.8 + i);
  return {x, y, size, (f + i) % kCells};
}

// The chunk of kChunkFrames critter frames from firstFrame: every critter
// walks and bobs, its shadow under its feet.
std::vector<float> MakeChunk(int firstFrame) {
  const int F = kChunkFrames, S = kCritters, H = kCritters;
  std::vector<float> r(5 + static_cast<size_t>(F) * (11 * S + 7 * H));
  r[0] = static_cast<float>(firstFrame), r[1] = F, r[2] = S, r[3] = H, r[4] = 0;
  float* p = r.data() + 5;
  for (int s = 0; s < S; ++s)
    for (int f = 0; f < F; ++f, p += 11) {
      const Pose q = PoseOf(s, firstFrame + f);
      // The unit square's corner (0, 0) is the sprite's top left and shows
      // the top-left corner of its atlas cell (rectY 0 is the atlas's top).
      const float e[11] = {
          float(q.size), 0, 0, float(q.size), float(q.x), float(q.y), 1, float(q.cell) / kCells, 0,
          1.0f / kCells, 1};
      std::copy(e, e + 11, p);
    }
  for (int h = 0; h < H; ++h)
    for (int f = 0; f < F; ++f, p += 7) {
      const Pose q = PoseOf(h, firstFrame + f);
      const float e[7] = {
          float(q.size), 0, 0, float(q.size * 0.3), float(q.x), float(q.y + q.size * 0.8), 0.8f};
      std::copy(e, e + 7, p);
    }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : "out/demo";
  host::CreateApplication();
  host::SetManualClock(kStart);

  host::GameWindowOptions options;
  options.size = {kScreenW, kScreenH};
  Ref<Window> window = host::CreateGameWindow(options);
  host::GameContentView* game = host::GameViewOf(*window);
  host::SetViewContent(*game, Landscape(0));

  Critters critters;
  critters.Load();
  if (!critters.Open(kCritterRate)) {
    std::fprintf(stderr, "hollowmere-demo: open failed: %s\n", critters.Problem());
    return 1;
  }
  // The atlas in two bands; the shadow bottom row first, as an engine
  // texture would come.
  const auto atlas = CritterAtlas();
  const int aw = kCell * kCells;
  critters.ImageRows(0, aw, kCell, atlas.data(), 0, kCell / 2, 0);
  critters.ImageRows(0, aw, kCell, atlas.data() + aw * 4 * (kCell / 2), kCell / 2, kCell / 2, 0);
  std::vector<uint8_t> shadow = ShadowImage(), upward(shadow.size());
  for (int y = 0; y < 16; ++y) std::copy_n(&shadow[(15 - y) * 32 * 4], 32 * 4, &upward[y * 32 * 4]);
  critters.ImageRows(1, 32, 16, upward.data(), 0, 16, 1);
  if (!critters.ImageDone(0) || !critters.ImageDone(1)) {
    std::fprintf(stderr, "hollowmere-demo: image upload failed: %s\n", critters.Problem());
    return 1;
  }

  int nextFrame = 0, chunks = 0;
  auto submitAhead = [&] {
    // Keep at least half a chunk queued beyond the frame on screen.
    while (critters.Clock() < 0 || critters.Clock() + kChunkFrames / 2.0 >= nextFrame) {
      const auto chunk = MakeChunk(nextFrame);
      if (!critters.Submit(chunk.data(), static_cast<int32_t>(chunk.size()), kScreenW, kScreenH)) {
        std::fprintf(stderr, "hollowmere-demo: submit failed: %s\n", critters.Problem());
        std::exit(1);
      }
      nextFrame += kChunkFrames;
      ++chunks;
    }
  };

  for (int f = 0; f < kFrames; ++f) {
    const double t = kStart + static_cast<double>(f) / kFramesPerSecond;
    if (critters.IsOpen()) submitAhead();
    if (f == kFrames - 18) {
      critters.Fade(0.5f);
      critters.Close(0);  // removed 0.05 s after the fade has run
    }
    host::SetViewContent(*game, Landscape(t - kStart));
    Ref<Image> frame = host::RenderWindow(*window, t);
    char name[64];
    std::snprintf(name, sizeof name, "/frame_%03d.png", f);
    if (!frame || !host::WritePNG(*frame, out + name)) {
      std::fprintf(stderr, "hollowmere-demo: cannot write %s%s\n", out.c_str(), name);
      return 1;
    }
    host::Advance(1.0 / kFramesPerSecond);
  }
  std::printf("hollowmere-demo: wrote %d frames to %s (%d chunks submitted, overlay %s)\n", kFrames,
              out.c_str(), chunks, critters.IsOpen() ? "still open" : "closed");
  return 0;
}
