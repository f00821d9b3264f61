// Placing the picture: the box, image and mask geometry, the hole and its
// rounded ends, the pan and zoom, refused placements; fades and close.
#include <cmath>
#include <cstring>
#include <limits>

#include "picture_api.h"

using namespace platform;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A decoded, unplaced picture of one colour on a green background.
class PicturePlaceTest : public PictureTest {
 protected:
  void SetUp() override {
    PictureTest::SetUp();
    ASSERT_EQ(Open(PngOf(16, 9, Solid(kRed))), 1);
    FinishDecodes();
  }
};

TEST_F(PicturePlaceTest, TheExamplesBoxImageAndMaskGeometry) {
  // Design 1920 by 1080 on the 960 by 540 view: scale one half.
  ASSERT_EQ(Place({.designWidth = 1920,
                   .designHeight = 1080,
                   .keyframes = {{1, 0.5f, 0}, {1, 0.5f, 0}},
                   .boxX = 100,
                   .boxY = 50,
                   .boxWidth = 400,
                   .boxHeight = 300}),
            1);
  EXPECT_EQ(Committed<Rect>(*Host(), "bounds"), MakeRect(0, 0, 960, 540));
  EXPECT_EQ(Box()->frame(), MakeRect(50, 25, 200, 150));
  EXPECT_EQ(Committed<Rect>(*ImageLayer(), "bounds"), MakeRect(0, 0, 200, 150));
  EXPECT_EQ(Committed<Point>(*ImageLayer(), "position"), (Point{100, 75}));
  Ref<Layer> mask = Box()->mask();
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(Committed<Rect>(*mask, "bounds"), MakeRect(0, 0, 200, 150));
  // A keyframe x of 0.5 shifts the image by 100 points: the box's left half
  // shows the background, the right half the image, and nothing outside.
  const Transform3D t = Committed<Transform3D>(*ImageLayer(), "transform");
  EXPECT_EQ(t.m41, 100);
  Ref<Image> frame = Render(Now());
  EXPECT_EQ(Hex(Pixel(*frame, 60, 100)), Hex(kGreen));
  EXPECT_EQ(Hex(Pixel(*frame, 240, 100)), Hex(kRed));
  EXPECT_EQ(Hex(Pixel(*frame, 40, 100)), Hex(kGrey));
  EXPECT_EQ(Hex(Pixel(*frame, 260, 100)), Hex(kGrey));
  EXPECT_EQ(Hex(Pixel(*frame, 240, 180)), Hex(kGrey));
}

TEST_F(PicturePlaceTest, TheHoleShowsTheGameWithItsCornersRoundedAsAsked) {
  // Hole (200, 100) to (600, 300) in the box (0, 0) to (960, 540).
  const struct {
    const char* name;
    float width, height, radius;
    uint32_t centre, corner;  // the hole's centre, one point in from its corner
  } kCases[] = {
      {"square corners", 400, 200, 0, kGrey, kGrey},
      {"a negative radius is square", 400, 200, -20, kGrey, kGrey},
      // Mended: a NaN radius is dropped, square corners.
      {"a NaN radius is square", 400, 200, kNaN, kGrey, kGrey},
      {"a radius past half the side: fully round ends", 400, 200, 1000, kGrey, kRed},
      {"no hole without a width", 0, 200, 50, kRed, kRed},
      {"no hole without a height", 400, 0, 50, kRed, kRed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Place({.holeX = 200,
                     .holeY = 100,
                     .holeWidth = c.width,
                     .holeHeight = c.height,
                     .holeRadius = c.radius}),
              1);
    Ref<Image> frame = Render(Now());
    EXPECT_EQ(Hex(Pixel(*frame, 400, 200)), Hex(c.centre));
    EXPECT_EQ(Hex(Pixel(*frame, 202, 102)), Hex(c.corner));
    EXPECT_EQ(Hex(Pixel(*frame, 150, 200)), Hex(kRed));  // outside the hole
  }
  // Fully round ends: radius 100 (half the height); at the middle of the
  // left end the hole reaches its edge, near the top-left corner it does not.
  ASSERT_EQ(Place({.holeX = 200, .holeY = 100, .holeWidth = 400, .holeHeight = 200,
                   .holeRadius = 1000}),
            1);
  Ref<Image> frame = Render(Now());
  EXPECT_EQ(Hex(Pixel(*frame, 202, 200)), Hex(kGrey));
  EXPECT_EQ(Hex(Pixel(*frame, 230, 115)), Hex(kRed));
  EXPECT_EQ(Hex(Pixel(*frame, 300, 102)), Hex(kGrey));
}

TEST_F(PicturePlaceTest, ThePanGrowsLinearlyOverAPeriodAndSnapsBack) {
  const double origin = Now() - api.Age();
  ASSERT_EQ(Place({.keyframes = {{1, 0, 0}, {2, 0, 0}}, .panPeriod = 10}), 1);
  const struct {
    double at;  // seconds after the origin
    double scale;
  } kSamples[] = {{0, 1}, {2.5, 1.25}, {5, 1.5}, {9.999, 1.9999}, {10, 1}, {15, 1.5}, {25, 1.5}};
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.at);
    const auto t = Presented<Transform3D>(*ImageLayer(), "transform", origin + s.at);
    EXPECT_NEAR(t.m11, s.scale, 1e-9);
    EXPECT_NEAR(t.m22, s.scale, 1e-9);
    EXPECT_NEAR(t.m41, 0, 1e-9);
  }
  // The resting transform beneath the animation is the first keyframe's.
  EXPECT_EQ(Committed<Transform3D>(*ImageLayer(), "transform").m11, 1);
  // A new placement continues the pan where it was: same phase, same origin.
  ASSERT_EQ(Place({.keyframes = {{1, 0, 0}, {2, 0, 0}}, .panPeriod = 10}), 1);
  EXPECT_NEAR(Presented<Transform3D>(*ImageLayer(), "transform", origin + 15).m11, 1.5, 1e-9);
}

TEST_F(PicturePlaceTest, ThePanZoomsAboutTheBoxCentreAndShiftsInBoxPoints) {
  // Half period: scale 1.5 and x 0.25 of the 960-point box (240 points).
  const double origin = Now() - api.Age();
  ASSERT_EQ(Place({.keyframes = {{1, 0, 0}, {2, 0.5f, 0}}, .panPeriod = 10}), 1);
  const auto t = Presented<Transform3D>(*ImageLayer(), "transform", origin + 5);
  EXPECT_NEAR(t.m11, 1.5, 1e-9);
  EXPECT_NEAR(t.m41, 240, 1e-9);
  EXPECT_NEAR(t.m42, 0, 1e-9);
}

TEST_F(PicturePlaceTest, BadPlacementsChangeNothing) {
  ASSERT_EQ(Place({.boxX = 10, .boxY = 20, .boxWidth = 100, .boxHeight = 50}), 1);
  const Rect before = Box()->frame();
  const struct {
    const char* name;
    Placement p;
  } kCases[] = {
      {"one keyframe", {.keyframes = {{1, 0, 0}}}},
      {"pan period 0", {.panPeriod = 0}},
      {"a negative box width", {.boxWidth = -5}},
      {"box height NaN", {.boxHeight = kNaN}},
      {"design width 0", {.designWidth = 0}},
      {"design height negative", {.designHeight = -1}},
      // Mended: every non-finite value is refused.
      {"box x NaN", {.boxX = kNaN}},
      {"box width infinite", {.boxWidth = kInf}},
      {"pan period infinite", {.panPeriod = kInf}},
      {"a keyframe scale NaN", {.keyframes = {{1, 0, 0}, {kNaN, 0, 0}}}},
      {"a keyframe y infinite", {.keyframes = {{1, 0, -kInf}, {1, 0, 0}}}},
      {"a cut hole at NaN", {.holeX = kNaN, .holeWidth = 10, .holeHeight = 10}},
      {"an infinite hole", {.holeWidth = kInf, .holeHeight = 10}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Place(c.p), 0);
    EXPECT_EQ(Problem(), "bad place");
    EXPECT_EQ(Box()->frame(), before);
  }
  const float frames[6] = {1, 0, 0, 1, 0, 0};
  EXPECT_EQ(api.Place(960, 540, nullptr, 2, 0, 0, 960, 540, 0, 0, 0, 0, 0, 10), 0);
  EXPECT_EQ(Problem(), "bad place");
  // A hole value that does not count (no hole is cut) is no reason to refuse.
  EXPECT_EQ(api.Place(960, 540, frames, 2, 0, 0, 960, 540, kNaN, kNaN, 0, 0, kNaN, 10), 1);
}

TEST_F(PicturePlaceTest, KeyframesAreReadFromAnyAddress) {
  // The records one byte past an aligned address.
  alignas(4) uint8_t raw[1 + 24];
  const PictureKeyframe frames[2] = {{1, 0.25f, 0}, {1, 0.25f, 0}};
  std::memcpy(raw + 1, frames, sizeof frames);
  ASSERT_EQ(api.Place(960, 540, raw + 1, 2, 0, 0, 960, 540, 0, 0, 0, 0, 0, 10), 1);
  EXPECT_EQ(Committed<Transform3D>(*ImageLayer(), "transform").m41, 240);
}

TEST_F(PictureTest, PlaceWithoutAPictureOrAViewSize) {
  EXPECT_EQ(Place({}), 0);
  EXPECT_EQ(Problem(), "place without open");
  ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed))), 1);
  host::ResizeWindow(*window, {0, 0});
  EXPECT_EQ(Place({}), 0);
  EXPECT_EQ(Problem(), "no view size");
  host::ResizeWindow(*window, {960, 540});
  EXPECT_EQ(Place({}), 1);
  EXPECT_EQ(Problem(), "no view size");  // success leaves the text alone
}

// Mended: placements with extreme finite values, which the placement
// accepts, never cost the window. The box takes the left half of the view;
// through a whole pan cycle every frame renders, the game's frame shows
// right of the box, and the box shows what its values make of it.
TEST_F(PictureTest, ExtremeFinitePlacementsLeaveTheRestOfTheWindow) {
  const struct {
    const char* name;
    Placement p;
    bool whileDecoding;
  } kCases[] = {
      {"keyframes (2.24e20, 1.9e28, 0) to (1, 0, 0)",
       {.keyframes = {{2.24e20f, 1.9e28f, 0}, {1, 0, 0}}, .boxWidth = 480}, false},
      {"the same, placed while the picture decodes",
       {.keyframes = {{2.24e20f, 1.9e28f, 0}, {1, 0, 0}}, .boxWidth = 480}, true},
      {"zooms 2.24e20, 1.9e28 and 0",
       {.keyframes = {{2.24e20f, 0, 0}, {1.9e28f, 0, 0}, {0, 0, 0}}, .boxWidth = 480}, false},
      {"shifts 2.24e20, 1.9e28 and 0",
       {.keyframes = {{1, 2.24e20f, 1.9e28f}, {1, 1.9e28f, 0}, {1, 0, 0}}, .boxWidth = 480},
       true},
      {"a hole 7e34 design units away",
       {.boxWidth = 480, .holeX = 7e34f, .holeY = 7e34f, .holeWidth = 100, .holeHeight = 100,
        .holeRadius = 10},
       false},
      {"a hole 7e34 units wide around the box",
       {.boxWidth = 480, .holeX = -3.5e34f, .holeY = -3.5e34f, .holeWidth = 7e34f,
        .holeHeight = 7e34f, .holeRadius = 1e33f},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.whileDecoding) host::HoldGlobalQueues(true);
    ASSERT_EQ(Open(PngOf(16, 9, Solid(kRed))), 1);
    ASSERT_EQ(Place(c.p), 1);
    host::HoldGlobalQueues(false);
    FinishDecodes();
    for (double at = 0; at < 10; at += 0.25) {
      Ref<Image> frame = Render(Now() + at);
      ASSERT_NE(frame, nullptr) << at;
      EXPECT_EQ(Hex(Pixel(*frame, 720, 270)), Hex(kGrey)) << at;
      // Inside the box: the picture, its background, or the game through
      // the hole; never anything else.
      const uint32_t box = Pixel(*frame, 240, 270);
      EXPECT_TRUE(box == kRed || box == kGreen || box == kGrey) << at << " " << Hex(box);
    }
    api.Close(1);
  }
}

// ---- Fades and close ------------------------------------------------------------

TEST_F(PicturePlaceTest, AFadeOutTakesTheWholePictureAndOnlyTheFirstCounts) {
  ASSERT_EQ(Place({.boxWidth = 480}), 1);  // the right half of the view is the game's
  const double t0 = Now();
  api.Fade(2);
  api.Fade(10);  // ignored while the first runs
  EXPECT_NEAR(Presented<double>(*Host(), "opacity", t0 + 1), 0.5, 1e-9);
  EXPECT_NEAR_RGBA(At(240, 270, t0 + 1), 0xc04040ffu, 1);  // red half over grey
  EXPECT_EQ(Hex(At(240, 270, t0 + 3)), Hex(kGrey));      // stays invisible
  host::Advance(5);
  api.Fade(1);  // faded: still nothing
  EXPECT_EQ(Hex(At(240, 270, Now())), Hex(kGrey));
  EXPECT_EQ(api.IsOpen(), 1);
}

TEST_F(PicturePlaceTest, AFadeOfNothingLastsOneHundredthOfASecond) {
  for (float seconds : {0.0f, -1.0f, kNaN}) {
    SCOPED_TRACE(seconds);
    ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed))), 1);
    const double t0 = Now();
    api.Fade(seconds);
    EXPECT_NEAR(Presented<double>(*Host(), "opacity", t0 + 0.005), 0.5, 1e-9);
    EXPECT_EQ(Presented<double>(*Host(), "opacity", t0 + 0.01), 0);
  }
}

TEST_F(PicturePlaceTest, CloseWaitsForARunningFadeUnlessAskedToGoAtOnce) {
  api.Fade(2);
  api.Close(0);
  host::Advance(2.04);
  EXPECT_EQ(api.IsOpen(), 1);
  host::Advance(0.02);
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_TRUE(gameView->subviews().empty());

  ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed))), 1);
  api.Fade(2);
  api.Close(1);
  EXPECT_EQ(api.IsOpen(), 0);

  // Without a fade, or after it ran out, close removes at once.
  ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed))), 1);
  api.Close(0);
  EXPECT_EQ(api.IsOpen(), 0);
  ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed))), 1);
  api.Fade(1);
  host::Advance(1.5);
  api.Close(0);
  EXPECT_EQ(api.IsOpen(), 0);
}

TEST_F(PicturePlaceTest, AnOpenDuringAPendingCloseStays) {
  api.Fade(1);
  api.Close(0);
  ASSERT_EQ(Open(PngOf(4, 4, Solid(kBlue))), 1);
  FinishDecodes();
  ASSERT_EQ(Place({}), 1);
  host::Advance(5);
  EXPECT_EQ(api.IsOpen(), 1);
  EXPECT_EQ(Hex(At(480, 270, Now())), Hex(kBlue));
  // The new picture can fade again: removal reset the fade.
  api.Fade(1);
  EXPECT_NEAR(Presented<double>(*Host(), "opacity", Now() + 0.5), 0.5, 1e-9);
}

TEST_F(PicturePlaceTest, AFadeTooLongToCountNeverEndsTheWait) {
  // Mended: the delay saturates; the removal never comes instead of coming
  // at once or at some wrapped time.
  api.Fade(1e30f);
  api.Close(0);
  host::Advance(1e6);
  EXPECT_EQ(api.IsOpen(), 1);
  api.Close(1);
  EXPECT_EQ(api.IsOpen(), 0);
}

}  // namespace
