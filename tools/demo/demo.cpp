// hollowmere-demo: plays the part of the game and its engine on the platform
// stand-in and writes what the window shows as PNG frames.
//
// It opens a game window, puts an animated layer tree over the game view (a
// panel that slides in along keyframes and a ring cut out of a square by an
// even-odd shape that fades in), and renders 2 seconds at 30 frames per
// second on the manual media clock into <out>/frame_NNN.png.

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/host.h"
#include "platform/layers.h"

using namespace platform;

namespace {

constexpr double kStart = 100.0;
constexpr int kFramesPerSecond = 30;
constexpr int kFrames = 60;

Ref<Layer> MakePanel() {
  auto panel = Layer::Create();
  panel->setAnchorPoint({0, 0});
  panel->setBounds(MakeRect(0, 0, 240, 120));
  panel->setBackgroundColor(Color::RGBA(0.95, 0.75, 0.2, 1));
  // Slides from the left edge to the middle, then stays.
  auto slide = KeyframeAnimation::Create("position");
  slide->setValues({Point{-240, 60}, Point{200, 60}, Point{200, 60}});
  slide->setKeyTimes({0, 0.6, 1});
  slide->setCalculationMode(CalculationMode::Linear);
  slide->setBeginTime(kStart);
  slide->setDuration(2.0);
  slide->setFillMode(FillMode::Forwards);
  slide->setRemovedOnCompletion(false);
  panel->addAnimation(slide, "slide");
  panel->setPosition({200, 60});
  return panel;
}

Ref<Layer> MakeRing() {
  auto ring = ShapeLayer::Create();
  ring->setAnchorPoint({0, 0});
  ring->setFrame(MakeRect(820, 300, 200, 200));
  auto path = Path::Create();
  path->addRect(MakeRect(0, 0, 200, 200));
  path->addRoundedRect(MakeRect(40, 40, 120, 120), 60, 60);
  ring->setPath(path);
  ring->setFillRule(FillRule::EvenOdd);
  ring->setFillColor(Color::RGBA(0.2, 0.7, 0.9, 1));
  auto fade = BasicAnimation::Create("opacity");
  fade->setFromValue(0.0);
  fade->setToValue(1.0);
  fade->setBeginTime(kStart + 0.5);
  fade->setDuration(1.0);
  fade->setFillMode(FillMode::Both);
  fade->setRemovedOnCompletion(false);
  ring->addAnimation(fade, "fade");
  return ring;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : "out/demo";
  host::CreateApplication();
  host::SetManualClock(kStart);

  host::GameWindowOptions options;
  options.size = {1280, 720};
  Ref<Window> window = host::CreateGameWindow(options);
  host::GameContentView* game = host::GameViewOf(*window);

  // A layer-hosting view over the game view; its root has the origin at the
  // top left, like the overlays.
  auto root = Layer::Create();
  root->setAnchorPoint({0, 0});
  root->setGeometryFlipped(true);
  root->setFrame(game->bounds());
  auto overlay = View::Create(game->bounds());
  overlay->setAutoresizingMask(kViewWidthSizable | kViewHeightSizable);
  overlay->setLayer(root);
  overlay->setWantsLayer(true);
  game->addSubview(overlay, WindowOrderingMode::Above, nullptr);

  Transaction::Begin();
  Transaction::SetDisableActions(true);
  root->addSublayer(MakePanel());
  root->addSublayer(MakeRing());
  Transaction::Commit();

  for (int f = 0; f < kFrames; ++f) {
    const double t = kStart + static_cast<double>(f) / kFramesPerSecond;
    // The game's own frame: a slowly changing sky.
    const double phase = static_cast<double>(f) / kFrames;
    host::SetViewContent(*game, Color::RGBA(0.1, 0.15 + 0.3 * phase, 0.35 + 0.2 * phase, 1));
    Ref<Image> frame = host::RenderWindow(*window, t);
    char name[64];
    std::snprintf(name, sizeof name, "/frame_%03d.png", f);
    if (!frame || !host::WritePNG(*frame, out + name)) {
      std::fprintf(stderr, "hollowmere-demo: cannot write %s%s\n", out.c_str(), name);
      return 1;
    }
    host::Advance(1.0 / kFramesPerSecond);
  }
  std::printf("hollowmere-demo: wrote %d frames to %s\n", kFrames, out.c_str());
  return 0;
}
