// Critter overlay costs, each beside the alternative a user would pick:
//
// - One HMCritters_Submit of 60 frames for 200 sprites and 200 shadows
//   (60,000 keyframe values), beside updating the same 400 layers' properties
//   once per frame for the same 60 frames (the per-frame call the chunks
//   avoid), and beside the memory floor: the same values written into track
//   buffers and the previous chunk's freed, nothing else. The submission is
//   timed alone and with the end of the turn after it, where the pruned
//   chunk's tracks are freed.
// - Rendering one 1920 by 1080 window with those 400 layers through the
//   compositor (host::RenderWindow), beside drawing the same 400 sprites and
//   shadows straight with cairo, and beside the window with no overlay.
//
// Run: build-*/bin/bench_critters
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_plugin.h"
#include "critter_scene.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/layers.h"

using namespace platform;

namespace {

using namespace critter_scene;

constexpr int kRate = 60;
constexpr int64_t kValuesPerChunk = int64_t{kFrames} * (kSprites * 3 + kShadows * 2);

struct Api {
  BenchPlugin lib{"HollowmereCritters"};
  int32_t (*Open)(int32_t) = nullptr;
  void (*Close)(int32_t) = nullptr;
  int32_t (*ImageRows)(int32_t, int32_t, int32_t, const void*, int32_t, int32_t, int32_t) = nullptr;
  int32_t (*ImageDone)(int32_t) = nullptr;
  int32_t (*Submit)(const float*, int32_t, int32_t, int32_t) = nullptr;

  Api() {
    lib.get(Open, "HMCritters_Open");
    lib.get(Close, "HMCritters_Close");
    lib.get(ImageRows, "HMCritters_ImageRows");
    lib.get(ImageDone, "HMCritters_ImageDone");
    lib.get(Submit, "HMCritters_Submit");
  }
};

Api& TheApi() {
  static Api api;
  return api;
}

// The application and a full HD game window, made once per process.
struct World {
  Ref<Window> window;
  host::GameContentView* game = nullptr;
  World() {
    host::CreateApplication();
    host::SetManualClock(1000);
    host::GameWindowOptions o;
    o.size = {kWidth, kHeight};
    window = host::CreateGameWindow(o);
    game = host::GameViewOf(*window);
    host::SetViewContent(*game, Color::RGBA(0.2, 0.5, 0.3, 1));
  }
};
World& TheWorld() {
  static World world;
  return world;
}

void OpenWithImages() {
  Api& api = TheApi();
  api.Open(kRate);
  auto atlas = Atlas();
  api.ImageRows(0, 128, 32, atlas.data(), 0, 32, 0);
  api.ImageDone(0);
  auto shadow = ShadowImage();
  api.ImageRows(1, 32, 16, shadow.data(), 0, 16, 0);
  api.ImageDone(1);
}

// Steady state: one chunk a second, the clock moving on with them, so the
// prune keeps the queue at two or three chunks. The argument is the number
// of layers, half sprites and half shadows (400 is the scene's). With
// timeTheTurn, the end of the main-loop turn that follows each submission is
// timed too: what the turn costs the main thread, the pruned chunk's tracks
// freed included (the memory floor frees its older chunk as well).
void SubmitChunks(benchmark::State& state, bool timeTheTurn) {
  TheWorld();
  OpenWithImages();
  Api& api = TheApi();
  const int sprites = int(state.range(0)) / 2;
  const int64_t values = int64_t{kFrames} * sprites * 5;
  std::vector<std::vector<float>> chunks;
  for (int i = 0; i < 4; ++i) chunks.push_back(MakeChunk(i * kFrames, sprites));
  int first = 0;
  for (auto _ : state) {
    auto& chunk = chunks[(first / kFrames) % 4];
    chunk[0] = static_cast<float>(first);
    if (!api.Submit(chunk.data(), static_cast<int32_t>(chunk.size()), kWidth, kHeight)) {
      state.SkipWithError("submit failed");
      break;
    }
    first += kFrames;
    if (!timeTheTurn) state.PauseTiming();
    host::Advance(1.0);
    if (!timeTheTurn) state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * values);
  state.counters["values"] = static_cast<double>(values);
  api.Close(1);
}

void BM_Submit60Frames(benchmark::State& state) { SubmitChunks(state, false); }
BENCHMARK(BM_Submit60Frames)->Arg(400)->Arg(200)->Arg(800)->Arg(1600)->Arg(3200)->Unit(
    benchmark::kMillisecond);

void BM_SubmitAndTurn60Frames(benchmark::State& state) { SubmitChunks(state, true); }
BENCHMARK(BM_SubmitAndTurn60Frames)->Arg(400)->Arg(200)->Arg(800)->Arg(1600)->Arg(3200)->Unit(
    benchmark::kMillisecond);

// The memory floor of a submission: the chunk's 60,000 values written into
// 1,000 track buffers of the packed sizes (affine transforms 48 bytes,
// rectangles 32, opacities 8) and the previous chunk's buffers freed, with
// no layers, animations or transaction around them.
void BM_MemoryFloor(benchmark::State& state) {
  const int kSprites = int(state.range(0)) / 2, kShadows = kSprites;
  auto chunk = MakeChunk(0, kSprites);
  const float* sprites = chunk.data() + 5;
  const float* shadows = sprites + size_t(kSprites) * kFrames * 11;
  std::vector<std::vector<double>> previous, tracks;
  for (auto _ : state) {
    tracks.clear();
    tracks.reserve(kSprites * 3 + kShadows * 2);
    auto track = [&](const float* entries, int stride, int first, int count) {
      std::vector<double> t;
      t.reserve(size_t(kFrames) * count);
      for (int f = 0; f < kFrames; ++f)
        for (int k = 0; k < count; ++k) t.push_back(entries[f * stride + first + k]);
      tracks.push_back(std::move(t));
    };
    for (int s = 0; s < kSprites; ++s) {
      const float* e = sprites + size_t(s) * kFrames * 11;
      track(e, 11, 0, 6), track(e, 11, 7, 4), track(e, 11, 6, 1);
    }
    for (int h = 0; h < kShadows; ++h) {
      const float* e = shadows + size_t(h) * kFrames * 7;
      track(e, 7, 0, 6), track(e, 7, 6, 1);
    }
    previous.swap(tracks);  // the older chunk's buffers go at the next clear
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kFrames} * kSprites * 5);
}
BENCHMARK(BM_MemoryFloor)->Arg(400)->Arg(200)->Arg(800)->Arg(1600)->Arg(3200)->Unit(
    benchmark::kMillisecond);

// The alternative: no tracks, the 400 layers' properties set once per frame,
// each frame a transaction of its own, for the same 60 frames.
void BM_PerFrameUpdates60Frames400Layers(benchmark::State& state) {
  World& world = TheWorld();
  auto root = Layer::Create();
  root->setAnchorPoint({0, 0});
  root->setGeometryFlipped(true);
  root->setFrame(world.game->bounds());
  auto view = View::Create(world.game->bounds());
  view->setLayer(root);
  view->setWantsLayer(true);
  world.game->addSubview(view, WindowOrderingMode::Above, nullptr);
  std::vector<Ref<Layer>> layers;
  for (int i = 0; i < kSprites + kShadows; ++i) {
    auto l = Layer::Create();
    l->setAnchorPoint({0, 0});
    l->setBounds(MakeRect(0, 0, 1, 1));
    l->setActions({{"transform", nullptr}, {"contentsRect", nullptr}, {"opacity", nullptr}});
    root->addSublayer(l);
    layers.push_back(l);
  }
  int first = 0;
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) {
      Transaction::Begin();
      Transaction::SetDisableActions(true);
      for (int s = 0; s < kSprites; ++s) {
        const Placement q = Place(s, first + f);
        Layer& sprite = *layers[kShadows + s];
        sprite.setTransform(Transform3DMakeAffineTransform({q.size, 0, 0, q.size, q.x, q.y}));
        sprite.setContentsRect(MakeRect(q.cell / 4, 0, 0.25, 1));
        sprite.setOpacity(1);
        Layer& shadow = *layers[s];
        shadow.setTransform(
            Transform3DMakeAffineTransform({q.size, 0, 0, q.size / 3, q.x, q.y + q.size * 0.85}));
        shadow.setOpacity(0.5f);
      }
      Transaction::Commit();
    }
    first += kFrames;
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerChunk);
  view->removeFromSuperview();
}
BENCHMARK(BM_PerFrameUpdates60Frames400Layers)->Unit(benchmark::kMillisecond);

void BM_RenderFullHDWith400Layers(benchmark::State& state) {
  World& world = TheWorld();
  OpenWithImages();
  auto chunk = MakeChunk(0);
  TheApi().Submit(chunk.data(), static_cast<int32_t>(chunk.size()), kWidth, kHeight);
  const double t = CurrentMediaTime() + 0.5;
  for (auto _ : state) {
    Ref<Image> frame = host::RenderWindow(*world.window, t);
    benchmark::DoNotOptimize(frame);
  }
  TheApi().Close(1);
}
BENCHMARK(BM_RenderFullHDWith400Layers)->Unit(benchmark::kMillisecond);

void BM_RenderFullHDGameOnly(benchmark::State& state) {
  World& world = TheWorld();
  const double t = CurrentMediaTime();
  for (auto _ : state) {
    Ref<Image> frame = host::RenderWindow(*world.window, t);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_RenderFullHDGameOnly)->Unit(benchmark::kMillisecond);

// The alternative: the same 400 sprites and shadows of frame 30 drawn straight
// with cairo over the game's colour (premultiplied ARGB surfaces).
void BM_CairoFullHD400Sprites(benchmark::State& state) {
  auto premultiply = [](std::vector<uint8_t> rgba, int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    uint8_t* d = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = &rgba[(y * w + x) * 4];
        auto* q = reinterpret_cast<uint32_t*>(d + y * stride) + x;
        const uint32_t a = p[3];
        *q = (a << 24) | ((p[0] * a / 255) << 16) | ((p[1] * a / 255) << 8) | (p[2] * a / 255);
      }
    cairo_surface_mark_dirty(s);
    return s;
  };
  cairo_surface_t* atlas = premultiply(Atlas(), 128, 32);
  cairo_surface_t* shadow = premultiply(ShadowImage(), 32, 16);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  for (auto _ : state) {
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, 0.2, 0.5, 0.3);
    cairo_paint(cr);
    for (int h = 0; h < kShadows; ++h) {
      const Placement q = Place(h, 30);
      cairo_save(cr);
      cairo_translate(cr, q.x, q.y + q.size * 0.85);
      cairo_scale(cr, q.size / 32, q.size / 3 / 16);
      cairo_set_source_surface(cr, shadow, 0, 0);
      cairo_paint_with_alpha(cr, 0.5);
      cairo_restore(cr);
    }
    for (int s = 0; s < kSprites; ++s) {
      const Placement q = Place(s, 30);
      cairo_save(cr);
      cairo_translate(cr, q.x, q.y);
      cairo_rectangle(cr, 0, 0, q.size, q.size);
      cairo_clip(cr);
      cairo_scale(cr, q.size / 32, q.size / 32);
      cairo_set_source_surface(cr, atlas, -32 * q.cell, 0);
      cairo_paint(cr);
      cairo_restore(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(target);
    benchmark::ClobberMemory();
  }
  cairo_surface_destroy(target);
  cairo_surface_destroy(shadow);
  cairo_surface_destroy(atlas);
}
BENCHMARK(BM_CairoFullHD400Sprites)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
