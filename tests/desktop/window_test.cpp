// The desktop backend's windows as a user meets them: the window on the
// display at its size showing the compositor's frames, clicks through the
// overlays, a resize by the window server, the wheel reaching GesturePad.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "desktop_fixture.h"
#include "libraries.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "scene.h"

using namespace platform;

namespace {

constexpr int kW = 640, kH = 360;

class DesktopWindowTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host::GameWindowOptions options;
    options.size = {kW, kH};
    window = host::CreateGameWindow(options);
    window->setTitle("Hollowmere window test");
    gameView = host::GameViewOf(*window);
    host::SetViewContent(*gameView, demo::Landscape(0));
    id = WaitForWindowNamed("^Hollowmere window test$");
    ASSERT_FALSE(id.empty()) << "the window did not appear";
  }

  // Critters walking and the sample photo in its box, as the demo shows them.
  void OpenOverlays() {
    auto& c = libs.critters;
    ASSERT_TRUE(c.complete && libs.picture.complete);
    ASSERT_EQ(c.Open(demo::kCritterRate), 1) << c.Problem();
    const auto atlas = demo::CritterAtlas();
    const auto shadow = demo::ShadowImage();
    ASSERT_EQ(c.ImageRows(0, demo::kCell * demo::kCells, demo::kCell, atlas.data(), 0,
                          demo::kCell, 0), 1);
    ASSERT_EQ(c.ImageDone(0), 1);
    ASSERT_EQ(c.ImageRows(1, 32, 16, shadow.data(), 0, 16, 0), 1);
    ASSERT_EQ(c.ImageDone(1), 1);
    for (int chunk = 0; chunk < 4; ++chunk) {
      const auto floats = demo::MakeChunk(chunk * demo::kChunkFrames, 0, 0);
      ASSERT_EQ(c.Submit(floats.data(), static_cast<int32_t>(floats.size()), demo::kScreenW,
                         demo::kScreenH), 1) << c.Problem();
    }
    Ref<Image> photo = demo::SamplePhoto(320, 200);
    std::vector<uint8_t> png;
    ASSERT_TRUE(EncodePng(*photo, &png));
    ASSERT_EQ(libs.picture.Open(png.data(), static_cast<int32_t>(png.size()), 0, 0, 0, 0, 0, 1),
              1) << c.Problem();
    ASSERT_TRUE(host::RunUntil([&] { return libs.picture.State() >= 2; }, 10));
    const demo::PictureKeyframe still[2] = {{1, 0, 0}, {1, 0, 0}};
    ASSERT_EQ(libs.picture.Place(kW, kH, still, 2, 360, 40, 240, 150, 380, 120, 60, 40, 10, 5), 1)
        << c.Problem();
  }

  static bool EncodePng(const Image& image, std::vector<uint8_t>* out) {
    const std::string path = ::testing::TempDir() + "/desktop_photo.png";
    if (!host::WritePNG(image, path)) return false;
    const CommandResult r = RunCommand("cat " + Quote(path));
    out->assign(r.out.begin(), r.out.end());
    return r.status == 0 && !out->empty();
  }

  demo::Libraries libs{HM_PLUGIN_DIR};
  Ref<Window> window;
  host::GameContentView* gameView = nullptr;
  std::string id;
};

// The share of pixels of shot that differ from frame by more than 6 levels
// in any channel.
double Differing(const std::vector<uint8_t>& shot, const Image& frame) {
  long off = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t want[4];
      host::PixelAt(frame, x, y, want);
      const uint8_t* got = &shot[(static_cast<size_t>(y) * kW + x) * 4];
      for (int ch = 0; ch < 3; ++ch) {
        if (std::abs(int{got[ch]} - int{want[ch]}) > 6) {
          ++off;
          break;
        }
      }
    }
  }
  return static_cast<double>(off) / (kW * kH);
}

TEST_F(DesktopWindowTest, ShowsTheCompositorsFrameAtItsSize) {
  OpenOverlays();
  if (HasFatalFailure()) return;
  Pump(0.5);
  const std::string geometry = Xdotool("getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 640x360"), std::string::npos) << geometry;

  const double before = CurrentMediaTime();
  const std::vector<uint8_t> shot = Screenshot(id, kW, kH);
  const double after = CurrentMediaTime();
  ASSERT_FALSE(shot.empty()) << "import could not read the window";
  // The frame on screen is the one of the last refresh before the shot:
  // the best match among the frames of the times around it.
  double best = 1, bestTime = 0;
  for (double t = before - 0.25; t <= after; t += 1.0 / 120) {
    const double d = Differing(shot, *host::RenderWindow(*window, t));
    if (d < best) best = d, bestTime = t;
  }
  EXPECT_LT(best, 0.002) << "closest frame at " << bestTime - before << " s from the shot";
  // Not a blank window: critters and the picture are in it.
  auto stats = host::FrameStatisticsOf(*window);
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->shown, 10);
  EXPECT_GT(stats->compositorSecondsMean, 0);
  EXPECT_GE(stats->frameSecondsMean, stats->compositorSecondsMean);
}

TEST_F(DesktopWindowTest, AClickReachesTheGameViewThroughTheOverlays) {
  OpenOverlays();
  if (HasFatalFailure()) return;
  Pump(0.3);
  // Over the picture's box, which lies over the game view.
  Xdotool("mousemove --window " + id + " 400 100 click 1");
  ASSERT_TRUE(host::RunUntil([&] { return gameView->clicks() == 1; }, 5));
  EXPECT_DOUBLE_EQ(gameView->lastClick().x, 400);
  EXPECT_DOUBLE_EQ(gameView->lastClick().y, kH - 100);  // origin bottom left
  EXPECT_TRUE(
      host::RunUntil([&] { return gameView->eventCount(EventType::LeftMouseUp) == 1; }, 5));
}

TEST_F(DesktopWindowTest, AResizeByTheWindowServerRelaysOutTheOverlays) {
  OpenOverlays();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(gameView->subviews().empty());
  Xdotool("windowsize " + id + " 800 500");
  ASSERT_TRUE(host::RunUntil(
      [&] { return window->frame().size.width == 800 && window->frame().size.height == 500; },
      5))
      << Xdotool("getwindowgeometry " + id);
  EXPECT_EQ(gameView->frame().size.width, 800);
  for (const auto& overlay : gameView->subviews()) {
    EXPECT_EQ(overlay->frame().size.width, 800);
    EXPECT_EQ(overlay->frame().size.height, 500);
  }
  Pump(0.3);
  ASSERT_FALSE(Screenshot(id, 800, 500).empty());

  // A new title keeps the user's size; a size the game sets reaches the
  // native window.
  window->setTitle("Hollowmere window test, resized");
  Pump(0.3);
  EXPECT_NE(Xdotool("getwindowgeometry " + id).find("Geometry: 800x500"), std::string::npos);
  host::ResizeWindow(*window, {700, 400});
  EXPECT_TRUE(host::RunUntil(
      [&] {
        return Xdotool("getwindowgeometry " + id).find("Geometry: 700x400") != std::string::npos;
      },
      5))
      << Xdotool("getwindowgeometry " + id);
  EXPECT_EQ(window->frame().size.width, 700);
}

TEST_F(DesktopWindowTest, WheelButtonsReachGesturePadAsLineScrolls) {
  auto& pad = libs.trackpad;
  ASSERT_TRUE(pad.complete);
  ASSERT_EQ(pad.Start(), 1);
  Xdotool("mousemove --window " + id + " 200 200");
  Pump(0.2);
  const struct {
    const char* name;
    int button;
    float deltaX, deltaY;
  } kCases[] = {
      {"up", 4, 0, 1}, {"down", 5, 0, -1}, {"left", 6, 1, 0}, {"right", 7, -1, 0}};
  int sent = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Xdotool("mousemove --window " + id + " 200 200 click " + std::to_string(c.button));
    ++sent;
    demo::TrackpadEvent record{};
    ASSERT_TRUE(host::RunUntil([&] { return pad.Read(&record, 1) == 1; }, 5))
        << "scroll events at the game view: " << gameView->eventCount(EventType::ScrollWheel)
        << ", all events: " << gameView->eventCount();
    EXPECT_EQ(record.kind, 1);
    EXPECT_EQ(record.flags, 0);  // lines, not precise
    EXPECT_EQ(record.phase, 0);
    EXPECT_EQ(record.momentumPhase, 0);
    EXPECT_FLOAT_EQ(record.deltaX, c.deltaX);
    EXPECT_FLOAT_EQ(record.deltaY, c.deltaY);
    EXPECT_NEAR(record.timestamp, SystemUptime(), 5);
    EXPECT_EQ(gameView->eventCount(EventType::ScrollWheel), sent);
  }
  pad.Stop();
}

}  // namespace

namespace {

// The main loop on the desktop: GLib's main context runs main-queue work
// posted from another thread, sync calls from there and timers, between
// GTK's events.
TEST_F(DesktopTest, MainQueueWorkSyncAndTimersRunInGLibsLoop) {
  std::atomic<int> asyncRan{0}, syncRan{0};
  bool timerFired = false;
  const double posted = SystemUptime();
  dispatch::MainQueue().after(dispatch::MakeTime(dispatch::kTimeNow, 50'000'000),
                              [&] { timerFired = true; });
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      dispatch::MainQueue().async([&] { ++asyncRan; });
      dispatch::MainQueue().sync([&] {
        EXPECT_TRUE(dispatch::IsMainThread());
        ++syncRan;
      });
    }
  });
  EXPECT_TRUE(host::RunUntil([&] { return syncRan == 20 && asyncRan == 20 && timerFired; }, 5));
  other.join();
  EXPECT_GE(SystemUptime() - posted, 0.05);  // the timer kept its deadline
  EXPECT_STREQ(host::BackendName(), "desktop");
  // The manual clock is the headless backend's.
  host::SetManualClock(5);
  EXPECT_FALSE(host::ClockIsManual());
  EXPECT_GT(CurrentMediaTime(), 5);
}

}  // namespace
