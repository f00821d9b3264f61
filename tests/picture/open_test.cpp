// Opening a picture: the tree over the game view, the decode off the main
// thread and its hand-back, stale and failed decodes, the colour space and
// the info line, age and fade-in.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "image_bytes.h"
#include "picture_api.h"
#include "platform/utf8.h"

using namespace platform;

namespace {

// Red on the left half, blue on the right.
const PixelFn kRedBlue = [](int x, int) { return x < 8 ? kRed : kBlue; };

TEST(PictureOpen, VersionAndNothingOpenBeforeAnything) {
  PictureApi api;
  EXPECT_EQ(api.Version(), 1);
  EXPECT_EQ(api.State(), 0);
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_EQ(api.Age(), -1.0);
  EXPECT_STREQ(api.Info(), "");
}

TEST_F(PictureTest, DecodedButUnplacedShowsNothingThenPlacedShowsThePicture) {
  ASSERT_EQ(Open(PngOf(16, 8, kRedBlue)), 1);
  EXPECT_EQ(api.IsOpen(), 1);
  EXPECT_EQ(Problem(), "");
  // The tree is on top of the game view at once, the box hidden.
  ASSERT_NE(Host(), nullptr);
  EXPECT_EQ(gameView->subviews().back()->frame(), MakeRect(0, 0, 960, 540));
  EXPECT_TRUE(BoxHidden());
  FinishDecodes();
  EXPECT_EQ(api.State(), 2);
  EXPECT_TRUE(BoxHidden());
  EXPECT_EQ(Hex(At(100, 270, Now())), Hex(kGrey));

  ASSERT_EQ(Place({}), 1);
  EXPECT_FALSE(BoxHidden());
  // 16 by 8 filled into 960 by 540: aspect fill, red left, blue right.
  EXPECT_EQ(Hex(At(100, 270, Now())), Hex(kRed));
  EXPECT_EQ(Hex(At(860, 270, Now())), Hex(kBlue));
  // The image is opaque R, G, B, X in sRGB, at the picture's own size.
  Ref<Image> contents = Committed<Ref<Image>>(*ImageLayer(), "contents");
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(contents->width(), 16u);
  EXPECT_EQ(contents->alphaInfo(), AlphaInfo::NoneSkipLast);
  EXPECT_EQ(contents->colorSpace()->name(), kColorSpaceSRGB);
  // A click over the picture reaches the game.
  host::Click(*window, {100, 270});
  EXPECT_EQ(gameView->clicks(), 1);
}

TEST_F(PictureTest, PlacedBeforeTheDecodeShowsWhenTheImageArrives) {
  host::HoldGlobalQueues(true);
  ASSERT_EQ(Open(PngOf(16, 8, Solid(kRed))), 1);
  ASSERT_EQ(Place({}), 1);
  EXPECT_EQ(api.State(), 1);
  EXPECT_TRUE(BoxHidden());
  host::HoldGlobalQueues(false);
  FinishDecodes();
  EXPECT_FALSE(BoxHidden());
  EXPECT_EQ(Hex(At(480, 270, Now())), Hex(kRed));
}

TEST_F(PictureTest, OfTwoQuickOpensNoFrameEverShowsTheFirst) {
  const Bytes first = PngOf(512, 512, Solid(kRed)), second = PngOf(16, 16, Solid(kBlue));
  ASSERT_EQ(Open(first), 1);
  ASSERT_EQ(Place({}), 1);
  ASSERT_EQ(Open(second), 1);
  ASSERT_EQ(Place({}), 1);
  // Every frame until the second picture shows: never red.
  for (int turn = 0; turn < 10000 && api.State() != 2; ++turn) {
    host::RunOnce();
    EXPECT_NE(Hex(At(480, 270, Now())), Hex(kRed));
    std::this_thread::yield();
  }
  FinishDecodes();
  EXPECT_EQ(Hex(At(480, 270, Now())), Hex(kBlue));
  EXPECT_EQ(gameView->subviews().size(), 1u);  // the first tree is gone

  // Held back, so that the first decode surely finishes after the second open.
  host::HoldGlobalQueues(true);
  ASSERT_EQ(Open(first), 1);
  ASSERT_EQ(Open(second), 1);
  ASSERT_EQ(Place({}), 1);
  host::HoldGlobalQueues(false);
  FinishDecodes();
  EXPECT_EQ(Hex(At(480, 270, Now())), Hex(kBlue));
}

TEST_F(PictureTest, ACloseBeforeTheDecodeEndsDropsTheResult) {
  host::HoldGlobalQueues(true);
  ASSERT_EQ(Open(PngOf(16, 8, Solid(kRed))), 1);
  api.Close(1);
  host::HoldGlobalQueues(false);
  FinishDecodes();
  EXPECT_EQ(api.State(), 0);
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_TRUE(gameView->subviews().empty());
  EXPECT_EQ(Problem(), "");
}

TEST_F(PictureTest, BytesThatDoNotDecodeLeaveTheTreeWithTheBoxHidden) {
  const Bytes jpeg = JpegBytes(64, 48);
  const struct {
    const char* name;
    Bytes bytes;
  } kCases[] = {
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"a JPEG start marker alone", Bytes{0xFF, 0xD8, 0xFF}},
      {"a PNG signature alone", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}},
      // Within the pixel budget's reach, refused before any pixel memory.
      {"a JPEG declaring 20000 by 20000", WithDeclaredSize(jpeg, 20000, 20000)},
      {"a PNG declaring 12000 by 12000", WithDeclaredSize(PngBytes(64, 48, false), 12000, 12000)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host::HoldGlobalQueues(true);
    ASSERT_EQ(Open(c.bytes), 1);
    EXPECT_EQ(api.State(), 1);
    host::HoldGlobalQueues(false);
    FinishDecodes();
    EXPECT_EQ(api.State(), -1);
    EXPECT_EQ(Problem(), "the picture did not decode");
    EXPECT_EQ(api.IsOpen(), 1);
    ASSERT_EQ(Place({}), 1);
    EXPECT_TRUE(BoxHidden());
    EXPECT_EQ(Hex(At(480, 270, Now())), Hex(kGrey));
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Bytes of address space this process has mapped now.
size_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kb = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kb;
      break;
    }
  }
  return kb * 1024;
}

TEST_F(PictureTest, ADecodeThatRunsOutOfMemoryDidNotDecodeAndNothingElseFails) {
  // 12 megapixels decode straight into a 48 MB redraw: allow 32 MB more
  // than is mapped now (the queues' threads already running).
  const Bytes jpeg = JpegOf(4000, 3000, Solid(kRed));
  ASSERT_TRUE(host::WaitForGlobalQueuesIdle(30));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = MappedBytes() + (32u << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  ASSERT_EQ(Open(jpeg), 1);
  const bool idle = host::WaitForGlobalQueuesIdle(30);
  host::Drain();
  setrlimit(RLIMIT_AS, &old);
  ASSERT_TRUE(idle);
  EXPECT_EQ(api.State(), -1);
  EXPECT_EQ(Problem(), "the picture did not decode");
  EXPECT_EQ(api.IsOpen(), 1);
  // With the memory back, the same picture decodes.
  ASSERT_EQ(Open(jpeg), 1);
  FinishDecodes();
  EXPECT_EQ(api.State(), 2);
}

TEST_F(PictureTest, QuickOpensOfAHugePictureDecodeOneAtATimeInOnePicturesMemory) {
  // Mended: every open's decode ran to its end beside the others, each
  // with about 2.3 copies of the picture, so under an address limit the
  // newest failed. A few hundred bytes declaring 11585 by 11585 (just within
  // the pixel budget) decode to a 537 MB picture: allow one and a half of
  // it more than is mapped now, and open it six times 50 ms apart.
  const Bytes huge = WithDeclaredSize(JpegBytes(64, 48), 11585, 11585);
  ASSERT_TRUE(host::WaitForGlobalQueuesIdle(30));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit tight = old;
  const size_t picture = size_t(11585) * 11585 * 4;
  tight.rlim_cur = MappedBytes() + picture + picture / 2;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  bool opened = true;
  for (int i = 0; i < 6; ++i) {
    opened = opened && Open(huge) == 1;
    // On the real clock: the fixture's media clock is a manual one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) {
      host::RunOnce();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const bool idle = host::WaitForGlobalQueuesIdle(120);
  host::Drain();
  setrlimit(RLIMIT_AS, &old);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(idle);
  EXPECT_EQ(api.State(), 2);
  EXPECT_EQ(Problem(), "");
  api.Close(1);
}
#endif

TEST_F(PictureTest, ThePictureGoesAboveEveryViewOfTheGameViewTheCrittersIncluded) {
  ASSERT_EQ(api.CrittersOpen(60), 1);
  ASSERT_EQ(gameView->subviews().size(), 1u);
  const Ref<View> critters = gameView->subviews().front();
  ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed))), 1);
  ASSERT_EQ(gameView->subviews().size(), 2u);
  EXPECT_EQ(gameView->subviews().front(), critters);
  EXPECT_EQ(gameView->subviews().back()->layer(), Host());
  EXPECT_EQ(gameView->subviews().back()->autoresizingMask(), 18u);
}

TEST_F(PictureTest, NoBytesRemovesTheEarlierPicture) {
  ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed))), 1);
  const uint8_t one = 0;
  for (auto [bytes, length] : {std::pair<const void*, int32_t>{nullptr, 10}, {&one, 0}, {&one, -1}}) {
    ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed))), 1);
    EXPECT_EQ(api.Open(bytes, length, 0, 0, 0, 0, 0, 1), 0);
    EXPECT_EQ(Problem(), "no picture bytes");
    EXPECT_EQ(api.IsOpen(), 0);
    EXPECT_EQ(api.State(), 0);
    EXPECT_EQ(api.Age(), -1.0);
    EXPECT_TRUE(gameView->subviews().empty());
  }
  // A successful open clears the text, a critter failure included.
  EXPECT_EQ(api.CrittersOpen(0), 0);
  EXPECT_EQ(Problem(), "bad rate");
  ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed))), 1);
  EXPECT_EQ(Problem(), "");
}

TEST_F(PictureTest, TransparencyIsDroppedToBlack) {
  // Left: transparent red; middle: half-transparent red; right: opaque red.
  const Bytes png = PngOf(24, 8, [](int x, int) {
    return x < 8 ? 0xff000000u : x < 16 ? 0xff000080u : kRed;
  });
  // A white background and a white game frame, so that neither can pass for
  // the black that must show.
  ASSERT_EQ(Open(png, 0, 0, Color::RGBA(1, 1, 1, 1)), 1);
  host::SetViewContent(*gameView, Color::RGBA(1, 1, 1, 1));
  FinishDecodes();
  ASSERT_EQ(Place({.boxWidth = 720, .boxHeight = 240}), 1);  // 3:1, the picture's shape
  EXPECT_EQ(Hex(At(120, 120, Now())), Hex(kBlack));
  EXPECT_NEAR_RGBA(At(360, 120, Now()), 0x800000ffu, 1);
  EXPECT_EQ(Hex(At(600, 120, Now())), Hex(kRed));
}

// ---- The colour space and the info line ---------------------------------------

TEST_F(PictureTest, InfoLineNamesTheGameLayerAndItsColourSpace) {
  const struct {
    const char* name;
    host::GameWindowOptions options;
    const char* info;
    std::string_view used;  // the colour space of the background and the image
  } kCases[] = {
      {"a Metal layer's space",
       {.size = {960, 540},
        .metalLayer = true,
        .metalColorSpace = ColorSpace::CreateWithName(kColorSpaceDisplayP3),
        .windowColorSpace = ColorSpace::CreateWithName(kColorSpaceAdobeRGB1998)},
       "game layer CAMetalLayer, colour space kCGColorSpaceDisplayP3",
       kColorSpaceDisplayP3},
      {"a Metal layer without one, the window's",
       {.size = {960, 540},
        .metalLayer = true,
        .windowColorSpace = ColorSpace::CreateWithName(kColorSpaceDisplayP3)},
       "game layer CAMetalLayer, colour space (the window's) kCGColorSpaceDisplayP3",
       kColorSpaceDisplayP3},
      {"no Metal layer, the window's",
       {.size = {960, 540}, .windowColorSpace = ColorSpace::CreateWithName(kColorSpaceSRGB)},
       "game layer not found, colour space (the window's) kCGColorSpaceSRGB", kColorSpaceSRGB},
      {"none at all", {.size = {960, 540}}, "game layer not found, colour space none",
       kColorSpaceSRGB},
      {"unnamed",
       {.size = {960, 540}, .metalLayer = true, .metalColorSpace = ColorSpace::CreateDeviceRGB()},
       "game layer CAMetalLayer, colour space unnamed", ""},
      {"extended: named, not used",
       {.size = {960, 540},
        .metalLayer = true,
        .metalColorSpace = ColorSpace::CreateWithName(kColorSpaceExtendedSRGB)},
       "game layer CAMetalLayer, colour space kCGColorSpaceExtendedSRGB", kColorSpaceSRGB},
      {"grey: named, not used",
       {.size = {960, 540}, .windowColorSpace = ColorSpace::CreateWithName(kColorSpaceGenericGray)},
       "game layer not found, colour space (the window's) kCGColorSpaceGenericGrayGamma2_2",
       kColorSpaceSRGB},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    window = host::CreateGameWindow(c.options);  // the new main window
    gameView = host::GameViewOf(*window);
    ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed)), 0, 0, Color::RGBA(0, 0, 1, 1)), 1);
    EXPECT_STREQ(api.Info(), c.info);
    FinishDecodes();
    const auto background = Committed<std::optional<Color>>(*Box(), "backgroundColor");
    ASSERT_TRUE(background && background->space);
    EXPECT_EQ(background->space->name(), c.used);
    EXPECT_EQ(background->blue, 1.0);
    Ref<Image> contents = Committed<Ref<Image>>(*ImageLayer(), "contents");
    ASSERT_NE(contents, nullptr);
    EXPECT_EQ(contents->colorSpace()->name(), c.used);
    api.Close(1);
  }
}

TEST_F(PictureTest, ALongColourSpaceNameIsCutBetweenCharacters) {
  // Mended: the name was cut at 159 bytes whatever stood there. Each name
  // ends in a two-byte "é" that starts at byte 158 or 157.
  const struct {
    const char* name;
    std::string spaceName;
    std::string shown;
  } kCases[] = {
      {"the character would straddle the cut", std::string(158, 'a') + "\xc3\xa9 wide",
       std::string(158, 'a')},
      {"the character ends at the cut", std::string(157, 'a') + "\xc3\xa9 wide",
       std::string(157, 'a') + "\xc3\xa9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    window = host::CreateGameWindow(
        {.size = {960, 540},
         .metalLayer = true,
         .metalColorSpace = std::make_shared<ColorSpace>(c.spaceName, ColorSpaceModel::RGB, false)});
    gameView = host::GameViewOf(*window);
    ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed))), 1);
    EXPECT_EQ(std::string(api.Info()), "game layer CAMetalLayer, colour space " + c.shown);
    EXPECT_TRUE(IsValidUTF8(api.Info()));
    api.Close(1);
  }
}

TEST_F(PictureTest, WithoutAGameWindowTheOpenFailsAndTheInfoSaysSo) {
  host::SetMainWindow(nullptr);
  host::SetKeyWindow(nullptr);
  window->orderOut();
  EXPECT_EQ(Open(PngOf(4, 4, Solid(kRed))), 0);
  EXPECT_EQ(Problem(), "no game window");
  EXPECT_STREQ(api.Info(), "game layer not found, colour space none");
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_EQ(api.Age(), -1.0);
}

// ---- Age and fade-in ----------------------------------------------------------------

TEST_F(PictureTest, AgeCarriesOverAndTheFadeInContinuesWhereItWas) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    double startAge;
    float fadeIn;
    double age;          // right after the open
    bool fades;          // a "fadeIn" animation is there
    double opacityNow;   // of the image, right after the open
  } kCases[] = {
      {"past the fade-in", 5, 2, 5, false, 1},
      {"half through the fade-in", 1, 2, 1, true, 0.5},
      {"no fade-in asked", 0, 0, 0, false, 1},
      {"a negative age counts as 0", -3, 2, 0, true, 0},
      // Mended: NaN counts as 0 for the origin and the fade-in test alike.
      {"a NaN age counts as 0", nan, 2, 0, true, 0},
      // Mended: an age above the media clock's value reads true.
      {"an age above the clock", 5000, 0, 5000, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed)), c.startAge, c.fadeIn), 1);
    EXPECT_NEAR(api.Age(), c.age, 1e-9);
    const auto keys = host::RenderAnimationKeys(*ImageLayer());
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "fadeIn"), c.fades ? 1 : 0);
    EXPECT_NEAR(Presented<double>(*ImageLayer(), "opacity", Now()), c.opacityNow, 1e-9);
    host::Advance(0.5);
    EXPECT_NEAR(api.Age(), c.age + 0.5, 1e-9);
    api.Close(1);
    EXPECT_EQ(api.Age(), -1.0);
  }
}

TEST_F(PictureTest, TheFadeInShowsTheBackgroundAtOnceAndTheImageOverIt) {
  ASSERT_EQ(Open(PngOf(4, 4, Solid(kRed)), 0, 2, Color::RGBA(0, 0, 1, 1)), 1);
  FinishDecodes();
  ASSERT_EQ(Place({}), 1);
  EXPECT_EQ(Hex(At(480, 270, Now())), Hex(kBlue));
  EXPECT_NEAR_RGBA(At(480, 270, Now() + 1), 0x800080ffu, 1);
  EXPECT_EQ(Hex(At(480, 270, Now() + 2)), Hex(kRed));
}

}  // namespace
