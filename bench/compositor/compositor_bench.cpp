// Compositor costs for the critter overlay's load: a 1920 by 1080 game window
// with 200 sprite layers (transform, contents-rectangle and opacity tracks of
// 60 discrete values each) and 200 shadow layers (transform and opacity
// tracks), all sharing one atlas or one shadow image.
//
// - RenderWindow: host::RenderWindow at a time inside the tracks, the
//   contents filtered linearly (the layers' default).
// - RenderWindowNearest: the same with every layer's filters nearest, so
//   beside RenderWindow it shows what the linear filter costs.
// - Presentation: one presentation lookup per layer and property (the
//   binary search over key times), without drawing: the render-tree walk.
// - CairoDirect: the same 400 images drawn straight with cairo into a full
//   HD surface with the transforms already known: what a hand-written
//   renderer without a layer tree would cost; nearest sampling, as such a
//   renderer would pick for sprites.
// - CairoDirectLinear: the same drawn with cairo's good filter, the one the
//   compositor's linear filter uses.
//
// Run: build-*/bin/bench_compositor
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <vector>

#include "platform/clock.h"
#include "platform/host.h"
#include "platform/layers.h"

using namespace platform;

namespace {

// Measures what an animated layer tree costs to render and to query, against drawing its layout by
// hand. Scene builds the window and 400 layers once, on the first call to TheScene, and
// RenderWindow and Presentation share it, each passing its own times. Place supplies the positions
// for both the animation tracks and CairoDirect, so the two sides cover the same places on screen.
constexpr int kFrames = 60, kSprites = 200, kShadows = 200;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kBegin = 1000.0, kDuration = 1.0;

// Pixels are tightly packed R, G, B, A bytes with alpha last and not premultiplied, so the colour
// arguments are stored as given.
Ref<Image> Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Ref<Data> d = Data::Create(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < d->length(); i += 4) {
    d->mutableBytes()[i] = r, d->mutableBytes()[i + 1] = g;
    d->mutableBytes()[i + 2] = b, d->mutableBytes()[i + 3] = a;
  }
  return Image::Create(w, h, 8, 32, w * 4, ColorSpace::CreateWithName(kColorSpaceSRGB),
                       BitmapInfo(AlphaInfo::Last), d, false);
}

// The multipliers scatter the slots while the frame adds a slow drift. Slot 20 at frame 30 gives x
// = 40 + 140 + 15 = 195 and y = 40 + 60 + 7.5 = 107.5.
AffineTransform Place(int slot, int frame, double size) {
  const double x = 40 + (slot * 97 % 1800) + frame * 0.5;
  const double y = 40 + (slot * 53 % 1000) + frame * 0.25;
  return {size, 0, 0, size, x, y};
}

// A discrete track, its values packed as the critter overlay's are.
Ref<KeyframeAnimation> Track(const char* keyPath, KeyframeValues values) {
  Ref<KeyframeAnimation> k = KeyframeAnimation::Create(keyPath);
  std::vector<double> times;
  for (int i = 0; i <= kFrames; ++i) times.push_back(double(i) / kFrames);
  k->setValues(std::move(values));
  k->setKeyTimes(std::move(times));
  k->setCalculationMode(CalculationMode::Discrete);
  k->setBeginTime(kBegin);
  k->setDuration(kDuration);
  k->setFillMode(FillMode::Forwards);
  k->setRemovedOnCompletion(false);
  return k;
}

struct Scene {
  Ref<Window> window;
  Ref<View> hostView;
  Ref<Layer> root;
  std::vector<Ref<Layer>> layers;
  Ref<Image> atlas = Solid(256, 256, 200, 120, 40, 255);
  Ref<Image> shadow = Solid(32, 16, 0, 0, 0, 100);

  Scene() {
    host::CreateApplication();
    host::SetManualClock(kBegin);
    host::GameWindowOptions options;
    options.size = {kWidth, kHeight};
    window = host::CreateGameWindow(options);
    View* game = host::GameViewOf(*window);
    Transaction::Begin();
    Transaction::SetDisableActions(true);
    root = Layer::Create();
    root->setAnchorPoint({0, 0});
    root->setGeometryFlipped(true);
    root->setMasksToBounds(true);
    root->setFrame(game->bounds());
    hostView = View::Create(game->bounds());
    hostView->setLayer(root);
    hostView->setWantsLayer(true);
    game->addSubview(hostView, WindowOrderingMode::Above, nullptr);
    auto make = [&](const Ref<Image>& image) {
      Ref<Layer> l = Layer::Create();
      l->setAnchorPoint({0, 0});
      l->setBounds(MakeRect(0, 0, 1, 1));
      l->setOpacity(0);
      l->setContents(image);
      root->addSublayer(l);
      layers.push_back(l);
      return l;
    };
    for (int h = 0; h < kShadows; ++h) {
      Ref<Layer> l = make(shadow);
      KeyframeValues t, o;
      for (int f = 0; f < kFrames; ++f) {
        t.append(Transform3DMakeAffineTransform(Place(h, f, 24)));
        o.append(0.5);
      }
      l->addAnimation(Track("transform", t), "c1t");
      l->addAnimation(Track("opacity", o), "c1o");
    }
    for (int s = 0; s < kSprites; ++s) {
      Ref<Layer> l = make(atlas);
      KeyframeValues t, r, o;
      for (int f = 0; f < kFrames; ++f) {
        t.append(Transform3DMakeAffineTransform(Place(s, f, 32)));
        r.append(MakeRect((f % 8) * 0.125, (s % 8) * 0.125, 0.125, 0.125));
        o.append(1.0);
      }
      l->addAnimation(Track("transform", t), "c1t");
      l->addAnimation(Track("contentsRect", r), "c1r");
      l->addAnimation(Track("opacity", o), "c1o");
    }
    Transaction::Commit();
  }
};

// Never deleted, so no layer teardown runs at exit. Callers fetch it before their timed loop,
// which keeps the building cost out of the results.
Scene& TheScene() {
  static Scene* scene = new Scene;
  return *scene;
}

void RenderWindow(benchmark::State& state) {
  Scene& scene = TheScene();
  double t = kBegin + 0.5;
  for (auto _ : state) {
    Ref<Image> frame = host::RenderWindow(*scene.window, t);
    benchmark::DoNotOptimize(frame);
    t += 1.0 / 600;  // different key frames each time
  }
}
BENCHMARK(RenderWindow)->Unit(benchmark::kMillisecond);

void Presentation(benchmark::State& state) {
  Scene& scene = TheScene();
  double t = kBegin + 0.5;
  for (auto _ : state) {
    for (const Ref<Layer>& l : scene.layers) {
      benchmark::DoNotOptimize(host::PresentationValue(*l, "transform", t));
      benchmark::DoNotOptimize(host::PresentationValue(*l, "opacity", t));
    }
    t += 1.0 / 600;
  }
  // 400 layers times two properties, so 800 lookups an iteration; the sprites' contentsRect tracks
  // are not queried.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(scene.layers.size()) * 2);
}
BENCHMARK(Presentation)->Unit(benchmark::kMicrosecond);

// A surface of one premultiplied colour, as Solid's image is drawn.
cairo_surface_t* SolidSurface(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_flush(s);
  uint8_t* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  const uint32_t word = uint32_t(a) << 24 | uint32_t(r * a / 255) << 16 |
                        uint32_t(g * a / 255) << 8 | uint32_t(b * a / 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) reinterpret_cast<uint32_t*>(data + y * stride)[x] = word;
  cairo_surface_mark_dirty(s);
  return s;
}

void SetNearest(Scene& scene, bool nearest) {
  const ContentsFilter f = nearest ? ContentsFilter::Nearest : ContentsFilter::Linear;
  Transaction::Begin();
  Transaction::SetDisableActions(true);
  for (const Ref<Layer>& l : scene.layers) {
    l->setMinificationFilter(f);
    l->setMagnificationFilter(f);
  }
  Transaction::Commit();
}

void RenderWindowNearest(benchmark::State& state) {
  Scene& scene = TheScene();
  SetNearest(scene, true);
  double t = kBegin + 0.5;
  for (auto _ : state) {
    Ref<Image> frame = host::RenderWindow(*scene.window, t);
    benchmark::DoNotOptimize(frame);
    t += 1.0 / 600;
  }
  SetNearest(scene, false);
}
BENCHMARK(RenderWindowNearest)->Unit(benchmark::kMillisecond);

void DrawDirect(benchmark::State& state, cairo_filter_t filter) {
  cairo_surface_t* atlas = SolidSurface(256, 256, 200, 120, 40, 255);
  cairo_surface_t* shadow = SolidSurface(32, 16, 0, 0, 0, 100);
  for (auto _ : state) {
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    auto draw = [&](cairo_surface_t* s, double sw, double sh, const AffineTransform& a,
                    double alpha) {
      cairo_save(cr);
      cairo_translate(cr, a.tx, a.ty);
      cairo_scale(cr, a.a / sw, a.d / sh);
      cairo_set_source_surface(cr, s, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), filter);
      cairo_rectangle(cr, 0, 0, sw, sh);
      cairo_clip(cr);
      cairo_paint_with_alpha(cr, alpha);
      cairo_restore(cr);
    };
    for (int h = 0; h < kShadows; ++h) draw(shadow, 32, 16, Place(h, 30, 24), 0.5);
    for (int s = 0; s < kSprites; ++s) draw(atlas, 32, 32, Place(s, 30, 32), 1.0);
    cairo_destroy(cr);
    cairo_surface_destroy(target);
  }
  cairo_surface_destroy(atlas);
  cairo_surface_destroy(shadow);
}

void CairoDirect(benchmark::State& state) {
  DrawDirect(state, CAIRO_FILTER_NEAREST);
}
BENCHMARK(CairoDirect)->Unit(benchmark::kMillisecond);

void CairoDirectLinear(benchmark::State& state) {
  DrawDirect(state, CAIRO_FILTER_GOOD);
}
BENCHMARK(CairoDirectLinear)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
