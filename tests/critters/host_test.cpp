// The overlay shell and the critter host: identification, the problem text,
// which view the overlay goes over, open, fade, reset, clock and close.
#include <cmath>
#include <cstdio>
#include <regex>
#include <set>

#include "critters_api.h"

using namespace platform;

namespace {

const std::set<std::string> kExports = {
    "HMCritters_Version",    "HMCritters_SourceHash", "HMCritters_Problem",
    "HMCritters_IsOpen",     "HMCritters_Open",       "HMCritters_Close",
    "HMCritters_Fade",       "HMCritters_Reset",      "HMCritters_Clock",
    "HMCritters_LayerCount", "HMCritters_ChunkCount", "HMCritters_ImageRows",
    "HMCritters_ImageDone",  "HMCritters_Submit",
    // The picture family.
    "HMPicture_Version", "HMPicture_Info", "HMPicture_State", "HMPicture_Age", "HMPicture_IsOpen",
    "HMPicture_Open", "HMPicture_Place", "HMPicture_Fade", "HMPicture_Close",
    // Quit alert
    "HMAlert_Show", "HMAlert_Close", "HMAlert_IsOpen",
    // Metal watch
    "UnityPluginLoad", "UnityPluginUnload", "HMMetal_Ready", "HMMetal_Event", "HMMetal_Count",
    "HMMetal_LastError",
};

// ---- Identification and the library's surface -------------------------------

TEST(CrittersShell, ExportsExactlyTheDocumentedNames) {
  EXPECT_EQ(PluginLibrary::ExportedNames("HollowmereCritters"), kExports);
}

TEST(CrittersShell, VersionHashAndEmptyProblemBeforeAnything) {
  CrittersApi api;
  EXPECT_EQ(api.Version(), 2);
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_STREQ(api.Problem(), "");
  EXPECT_EQ(api.Problem(), api.Problem());  // the buffer itself, not a copy
  const std::string hash = api.SourceHash();
  EXPECT_TRUE(std::regex_match(hash, std::regex("source-sha256:[0-9a-f]{64}"))) << hash;
  EXPECT_EQ(api.SourceHash(), api.SourceHash());
  EXPECT_EQ(api.LayerCount(), 0);
  EXPECT_EQ(api.ChunkCount(), 0u);
  EXPECT_EQ(api.Clock(), -1.0);
}

// ---- Which view the overlay goes over ------------------------------------------

TEST(CrittersShell, OpenWithoutAnApplicationFindsNoGameWindow) {
  CrittersApi api;  // no application object in this process
  EXPECT_EQ(api.Open(60), 0);
  EXPECT_STREQ(api.Problem(), "no game window");
  EXPECT_EQ(api.IsOpen(), 0);
  float header[5] = {0, 1, 0, 0, 0};
  EXPECT_EQ(api.Submit(header, 5, 1280, 720), 0);
  EXPECT_STREQ(api.Problem(), "submit without open");
}

// Windows made by hand, without the game-window fixture.
class CrittersGameView : public ::testing::Test {
 protected:
  void SetUp() override {
    host::CreateApplication();
    host::SetManualClock(1000);
  }
  // A window of 200 by 100 with a content view (or none), visible or not.
  Ref<Window> MakeWindow(bool visible, bool content) {
    Ref<Window> w = host::CreateWindow(MakeRect(0, 0, 200, 100));
    if (content) w->setContentView(View::Create(MakeRect(0, 0, 200, 100)));
    if (visible) w->orderFront();
    return w;
  }
  bool HasOverlay(const Window& w) const {
    return w.contentView() && !w.contentView()->subviews().empty();
  }
  CrittersApi api;
};

TEST_F(CrittersGameView, NoWindowAtAllMeansNoGameWindow) {
  EXPECT_EQ(api.Open(60), 0);
  EXPECT_STREQ(api.Problem(), "no game window");
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_EQ(api.Clock(), -1.0);
}

TEST_F(CrittersGameView, MainWindowWithoutContentViewDecidesAlone) {
  Ref<Window> other = MakeWindow(/*visible=*/true, /*content=*/true);
  Ref<Window> main = MakeWindow(/*visible=*/true, /*content=*/false);
  host::SetMainWindow(main.get());
  EXPECT_EQ(api.Open(60), 0);
  EXPECT_STREQ(api.Problem(), "no game window");
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_FALSE(HasOverlay(*other));
}

TEST_F(CrittersGameView, KeyWindowComesBeforeTheWindowList) {
  Ref<Window> first = MakeWindow(/*visible=*/true, /*content=*/true);
  Ref<Window> key = MakeWindow(/*visible=*/true, /*content=*/true);
  host::SetKeyWindow(key.get());
  ASSERT_EQ(api.Open(60), 1);
  EXPECT_TRUE(HasOverlay(*key));
  EXPECT_FALSE(HasOverlay(*first));
}

TEST_F(CrittersGameView, HiddenFirstWindowIsPassedOver) {
  Ref<Window> hidden = MakeWindow(/*visible=*/false, /*content=*/true);
  Ref<Window> empty = MakeWindow(/*visible=*/true, /*content=*/false);
  Ref<Window> shown = MakeWindow(/*visible=*/true, /*content=*/true);
  ASSERT_EQ(api.Open(60), 1);
  EXPECT_EQ(api.IsOpen(), 1);
  EXPECT_FALSE(HasOverlay(*hidden));
  EXPECT_TRUE(HasOverlay(*shown));
}

TEST_F(CrittersGameView, OnlyHiddenWindowsMeansNoGameWindow) {
  Ref<Window> hidden = MakeWindow(/*visible=*/false, /*content=*/true);
  EXPECT_EQ(api.Open(60), 0);
  EXPECT_STREQ(api.Problem(), "no game window");
}

// ---- Open -------------------------------------------------------------------------

TEST_F(CritterTest, OpenPutsAFlippedClickThroughHostOnTopOfTheGameView) {
  auto below = View::Create(MakeRect(0, 0, 100, 100));
  gameView->addSubview(below);
  ASSERT_EQ(api.Open(60), 1);
  EXPECT_EQ(api.IsOpen(), 1);
  ASSERT_EQ(gameView->subviews().size(), 2u);
  const Ref<View>& hostView = gameView->subviews().back();
  EXPECT_TRUE(hostView->isFlipped());
  EXPECT_EQ(hostView->frame(), gameView->bounds());
  EXPECT_EQ(hostView->autoresizingMask(), 18u);
  Ref<Layer> root = hostView->layer();
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(hostView->wantsLayer());
  EXPECT_TRUE(root->isGeometryFlipped());
  EXPECT_TRUE(root->masksToBounds());
  EXPECT_EQ(root->anchorPoint(), (Point{0, 0}));
  EXPECT_EQ(root->frame(), gameView->bounds());
  for (const char* key : {"sublayers", "bounds", "position", "opacity"}) {
    auto it = root->actions().find(key);
    ASSERT_NE(it, root->actions().end()) << key;
    EXPECT_EQ(it->second, nullptr) << key;  // the null action
  }
  // Shown at once: the render tree has the root's committed geometry.
  EXPECT_EQ(std::get<Rect>(host::RenderValue(*root, "bounds")), MakeRect(0, 0, 1280, 720));
}

TEST_F(CritterTest, ClicksOverTheOverlayReachTheGameView) {
  ASSERT_EQ(api.Open(60), 1);
  Ref<View> target = host::Click(*window, {640, 360});
  EXPECT_EQ(target.get(), gameView);
  EXPECT_EQ(gameView->clicks(), 1);
}

TEST_F(CritterTest, BadRateRemovesTheOpenOverlayAndKeepsTheOldRate) {
  ASSERT_EQ(api.Open(30), 1);
  for (int rate : {0, -5, INT32_MIN}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(api.Open(60), 1);
    EXPECT_EQ(api.Open(rate), 0);
    EXPECT_STREQ(api.Problem(), "bad rate");
    EXPECT_EQ(api.IsOpen(), 0);
    EXPECT_TRUE(gameView->subviews().empty());
  }
  // The rate of the last good open (60) stays: one second at 60 is 60 frames.
  ASSERT_EQ(api.Open(1), 1);
  ASSERT_EQ(api.Open(0), 0);
  ASSERT_EQ(api.Open(60), 1);
  Chunk chunk(0, 1, 0, 0);
  ASSERT_EQ(Submit(chunk), 1);
  host::Advance(1.0);
  EXPECT_NEAR(api.Clock(), 60.0, 1e-6);
}

TEST_F(CritterTest, SecondOpenDiscardsEverythingTheFirstBuilt) {
  ASSERT_EQ(api.Open(60), 1);
  ASSERT_EQ(StageImage(0, 2, 2, [](int, int) { return 0xff0000ffu; }), 1);
  ASSERT_EQ(api.ImageDone(0), 1);
  Chunk chunk(0, 2, 2, 1);
  ASSERT_EQ(Submit(chunk), 1);
  ASSERT_EQ(api.LayerCount(), 3);
  ASSERT_EQ(api.ChunkCount(), 1u);
  Ref<Layer> firstRoot = Root();

  ASSERT_EQ(api.Open(60), 1);
  EXPECT_EQ(api.LayerCount(), 0);
  EXPECT_EQ(api.ChunkCount(), 0u);
  EXPECT_EQ(api.Clock(), -1.0);
  ASSERT_EQ(gameView->subviews().size(), 1u);
  EXPECT_NE(Root(), firstRoot);
  EXPECT_EQ(api.ImageDone(0), 0);  // the staged image went too
  EXPECT_STREQ(api.Problem(), "image has no rows");
}

TEST_F(CritterTest, ProblemOutlivesLaterSuccessesUntilAnOpen) {
  ASSERT_EQ(api.Open(60), 1);
  EXPECT_EQ(api.Submit(nullptr, 5, 1280, 720), 0);
  ASSERT_STREQ(api.Problem(), "submit without open");
  ASSERT_EQ(StageImage(0, 1, 1, [](int, int) { return 0u; }), 1);
  ASSERT_EQ(api.ImageDone(0), 1);
  ASSERT_EQ(Submit(Chunk(0, 1, 0, 0)), 1);
  api.Fade(1);
  api.Reset();
  api.Close(1);
  EXPECT_STREQ(api.Problem(), "submit without open");
  ASSERT_EQ(api.Open(60), 1);
  EXPECT_STREQ(api.Problem(), "");
}

// ---- Clock --------------------------------------------------------------------------

TEST_F(CritterTest, ClockIsAnchoredByTheFirstSubmissionOnly) {
  ASSERT_EQ(api.Open(60), 1);
  EXPECT_EQ(api.Clock(), -1.0);
  ASSERT_EQ(Submit(Chunk(1000, 60, 0, 0)), 1);
  EXPECT_NEAR(api.Clock(), 1000.0, 1e-6);
  host::Advance(1.0);
  EXPECT_NEAR(api.Clock(), 1060.0, 1e-6);
  // Later chunks do not move the clock, whatever frame they carry.
  ASSERT_EQ(Submit(Chunk(5, 60, 0, 0)), 1);
  EXPECT_NEAR(api.Clock(), 1060.0, 1e-6);

  api.Reset();
  EXPECT_EQ(api.Clock(), -1.0);
  ASSERT_EQ(Submit(Chunk(7, 60, 0, 0)), 1);
  EXPECT_NEAR(api.Clock(), 7.0, 1e-6);

  api.Close(1);
  EXPECT_EQ(api.Clock(), -1.0);
}

// A frame number far beyond the media clock's seconds times the rate puts
// frame 0 before the clock's zero; the clock must still read the frame.
TEST_F(CritterTest, ClockAnchoredBeforeTheMediaClocksZeroStillReads) {
  ASSERT_EQ(api.Open(60), 1);
  ASSERT_EQ(Submit(Chunk(600000, 60, 0, 0)), 1);  // 10000 s of frames, clock at 1000 s
  EXPECT_NEAR(api.Clock(), 600000.0, 1e-4);
  host::Advance(0.5);
  ASSERT_EQ(Submit(Chunk(600060, 60, 0, 0)), 1);  // must not re-anchor
  EXPECT_NEAR(api.Clock(), 600030.0, 1e-4);
}

// ---- Fade and close -------------------------------------------------------------

TEST_F(CritterTest, FadeRunsOnceFromOpaqueToInvisible) {
  const struct {
    const char* name;
    float seconds;
    double duration;
  } kCases[] = {
      {"two seconds", 2.0f, 2.0},
      {"zero", 0.0f, 0.01},
      {"negative", -3.0f, 0.01},
      {"NaN", NAN, 0.01},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(api.Open(60), 1);
    Ref<Layer> root = Root();
    const double start = Now();
    api.Fade(c.seconds);
    EXPECT_EQ(host::RenderAnimationKeys(*root), std::vector<std::string>{"fade"});
    EXPECT_FLOAT_EQ(root->opacity(), 0.0f);
    EXPECT_NEAR(OpacityAt(*root, start), 1.0, 1e-6);
    EXPECT_NEAR(OpacityAt(*root, start + c.duration / 2), 0.5, 1e-3);
    EXPECT_NEAR(OpacityAt(*root, start + c.duration), 0.0, 1e-6);
    EXPECT_NEAR(OpacityAt(*root, start + c.duration + 10), 0.0, 1e-6);  // stays faded

    // A second fade, during or after the first, is ignored.
    api.Fade(100);
    host::Advance(c.duration + 1);
    api.Fade(100);
    auto fade = root->animationForKey("fade");
    ASSERT_NE(fade, nullptr);
    EXPECT_DOUBLE_EQ(fade->duration(), c.duration);
    EXPECT_NEAR(OpacityAt(*root, Now()), 0.0, 1e-6);
  }
}

TEST_F(CritterTest, FadeWhileClosedDoesNothingAndTheNextOpenMayFade) {
  api.Fade(1);
  ASSERT_EQ(api.Open(60), 1);
  api.Fade(4);
  EXPECT_DOUBLE_EQ(Root()->animationForKey("fade")->duration(), 4.0);
}

TEST_F(CritterTest, CloseDuringAFadeWaitsForItsEndPlusAMoment) {
  ASSERT_EQ(api.Open(60), 1);
  api.Fade(5);
  host::Advance(2.0);
  api.Close(0);
  EXPECT_EQ(api.IsOpen(), 1);
  // Still open, counting and submitting as before, while the fade runs out.
  ASSERT_EQ(Submit(Chunk(0, 1, 1, 0)), 1);
  EXPECT_EQ(api.LayerCount(), 1);
  host::Advance(3.04);  // 5.04 s after the fade began
  EXPECT_EQ(api.IsOpen(), 1);
  host::Advance(0.02);  // 5.06 s
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_TRUE(gameView->subviews().empty());
  EXPECT_EQ(api.LayerCount(), 0);
}

TEST_F(CritterTest, OpenDuringAWaitingCloseKeepsTheNewOverlay) {
  ASSERT_EQ(api.Open(60), 1);
  api.Fade(5);
  host::Advance(2.0);
  api.Close(0);
  host::Advance(1.0);
  ASSERT_EQ(api.Open(60), 1);
  Ref<Layer> root = Root();
  host::Advance(10.0);
  EXPECT_EQ(api.IsOpen(), 1);
  EXPECT_EQ(Root(), root);
  // The new overlay has a fade of its own to give.
  api.Fade(1);
  EXPECT_DOUBLE_EQ(root->animationForKey("fade")->duration(), 1.0);
}

TEST_F(CritterTest, ClosesDuringTheWait) {
  // Another close(0) waits for the same fade end; close(1) removes at once,
  // and the voided removals leave a later overlay alone.
  ASSERT_EQ(api.Open(60), 1);
  api.Fade(5);
  api.Close(0);
  host::Advance(1.0);
  api.Close(0);
  host::Advance(4.0);
  EXPECT_EQ(api.IsOpen(), 1);
  host::Advance(0.06);
  EXPECT_EQ(api.IsOpen(), 0);

  ASSERT_EQ(api.Open(60), 1);
  api.Fade(5);
  api.Close(0);
  api.Close(1);
  EXPECT_EQ(api.IsOpen(), 0);
  ASSERT_EQ(api.Open(60), 1);
  host::Advance(6.0);
  EXPECT_EQ(api.IsOpen(), 1);
}

TEST_F(CritterTest, CloseRemovesAtOnceUnlessItWaitsForARunningFade) {
  const struct {
    const char* name;
    float fade;     // < 0: no fade
    double before;  // seconds between fade and close
    int immediately;
  } kCases[] = {
      {"no fade", -1, 0, 0},
      {"immediately during a fade", 5, 1, 1},
      {"after the fade ended", 1, 1.5, 0},
      {"exactly at the fade end", 1, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(api.Open(60), 1);
    if (c.fade >= 0) api.Fade(c.fade);
    host::Advance(c.before);
    api.Close(c.immediately);
    EXPECT_EQ(api.IsOpen(), 0);
    EXPECT_TRUE(gameView->subviews().empty());
    EXPECT_EQ(api.LayerCount(), 0);
    EXPECT_EQ(api.ChunkCount(), 0u);
  }
}

TEST_F(CritterTest, CloseWhileClosedDiscardsImagesStagedMeanwhile) {
  ASSERT_EQ(StageImage(1, 2, 2, [](int, int) { return 0xffu; }), 1);
  api.Close(0);
  EXPECT_EQ(api.ImageDone(1), 0);
  EXPECT_STREQ(api.Problem(), "image has no rows");
}

// ---- Reset ------------------------------------------------------------------------

TEST_F(CritterTest, ResetDropsAllMotionButKeepsLayersAndFade) {
  ASSERT_EQ(api.Open(60), 1);
  ASSERT_EQ(Submit(Chunk(0, 60, 2, 1)), 1);
  ASSERT_EQ(Submit(Chunk(60, 60, 2, 1)), 1);
  api.Fade(10);
  api.Reset();
  EXPECT_EQ(api.LayerCount(), 3);
  EXPECT_EQ(api.ChunkCount(), 0u);
  EXPECT_EQ(api.Clock(), -1.0);
  for (const auto& layer : PoolLayers()) {
    EXPECT_TRUE(host::RenderAnimationKeys(*layer).empty());
    EXPECT_NEAR(OpacityAt(*layer, Now()), 0.0, 1e-9);
  }
  EXPECT_EQ(host::RenderAnimationKeys(*Root()), std::vector<std::string>{"fade"});
  // Names continue after a reset.
  ASSERT_EQ(Submit(Chunk(0, 1, 1, 0)), 1);
  // Layers: shadow 0, sprite 0, sprite 1.
  EXPECT_EQ(Root()->sublayers().at(1)->animationKeys(),
            (std::vector<std::string>{"c3t", "c3r", "c3o"}));
}

TEST_F(CritterTest, ResetWhileClosedDoesNothing) {
  api.Reset();
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_EQ(api.Clock(), -1.0);
}

// ---- Nothing animates implicitly ---------------------------------------------------

TEST_F(CritterTest, RootChangesNeverAnimateImplicitly) {
  ASSERT_EQ(api.Open(60), 1);
  Ref<Layer> root = Root();
  EXPECT_TRUE(host::RenderAnimationKeys(*root).empty());
  // The game view grows; the next submission resizes the root and adds layers.
  host::ResizeWindow(*window, {1600, 900});
  ASSERT_EQ(Submit(Chunk(0, 2, 2, 2)), 1);
  EXPECT_EQ(std::get<Rect>(host::RenderValue(*root, "bounds")), MakeRect(0, 0, 1600, 900));
  EXPECT_TRUE(host::RenderAnimationKeys(*root).empty());
  api.Fade(1);
  EXPECT_EQ(host::RenderAnimationKeys(*root), std::vector<std::string>{"fade"});
  api.Reset();
  host::Advance(0.1);
  EXPECT_EQ(host::RenderAnimationKeys(*root), std::vector<std::string>{"fade"});
}

}  // namespace
