// Frame submission, layer pools and keyframe tracks: what a chunk is checked
// for, where it lands on the clock, how its tracks are built and keyed, how
// chunks cut, prune and combine, and what the rendered window shows.
#include <cmath>
#include <limits>

#include "critters_api.h"

using namespace platform;

namespace {

// Colours are packed as 0xRRGGBBAA: red in the top byte, alpha in the lowest. Each one here is
// opaque, so a pixel that nothing has drawn (0) equals none of them.
constexpr uint32_t kRed = 0xff0000ffu, kGreen = 0x00ff00ffu, kBlue = 0x0000ffffu,
                   kWhite = 0xffffffffu, kBlack = 0x000000ffu, kGrey = 0x404040ffu;
constexpr double kT0 = 1000.0;  // the fixture's manual clock at the start

// The cast gives null when the animation under the key is not a keyframe one, so a test that is
// about the track itself asserts on the result before reading it.
Ref<const KeyframeAnimation> Track(const Layer& layer, const std::string& key) {
  return std::dynamic_pointer_cast<const KeyframeAnimation>(layer.animationForKey(key));
}

// Reads the value in effect at time t, with the animations applied, not the layer's own transform.
// t is absolute media time, so callers add their offsets to kT0 or Now().
AffineTransform TransformAt(const Layer& layer, double t) {
  return Transform3DGetAffineTransform(
      std::get<Transform3D>(host::PresentationValue(layer, "transform", t)));
}

// The order matters to callers, which compare whole lists. Accepted chunk N puts cNt (transform),
// cNr (contentsRect) and cNo (opacity) on a sprite layer it covers, and cNt and cNo on a shadow
// layer.
std::vector<std::string> Keys(const Layer& layer) {
  return host::RenderAnimationKeys(layer);
}

class CrittersSubmit : public CritterTest {
 protected:
  void SetUp() override {
    CritterTest::SetUp();
    // At 60 frames a second a chunk of 60 frames lasts one second, which the times in the tests
    // below rely on. Tests that need another rate call Open again before their first chunk.
    ASSERT_EQ(api.Open(60), 1);
  }
  // Sprite slot s and shadow slot h among the root's layers, from the counts.
  Ref<Layer> SpriteLayer(int s, int shadows) const { return PoolLayers().at(shadows + s); }
  // All shadows lie before the first sprite, so a shadow's index is its slot, while a sprite's
  // index moves up as the shadow pool grows: with 2 shadow slots sprite 0 is at index 2, with 3 it
  // is at 3. Callers must pass the pool's shadow count, not that of the latest chunk.
  Ref<Layer> ShadowLayer(int h) const { return PoolLayers().at(h); }
};

// ---- Checks ---------------------------------------------------------------------

TEST(CrittersSubmitClosed, SubmitWithoutOpenFails) {
  // There is no fixture here, because CrittersSubmit would already have opened; the application
  // and the game window are therefore made by hand.
  CrittersApi api;
  host::CreateApplication();
  host::CreateGameWindow();
  Chunk chunk(0, 1, 1, 0);
  EXPECT_EQ(api.Submit(chunk.data(), chunk.count(), 1280, 720), 0);
  EXPECT_STREQ(api.Problem(), "submit without open");
  // A successful open comes between the two refusals, so the second one is due to the close and
  // not to a session that never began.
  ASSERT_EQ(api.Open(60), 1);
  api.Close(1);
  EXPECT_EQ(api.Submit(chunk.data(), chunk.count(), 1280, 720), 0);
  EXPECT_STREQ(api.Problem(), "submit without open");
}

// One good chunk is queued first, so there is state that a refused one could damage. Cases with
// two faults fix the order of the checks: data and length first, then the screen size, then the
// header. "screen before chunk" has both width 0 and 0 frames, and must report the screen.
TEST_F(CrittersSubmit, RejectedChunksChangeNothing) {
  ASSERT_EQ(Submit(Chunk(0, 60, 1, 1)), 1);
  const double nan = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::vector<float> header;  // the record starts with these; zeros after
    int floats;                 // record length passed; -1: all of it
    int width, height;
    const char* message;
  } kCases[] = {
      {"null data", {}, 5, 1280, 720, "submit without open"},
      {"four floats", {0, 1, 0, 0, 0}, 4, 1280, 720, "submit without open"},
      {"negative length", {0, 1, 0, 0, 0}, -1000, 1280, 720, "submit without open"},
      {"null data before screen", {}, 5, 0, 720, "submit without open"},
      {"zero width", {0, 1, 0, 0, 0}, -1, 0, 600, "bad screen size"},
      {"zero height", {0, 1, 0, 0, 0}, -1, 600, 0, "bad screen size"},
      {"negative width", {0, 1, 0, 0, 0}, -1, -1, 720, "bad screen size"},
      {"screen before chunk", {0, 0, 0, 0, 0}, -1, 0, 720, "bad screen size"},
      {"no frames", {0, 0, 0, 0, 0}, -1, 1280, 720, "bad chunk"},
      {"negative frames", {0, -1, 0, 0, 0}, -1, 1280, 720, "bad chunk"},
      {"frames below one", {0, 0.9f, 0, 0, 0}, -1, 1280, 720, "bad chunk"},
      {"NaN frames", {0, float(nan), 0, 0, 0}, -1, 1280, 720, "bad chunk"},
      {"infinite frames", {0, float(inf), 0, 0, 0}, -1, 1280, 720, "bad chunk"},
      {"frames past int", {0, 3e9f, 0, 0, 0}, -1, 1280, 720, "bad chunk"},
      {"negative sprites", {0, 1, -1, 0, 0}, -1, 1280, 720, "bad chunk"},
      {"negative shadows", {0, 1, 0, -1, 0}, -1, 1280, 720, "bad chunk"},
      {"NaN sprites", {0, 1, float(nan), 0, 0}, -1, 1280, 720, "bad chunk"},
      {"sprites past int", {0, 1, 1e10f, 0, 0}, -1, 1280, 720, "bad chunk"},
      // 5 + 2 * (11 + 7) = 41 floats needed.
      {"one float short", {0, 2, 1, 1, 0}, 40, 1280, 720, "bad chunk"},
      {"counts whose product overflows", {0, 2e9f, 2e9f, 2e9f, 0}, 1000, 1280, 720, "bad chunk"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // 64 floats are more than the header-value cases need, so those are refused for the bad value
    // and not for a short record. The overflow case claims 1000 floats, more than the buffer
    // holds, so it must be refused before anything past the header is read.
    std::vector<float> record(64, 0.0f);
    std::copy(c.header.begin(), c.header.end(), record.begin());
    // An empty header in the table stands for a null data pointer.
    const float* data = c.header.empty() ? nullptr : record.data();
    // -1 is taken as the mark for the whole record, which is why the negative length case passes
    // -1000 instead.
    const int floats = c.floats == -1 ? static_cast<int>(record.size()) : c.floats;
    EXPECT_EQ(api.Submit(data, floats, c.width, c.height), 0);
    EXPECT_STREQ(api.Problem(), c.message);
    EXPECT_EQ(api.ChunkCount(), 1u);
    EXPECT_EQ(api.LayerCount(), 2);
    // The first chunk's tracks must still be there under their own names, with no track of the
    // refused chunk beside them.
    EXPECT_EQ(Keys(*SpriteLayer(0, 1)), (std::vector<std::string>{"c1t", "c1r", "c1o"}));
    EXPECT_NEAR(api.Clock(), 0.0, 1e-9);
  }
  // Nothing used up a name either.
  ASSERT_EQ(Submit(Chunk(60, 1, 1, 0)), 1);
  EXPECT_EQ(Keys(*SpriteLayer(0, 1)).back(), "c2o");
}

TEST_F(CrittersSubmit, RecordOfExactlyItsLengthIsAcceptedAndFramesAreTruncated) {
  Chunk chunk(0, 2, 1, 1);  // 41 floats
  // 2.9 frames count as 2, which need 5 + 2 * 18 = 41 floats. Rounding up to 3 would need 5 + 3 *
  // 18 = 59, and the submission would be refused.
  chunk.floats()[1] = 2.9f;
  ASSERT_EQ(api.Submit(chunk.data(), 41, 1280, 720), 1);
  auto track = Track(*SpriteLayer(0, 1), "c1o");
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->values().size(), 2u);
  // A discrete track has one more key time than values: value i holds from time i to time i + 1,
  // so two frames need 0, 0.5 and 1.
  EXPECT_EQ(track->keyTimes(), (std::vector<double>{0, 0.5, 1}));
  // Floats beyond the record are ignored.
  Chunk longer(2, 1, 0, 0);
  longer.floats().resize(100, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(Submit(longer), 1);
}

TEST_F(CrittersSubmit, ChunkWithoutSpritesOrShadowsIsQueuedLikeAnyOther) {
  ASSERT_EQ(Submit(Chunk(0, 60, 0, 0)), 1);
  EXPECT_EQ(api.ChunkCount(), 1u);
  EXPECT_EQ(api.LayerCount(), 0);
  // Its frames need no record beyond the header, however many they are.
  ASSERT_EQ(Submit(Chunk(60, 2000000000, 0, 0)), 1);
  EXPECT_EQ(api.ChunkCount(), 2u);
  ASSERT_EQ(Submit(Chunk(120, 1, 1, 0)), 1);
  // The chunks without layers used up c1 and c2, so the first track ever put on a layer is named
  // c3.
  EXPECT_EQ(Keys(*SpriteLayer(0, 0)).front(), "c3t");
}

// ---- Tracks -----------------------------------------------------------------------

TEST_F(CrittersSubmit, TracksAreDiscreteKeyframesOnTheMediaClock) {
  // At 20 frames a second the four frames last 4 / 20 = 0.2 s, and each takes a quarter of the
  // track.
  ASSERT_EQ(api.Open(20), 1);
  Chunk chunk(100, 4, 1, 1);
  for (int f = 0; f < 4; ++f) {
    // Nearly every field gets a value of its own, so that two floats read in the wrong order show
    // up in the checks below.
    chunk.sprite(0, f,
                 {.a = 2,
                  .b = 3,
                  .c = 4,
                  .d = 5,
                  .tx = 10.0f * f,
                  .ty = 6,
                  .opacity = 0.1f * f,
                  .rectX = 0.25f,
                  .rectY = 0.5f,
                  .rectWidth = 0.125f,
                  .rectHeight = 0.0625f});
    chunk.shadow(0, f, {.a = 7, .d = 8, .tx = 1, .ty = 2.0f * f, .opacity = 0.3f});
  }
  ASSERT_EQ(Submit(chunk), 1);
  Ref<Layer> sprite = SpriteLayer(0, 1), shadow = ShadowLayer(0);
  EXPECT_EQ(Keys(*sprite), (std::vector<std::string>{"c1t", "c1r", "c1o"}));
  EXPECT_EQ(Keys(*shadow), (std::vector<std::string>{"c1t", "c1o"}));

  const struct {
    const char* name;
    Ref<Layer> layer;
    const char* key;
    const char* keyPath;
  } kTracks[] = {
      {"sprite transform", sprite, "c1t", "transform"},
      {"sprite rect", sprite, "c1r", "contentsRect"},
      {"sprite opacity", sprite, "c1o", "opacity"},
      {"shadow transform", shadow, "c1t", "transform"},
      {"shadow opacity", shadow, "c1o", "opacity"},
  };
  for (const auto& c : kTracks) {
    SCOPED_TRACE(c.name);
    auto track = Track(*c.layer, c.key);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->keyPath(), c.keyPath);
    EXPECT_EQ(track->values().size(), 4u);
    EXPECT_EQ(track->keyTimes(), (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
    EXPECT_EQ(track->calculationMode(), CalculationMode::Discrete);
    EXPECT_DOUBLE_EQ(track->beginTime(), kT0);  // the first chunk starts at once
    EXPECT_DOUBLE_EQ(track->duration(), 0.2);
    // Filling forwards and staying after completion hold the last frame on screen until a later
    // chunk overrides it. There is no fill backwards, so before its begin a chunk leaves the
    // layer's own values showing.
    EXPECT_EQ(track->fillMode(), FillMode::Forwards);
    EXPECT_FALSE(track->isRemovedOnCompletion());
  }
  // Values: the transform scaled (1:1 here), the rest as given.
  auto t = Track(*sprite, "c1t");
  // Frame 3 has tx = 10 * 3 = 30. The expected matrix equals the submitted one because the game
  // screen and the view have the same size here.
  EXPECT_EQ(std::get<Transform3D>(t->values()[3]),
            Transform3DMakeAffineTransform({2, 3, 4, 5, 30, 6}));
  auto r = Track(*sprite, "c1r");
  EXPECT_EQ(std::get<Rect>(r->values()[1]), MakeRect(0.25, 0.5, 0.125, 0.0625));
  auto o = Track(*sprite, "c1o");
  // The track holds the float widened to double, so the expected value must start from 0.2f; the
  // double 0.2 is a different number.
  EXPECT_EQ(std::get<double>(o->values()[2]), static_cast<double>(0.2f));
  EXPECT_EQ(std::get<Transform3D>(Track(*shadow, "c1t")->values()[2]),
            Transform3DMakeAffineTransform({7, 0, 0, 8, 1, 4}));

  // The next chunk is placed on the same clock: frame 104 at 20 per second.
  ASSERT_EQ(Submit(Chunk(104, 4, 1, 0)), 1);
  // Frame 104 is 4 frames after frame 100, which was tied to kT0: 4 / 20 = 0.2 s. This is also
  // where the first chunk ends, so the two meet without a gap.
  EXPECT_DOUBLE_EQ(Track(*sprite, "c2o")->beginTime(), kT0 + 0.2);
}

TEST_F(CrittersSubmit, PoolLayersCarryOwnValuesThatHideThem) {
  ASSERT_EQ(Submit(Chunk(0, 1, 1, 1)), 1);
  for (const auto& layer : PoolLayers()) {
    // With the anchor and position at the origin and bounds of 1 by 1, the track's transform alone
    // places the layer: a = d = 32 with tx = 100, ty = 50 turns the unit square into 32 by 32 at
    // (100, 50).
    EXPECT_EQ(layer->anchorPoint(), (Point{0, 0}));
    EXPECT_EQ(layer->bounds(), MakeRect(0, 0, 1, 1));
    EXPECT_EQ(layer->position(), (Point{0, 0}));
    EXPECT_FLOAT_EQ(layer->opacity(), 0.0f);
    EXPECT_TRUE(Transform3DIsIdentity(layer->transform()));
    for (const char* key : {"transform", "contentsRect", "opacity", "contents"}) {
      auto it = layer->actions().find(key);
      ASSERT_NE(it, layer->actions().end()) << key;
      // The entry must be present and hold null. A missing entry would let the default implicit
      // animation run whenever the property is set.
      EXPECT_EQ(it->second, nullptr) << key;
    }
    // Before the chunk begins nothing shows.
    EXPECT_EQ(OpacityAt(*layer, kT0 - 0.001), 0.0);
  }
}

// With F = 3 at 30 per second from media time 1000: value 0 from 1000, value
// 1 from 1000.0333, value 2 from 1000.0667 and still after 1000.1. The values
// jump at those instants; samples sit a microsecond to either side.
TEST_F(CrittersSubmit, FrameFShowsFromBeginPlusFOverRate) {
  ASSERT_EQ(api.Open(30), 1);
  Chunk chunk(0, 3, 1, 0);
  for (int f = 0; f < 3; ++f)
    chunk.sprite(0, f, {.tx = 10.0f * (f + 1), .opacity = 0.25f * (f + 1)});
  ASSERT_EQ(Submit(chunk), 1);
  Ref<Layer> sprite = SpriteLayer(0, 0);
  const double e = 1e-6;
  // The first sample lies before the begin and reads the layer's own values, opacity 0 and no
  // shift. The last two lie past the end at 0.1 s and read the final frame, which stays.
  const struct {
    double t;
    double opacity, tx;
  } kSamples[] = {
      {kT0 - e, 0, 0},
      {kT0, 0.25, 10},
      {kT0 + 1.0 / 30 - e, 0.25, 10},
      {kT0 + 1.0 / 30 + e, 0.5, 20},
      {kT0 + 2.0 / 30 - e, 0.5, 20},
      {kT0 + 2.0 / 30 + e, 0.75, 30},
      {kT0 + 0.1 + e, 0.75, 30},
      {kT0 + 100, 0.75, 30},
  };
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.t - kT0);
    EXPECT_NEAR(OpacityAt(*sprite, s.t), s.opacity, 1e-7);
    EXPECT_NEAR(TransformAt(*sprite, s.t).tx, s.tx, 1e-9);
  }
}

TEST_F(CrittersSubmit, ChunkBeginningInThePastShowsThePresentFrame) {
  ASSERT_EQ(Submit(Chunk(0, 1, 1, 0)), 1);  // anchors: frame 0 is now
  // Moves the clock halfway through the second that the next chunk covers, without changing which
  // instant frame 0 is tied to.
  host::Advance(0.5);
  Chunk late(0, 60, 1, 0);  // frames 0 to 59 again, begun 0.5 s ago
  for (int f = 0; f < 60; ++f) late.sprite(0, f, {.tx = static_cast<float>(f)});
  ASSERT_EQ(Submit(late), 1);
  // The begin stays in the past and is not moved up to the present, otherwise the chunk would play
  // from frame 0 and run half a second late.
  EXPECT_DOUBLE_EQ(Track(*SpriteLayer(0, 0), "c2t")->beginTime(), kT0);
  // 0.5 s * 60 = frame 30, whose tx is 30. The extra microsecond keeps the sample off the exact
  // instant at which frame 29 gives way to frame 30.
  EXPECT_NEAR(TransformAt(*SpriteLayer(0, 0), Now() + 1e-6).tx, 30, 1e-9);
}

// ---- Pools and stacking -------------------------------------------------------------

TEST_F(CrittersSubmit, PoolsGrowInSlotOrderWithShadowsBelowSprites) {
  ASSERT_EQ(Submit(Chunk(0, 1, 3, 2)), 1);
  EXPECT_EQ(api.LayerCount(), 5);
  const auto first = PoolLayers();  // shadow 0, shadow 1, sprite 0, sprite 1, sprite 2
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(Keys(*first[0]).size(), 2u);
  EXPECT_EQ(Keys(*first[2]).size(), 3u);

  // Both pools grow at once. Shadow 2 goes in at index 2, below the sprites, which moves the old
  // sprites from 2, 3, 4 to 3, 4, 5; sprites 3 and 4 go on top. The old layers must stay the same
  // objects, since they carry the tracks of the first chunk.
  ASSERT_EQ(Submit(Chunk(1, 1, 5, 3)), 1);
  EXPECT_EQ(api.LayerCount(), 8);
  const auto second = PoolLayers();
  ASSERT_EQ(second.size(), 8u);
  EXPECT_EQ(second[0], first[0]);
  EXPECT_EQ(second[1], first[1]);
  EXPECT_EQ(Keys(*second[2]), (std::vector<std::string>{"c2t", "c2o"}));  // new shadow 2
  EXPECT_EQ(second[3], first[2]);
  EXPECT_EQ(second[4], first[3]);
  EXPECT_EQ(second[5], first[4]);
  EXPECT_EQ(Keys(*second[6]), (std::vector<std::string>{"c2t", "c2r", "c2o"}));  // sprite 3
  EXPECT_EQ(Keys(*second[7]), (std::vector<std::string>{"c2t", "c2r", "c2o"}));  // sprite 4

  // Fewer sprites later: no layer goes.
  ASSERT_EQ(Submit(Chunk(2, 1, 1, 0)), 1);
  EXPECT_EQ(api.LayerCount(), 8);
  EXPECT_EQ(PoolLayers(), second);
}

// ---- Names, cut and prune -------------------------------------------------------------

TEST_F(CrittersSubmit, NamesContinueAcrossCloseAndOpen) {
  ASSERT_EQ(Submit(Chunk(0, 1, 1, 0)), 1);
  ASSERT_EQ(Submit(Chunk(1, 1, 1, 0)), 1);
  EXPECT_EQ(Keys(*SpriteLayer(0, 0)),
            (std::vector<std::string>{"c1t", "c1r", "c1o", "c2t", "c2r", "c2o"}));
  // After the reopen the tracks of c1 and c2 are gone, yet the count runs on, so the next chunk is
  // c3 and not c1.
  api.Close(1);
  ASSERT_EQ(api.Open(60), 1);
  ASSERT_EQ(Submit(Chunk(0, 1, 1, 0)), 1);
  EXPECT_EQ(Keys(*SpriteLayer(0, 0)), (std::vector<std::string>{"c3t", "c3r", "c3o"}));
}

// A chunk whose every frame has one opacity, so it can be told on screen.
Chunk Marked(float firstFrame, int frames, float mark, float replace = 0, int sprites = 1) {
  // There are no shadows, so tests using this chunk find sprite s at index s and pass 0 as the
  // shadow count.
  Chunk chunk(firstFrame, frames, sprites, 0, replace);
  for (int s = 0; s < sprites; ++s) chunk.allSprite(s, {.opacity = mark});
  return chunk;
}

TEST_F(CrittersSubmit, ReplaceCutsQueuedChunksFromItsBeginNewestFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A replacing chunk removes the queued chunks that begin at or after its own begin. From 150, c2
  // (begins at 180) goes and c1 (120) stays; from 180, c2 still goes, as an equal begin counts;
  // from 100 both go. Any value unequal to zero replaces, so NaN does and -0.0 does not.
  const struct {
    const char* name;
    float replace;
    float firstFrame;
    std::vector<std::string> keysLeft;  // on the sprite layer, in order
    uint64_t chunks;
  } kCases[] = {
      {"replace from inside the first", 1, 150, {"c1t", "c1r", "c1o", "c3t", "c3r", "c3o"}, 2},
      {"replace from the second's begin", 1, 180, {"c1t", "c1r", "c1o", "c3t", "c3r", "c3o"}, 2},
      {"replace before both", 1, 100, {"c3t", "c3r", "c3o"}, 1},
      {"NaN replaces", nan, 150, {"c1t", "c1r", "c1o", "c3t", "c3r", "c3o"}, 2},
      {"replace after both",
       1,
       240,
       {"c1t", "c1r", "c1o", "c2t", "c2r", "c2o", "c3t", "c3r", "c3o"},
       3},
      {"append", 0, 150, {"c1t", "c1r", "c1o", "c2t", "c2r", "c2o", "c3t", "c3r", "c3o"}, 3},
      {"negative zero appends",
       -0.0f,
       150,
       {"c1t", "c1r", "c1o", "c2t", "c2r", "c2o", "c3t", "c3r", "c3o"},
       3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Opening again empties the queue, so every case counts its chunks from zero.
    ASSERT_EQ(api.Open(60), 1);
    ASSERT_EQ(Submit(Marked(120, 60, 0.1f)), 1);  // frames 120 to 179, begins now
    ASSERT_EQ(Submit(Marked(180, 60, 0.2f)), 1);  // 180 to 239
    ASSERT_EQ(Submit(Marked(c.firstFrame, 60, 0.3f, c.replace)), 1);
    EXPECT_EQ(api.ChunkCount(), c.chunks);
    std::vector<std::string> keys = Keys(*SpriteLayer(0, 0));
    // This must stop the test on a mismatch: an empty list would make the front() call below
    // invalid.
    ASSERT_EQ(keys.size(), c.keysLeft.size());
    // Names run on across the cases; the letters and the chunk order count.
    std::vector<std::string> relative;
    // The shift between real and expected chunk numbers. In the third case the chunks are c7, c8
    // and c9 and only c9 is left, expected as c3, so the shift is 9 - 3 = 6.
    const int base = std::stoi(keys.front().substr(1)) - std::stoi(c.keysLeft.front().substr(1));
    for (const auto& k : keys) {
      // stoi stops at the trailing letter, so it gives the chunk number alone, and back() puts the
      // letter on again.
      relative.push_back("c" + std::to_string(std::stoi(k.substr(1)) - base) + k.back());
    }
    EXPECT_EQ(relative, c.keysLeft);
  }
}

TEST_F(CrittersSubmit, CutChunkNoLongerShowsAndTheEarlierOneIsOverridden) {
  Ref<Layer> sprite;
  ASSERT_EQ(Submit(Marked(120, 60, 0.1f)), 1);  // begins at 1000
  ASSERT_EQ(Submit(Marked(180, 60, 0.2f)), 1);  // begins at 1001
  sprite = SpriteLayer(0, 0);
  EXPECT_NEAR(OpacityAt(*sprite, kT0 + 1.5), 0.2, 1e-6);
  // Frame 150 is 30 frames after frame 120, hence the begin at 1000.5. c2 begins later, at 1001,
  // and is cut.
  ASSERT_EQ(Submit(Marked(150, 10, 0.3f, 1)), 1);  // 1000.5 to 1000.667, then stays
  EXPECT_NEAR(OpacityAt(*sprite, kT0 + 0.4), 0.1, 1e-6);
  // c1 began before the replacing chunk and is not cut. Both cover this instant, and the later
  // chunk's value wins.
  EXPECT_NEAR(OpacityAt(*sprite, kT0 + 0.6), 0.3, 1e-6);
  EXPECT_NEAR(OpacityAt(*sprite, kT0 + 1.5), 0.3, 1e-6);  // not c2's 0.2: it is gone
}

// Pruning happens during a submission, before the new chunk is added: the oldest chunk goes once
// the one after it has run for at least a second. Moving the clock alone removes nothing.
TEST_F(CrittersSubmit, OldestChunkGoesOnceItsSuccessorHasRunASecond) {
  ASSERT_EQ(Submit(Marked(0, 60, 0.1f)), 1);   // c1 begins at 1000
  ASSERT_EQ(Submit(Marked(60, 60, 0.2f)), 1);  // c2 begins at 1001
  host::Advance(1.5);                          // 1001.5: c2 has run 0.5 s
  ASSERT_EQ(Submit(Marked(120, 60, 0.3f)), 1);
  EXPECT_EQ(api.ChunkCount(), 3u);
  host::Advance(0.5);  // 1002.0: c2 has run 1 s
  // c2 has now run exactly 1 s, which is enough for c1 to go. c3 begins only at this moment, so c2
  // stays, which leaves c2, c3 and c4.
  ASSERT_EQ(Submit(Marked(180, 60, 0.4f)), 1);
  EXPECT_EQ(api.ChunkCount(), 3u);  // c1 went, c4 came
  EXPECT_EQ(Keys(*SpriteLayer(0, 0)).front(), "c2t");

  // Long after: the queue keeps its last chunk before adding the new one.
  host::Advance(100);
  // It is now 1102, so c2 and c3 both go in this one submission; c4 has no successor yet and
  // stays. Frame 100000 begins about 1667 s after kT0, far ahead, so c5 does not show yet.
  ASSERT_EQ(Submit(Marked(100000, 60, 0.5f)), 1);
  EXPECT_EQ(api.ChunkCount(), 2u);
  EXPECT_EQ(Keys(*SpriteLayer(0, 0)),
            (std::vector<std::string>{"c4t", "c4r", "c4o", "c5t", "c5r", "c5o"}));
  EXPECT_NEAR(OpacityAt(*SpriteLayer(0, 0), Now()), 0.4, 1e-6);  // c4's last frame stays
}

TEST_F(CrittersSubmit, SlotLeftOutKeepsItsLastValueUntilItsChunkIsPruned) {
  ASSERT_EQ(Submit(Marked(0, 60, 0.5f, 0, 2)), 1);   // c1: sprites 0 and 1
  ASSERT_EQ(Submit(Marked(60, 60, 0.7f, 0, 1)), 1);  // c2: sprite 0 only
  Ref<Layer> left = SpriteLayer(1, 0);
  EXPECT_NEAR(OpacityAt(*left, kT0 + 1.5), 0.5, 1e-6);
  // At 1002 c2 has run its second, so the next submission takes c1 away. Sprite 1 then has no
  // tracks left and falls back to its own opacity of 0, while its layer stays in the pool.
  host::Advance(2.0);
  ASSERT_EQ(Submit(Marked(120, 60, 0.9f, 0, 1)), 1);  // prunes c1
  EXPECT_TRUE(Keys(*left).empty());
  EXPECT_EQ(OpacityAt(*left, Now()), 0.0);
  EXPECT_EQ(api.LayerCount(), 2);
}

// ---- Scale and the root's size ---------------------------------------------------------

TEST_F(CrittersSubmit, RootFollowsTheGameViewAndEachChunkKeepsItsScale) {
  Chunk chunk(0, 1, 1, 0);
  chunk.allSprite(0, {.a = 32, .d = 32, .tx = 100, .ty = 50});
  ASSERT_EQ(Submit(chunk), 1);
  // The view is now 2 times as wide and 1.5 times as high as the 1280 by 720 game screen, so the
  // two axes get different scales.
  host::ResizeWindow(*window, {2560, 1080});
  EXPECT_EQ(Root()->frame(), MakeRect(0, 0, 1280, 720));  // not before the next submission
  Chunk next(1, 1, 1, 0);
  next.allSprite(0, {.a = 32, .d = 32, .tx = 100, .ty = 50});
  ASSERT_EQ(Submit(next), 1);
  EXPECT_EQ(Root()->frame(), MakeRect(0, 0, 2560, 1080));
  // The rendered value must match as well: an implicit animation of the bounds would leave it
  // short of the new size for a while.
  EXPECT_EQ(std::get<Rect>(host::RenderValue(*Root(), "bounds")), MakeRect(0, 0, 2560, 1080));
  Ref<Layer> sprite = SpriteLayer(0, 0);
  EXPECT_EQ(std::get<Transform3D>(Track(*sprite, "c1t")->values()[0]),
            Transform3DMakeAffineTransform({32, 0, 0, 32, 100, 50}));
  // Scaled by 2 across and 1.5 down: 32 becomes 64 and 48, and (100, 50) becomes (200, 75). The
  // first chunk's track above still has the scale of its own submission.
  EXPECT_EQ(std::get<Transform3D>(Track(*sprite, "c2t")->values()[0]),
            Transform3DMakeAffineTransform({64, 0, 0, 48, 200, 75}));
}

// ---- On screen: a 1280 by 720 game screen over a 640 by 360 view -------------------------

class CrittersOnScreen : public WithGameWindowSize<CrittersSubmit, 640, 360> {
 protected:
  // The images are finished before there are any layers; the layers take them up when a test's
  // first chunk makes them. The black view makes every place without a critter read as kBlack.
  void SetUp() override {
    CrittersSubmit::SetUp();
    host::SetViewContent(*gameView, Color::RGBA(0, 0, 0, 1));
    // An 8 by 8 atlas in quadrants: red top left, green top right, blue
    // bottom left, white bottom right (row 0 is the top row).
    ASSERT_EQ(StageImage(0, 8, 8,
                         [](int x, int y) {
                           return y < 4 ? (x < 4 ? kRed : kGreen) : (x < 4 ? kBlue : kWhite);
                         }),
              1);
    ASSERT_EQ(api.ImageDone(0), 1);
    ASSERT_EQ(StageImage(1, 2, 2, [](int, int) { return kGrey; }), 1);
    ASSERT_EQ(api.ImageDone(1), 1);
  }
  // Renders the whole window anew at media time t. If there is no frame, the failure is recorded
  // and 0 returned, so the test goes on without reading through null.
  uint32_t At(int x, int y, double t) {
    Ref<Image> frame = host::RenderWindow(*window, t);
    EXPECT_NE(frame, nullptr);
    return frame ? Pixel(*frame, x, y) : 0;
  }
  // The reference sprite: 32 by 32 game pixels at (100, 50), i.e. (50, 25) to
  // (66, 41) in view points.
  static SpriteFrame Placed(float rx, float ry, float rw, float rh, float opacity = 1) {
    // The rectangle is given in fractions of the atlas, so 0.5 by 0.5 picks a quadrant of one
    // colour. Its size does not change the sprite's size on screen, which comes from a and d
    // alone.
    return {.a = 32,
            .d = 32,
            .tx = 100,
            .ty = 50,
            .opacity = opacity,
            .rectX = rx,
            .rectY = ry,
            .rectWidth = rw,
            .rectHeight = rh};
  }
};

TEST_F(CrittersOnScreen, SpriteShowsItsAtlasRegionUprightWhereTheChunkPutsIt) {
  Chunk chunk(0, 1, 1, 0);
  chunk.allSprite(0, Placed(0, 0, 1, 1));
  ASSERT_EQ(Submit(chunk), 1);
  Ref<Image> frame = host::RenderWindow(*window, Now());
  ASSERT_NE(frame, nullptr);
  // The sprite covers x 50 to 65 and y 25 to 40, since the far edges at 66 and 41 are not part of
  // it. The last six points sit just inside and just outside these edges, so a shift of one pixel
  // fails.
  const struct {
    const char* name;
    int x, y;
    uint32_t rgba;
  } kPixels[] = {
      {"top left", 53, 28, kRed},      {"top right", 63, 28, kGreen},
      {"bottom left", 53, 38, kBlue},  {"bottom right", 63, 38, kWhite},
      {"first corner", 50, 25, kRed},  {"last corner", 65, 40, kWhite},
      {"left of it", 49, 30, kBlack},  {"above it", 55, 24, kBlack},
      {"right of it", 66, 30, kBlack}, {"below it", 55, 41, kBlack},
  };
  for (const auto& p : kPixels) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(Hex(Pixel(*frame, p.x, p.y)), Hex(p.rgba));
  }
}

TEST_F(CrittersOnScreen, ContentsRectangleCountsDownFromTheAtlasTop) {
  const struct {
    const char* name;
    float rx, ry;
    uint32_t rgba;
  } kCases[] = {
      {"top left quarter", 0, 0, kRed},
      {"top right quarter", 0.5f, 0, kGreen},
      {"bottom left quarter", 0, 0.5f, kBlue},
      {"bottom right quarter", 0.5f, 0.5f, kWhite},
  };
  double t = Now();
  int frame = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Chunk chunk(frame, 1, 1, 0);
    chunk.allSprite(0, Placed(c.rx, c.ry, 0.5f, 0.5f));
    ASSERT_EQ(Submit(chunk), 1);
    // Inside the quarter by more than half an atlas pixel (2 points): the
    // linear filter blends the outermost half pixel with the neighbour.
    for (auto [x, y] : {std::pair{52, 27}, {63, 27}, {52, 38}, {63, 38}})
      EXPECT_EQ(Hex(At(x, y, t)), Hex(c.rgba)) << x << "," << y;
    // Keeps the clock in step with the frame number: chunk n begins n / 60 s after the first.
    // Without this the next chunk would lie in the future and the former quarter would still show.
    host::Advance(1.0 / 60);
    t = Now();
    ++frame;
  }
}

TEST_F(CrittersOnScreen, ShadowIsDrawnBeneathItsSprite) {
  Chunk chunk(0, 1, 1, 1);
  chunk.allSprite(0, Placed(0, 0, 0.5f, 0.5f));  // red, (50, 25) to (66, 41)
  // 80 by 40 game pixels at (80, 40): (40, 20) to (80, 40) in view points.
  chunk.allShadow(0, {.a = 80, .d = 40, .tx = 80, .ty = 40});
  ASSERT_EQ(Submit(chunk), 1);
  // (55, 30) lies in both rectangles and must show the sprite. (45, 22) and (75, 35) lie in the
  // shadow only, and (55, 45) is below both.
  EXPECT_EQ(Hex(At(55, 30, Now())), Hex(kRed));
  EXPECT_EQ(Hex(At(45, 22, Now())), Hex(kGrey));
  EXPECT_EQ(Hex(At(75, 35, Now())), Hex(kGrey));
  EXPECT_EQ(Hex(At(55, 45, Now())), Hex(kBlack));
}

TEST_F(CrittersOnScreen, FrameWithOpacityZeroHidesItsSpriteForThatFrameOnly) {
  Chunk chunk(0, 3, 1, 0);
  chunk.sprite(0, 0, Placed(0, 0, 0.5f, 0.5f, 1));
  chunk.sprite(0, 1, Placed(0, 0, 0.5f, 0.5f, 0));
  chunk.sprite(0, 2, Placed(0, 0, 0.5f, 0.5f, 1));
  ASSERT_EQ(Submit(chunk), 1);
  const double begin = Now();
  // Samples are taken in the middle of each frame, 0.5, 1.5 and 2.5 frames in, away from the
  // instants at which the values jump. (58, 33) is the centre of the sprite.
  EXPECT_EQ(Hex(At(58, 33, begin + 0.5 / 60)), Hex(kRed));
  EXPECT_EQ(Hex(At(58, 33, begin + 1.5 / 60)), Hex(kBlack));
  EXPECT_EQ(Hex(At(58, 33, begin + 2.5 / 60)), Hex(kRed));
  EXPECT_EQ(Hex(At(58, 33, begin + 10)), Hex(kRed));
}

TEST_F(CrittersOnScreen, WalkingSpriteMovesFrameByFrame) {
  Chunk chunk(0, 4, 1, 0);
  for (int f = 0; f < 4; ++f) {
    SpriteFrame v = Placed(0, 0, 0.5f, 0.5f);
    // The step of 32 points is twice the sprite's width of 16, so its four places do not overlap
    // and their centres are at x = 58, 90, 122 and 154.
    v.tx = 100.0f + 64.0f * f;  // 32 points a frame
    chunk.sprite(0, f, v);
  }
  ASSERT_EQ(Submit(chunk), 1);
  const double begin = Now();
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    Ref<Image> frame = host::RenderWindow(*window, begin + (f + 0.5) / 60);
    ASSERT_NE(frame, nullptr);
    for (int g = 0; g < 4; ++g) {
      // All four places are checked in every frame, which shows both that the sprite is where it
      // should be and that it left nothing behind.
      EXPECT_EQ(Hex(Pixel(*frame, 58 + 32 * g, 33)), Hex(g == f ? kRed : kBlack)) << g;
    }
  }
}

TEST_F(CrittersOnScreen, FadeDimsTheRenderedCrittersAndThenHidesThem) {
  Chunk chunk(0, 1, 1, 0);
  chunk.allSprite(0, Placed(0.5f, 0.5f, 0.5f, 0.5f));  // white
  ASSERT_EQ(Submit(chunk), 1);
  const double start = Now();
  api.Fade(2);
  EXPECT_EQ(Hex(At(58, 33, start)), Hex(kWhite));
  const uint32_t middle = At(58, 33, start + 1);
  // The top byte is red. For white over black every colour channel has the same level, so one is
  // enough. Halfway through the fade it should be near 0x80, and the bounds leave room around
  // that.
  const int level = static_cast<int>(middle >> 24);
  EXPECT_GT(level, 0x60) << Hex(middle);
  EXPECT_LT(level, 0xa0) << Hex(middle);
  EXPECT_EQ(Hex(At(58, 33, start + 2)), Hex(kBlack));
  // Long after the fade has ended the critters must still be hidden, though the chunk's last frame
  // would otherwise stay on screen.
  EXPECT_EQ(Hex(At(58, 33, start + 20)), Hex(kBlack));
}

TEST_F(CrittersOnScreen, ResetHidesEveryCritterAtOnce) {
  Chunk chunk(0, 60, 1, 1);
  chunk.allSprite(0, Placed(0, 0, 0.5f, 0.5f));
  chunk.allShadow(0, {.a = 80, .d = 40, .tx = 80, .ty = 40});
  ASSERT_EQ(Submit(chunk), 1);
  // Shows that the sprite was visible first; without this the black pixels below would prove
  // nothing. The clock does not move between the renders, and the chunk of 60 frames has only
  // begun, so only the reset can hide it.
  ASSERT_EQ(Hex(At(55, 30, Now())), Hex(kRed));
  api.Reset();
  EXPECT_EQ(Hex(At(55, 30, Now())), Hex(kBlack));
  EXPECT_EQ(Hex(At(45, 22, Now())), Hex(kBlack));
}

// The shadow frame (0, 0.5, 1, 1.5, 2, 2.5) of a 3 by 720 game screen over a
// 160 by 360 view: matrix xx 0, yx 0.25, xy 53.3, yy 0.75, a parallelogram a
// quarter of a pixel thick from (106.7, 1.25) to (160, 2.25). It draws as the
// faint sliver it is, and the sprite beside it still shows.
class CrittersOnANarrowScreen : public WithGameWindowSize<CrittersOnScreen, 160, 360> {};

TEST_F(CrittersOnANarrowScreen, ASliverShadowDrawsAndTheRestOfTheWindowShows) {
  Chunk chunk(0, 1, 1, 1);
  // The sprite: 0.1 by 40 game pixels at (0.3, 200), (16, 100) to (21.3,
  // 120) in view points, showing the atlas's red quarter.
  chunk.allSprite(0, {.a = 0.1f, .d = 40, .tx = 0.3f, .ty = 200, .rectWidth = 0.5f,
                      .rectHeight = 0.5f});
  chunk.allShadow(0, {.a = 0, .b = 0.5f, .c = 1, .d = 1.5f, .tx = 2, .ty = 2.5f});
  ASSERT_EQ(Submit(chunk, 3, 720), 1);
  Ref<Image> frame = host::RenderWindow(*window, Now());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(Hex(Pixel(*frame, 18, 110)), Hex(kRed));
  // A quarter of the grey's coverage spread over rows 1 and 2 at x 150.
  const int sliver = int(Pixel(*frame, 150, 1) >> 24) + int(Pixel(*frame, 150, 2) >> 24);
  EXPECT_GT(sliver, 0x10);
  EXPECT_LT(sliver, 0x30);
  EXPECT_EQ(Hex(Pixel(*frame, 150, 10)), Hex(kBlack));
}

}  // namespace
