// Sprite and shadow image upload: staging rows, flipping, partial and
// resized uploads, finishing an image onto the layers, and what is rejected.
#include <climits>

#include "critters_api.h"

using namespace platform;

#if defined(__SANITIZE_ADDRESS__)
// An allocation that cannot be had returns null, as the C library's does,
// instead of stopping the process: the too-large case relies on it.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

constexpr uint32_t kRed = 0xff0000ffu, kGreen = 0x00ff00ffu, kBlue = 0x0000ffffu;

// Row y of a test image: one colour per row, distinct and opaque.
uint32_t RowColour(int y) {
  return 0x10000000u * static_cast<uint32_t>(y + 1) | 0x00ff00ffu;
}

std::vector<uint8_t> Rows(int width, std::initializer_list<uint32_t> colours) {
  std::vector<uint8_t> px;
  for (uint32_t c : colours)
    for (int x = 0; x < width; ++x) {
      px.push_back(c >> 24), px.push_back(c >> 16), px.push_back(c >> 8), px.push_back(c);
    }
  return px;
}

class CrittersImages : public CritterTest {
 protected:
  void SetUp() override {
    CritterTest::SetUp();
    ASSERT_EQ(api.Open(60), 1);
  }
  // Makes sprite slot 0 and shadow slot 0 (the root's layers: shadow, sprite).
  void MakeLayers(float firstFrame = 0) { ASSERT_EQ(Submit(Chunk(firstFrame, 1, 1, 1)), 1); }
  // Sprite layers come after the shadows (one shadow slot here).
  Ref<Image> SpriteContents(size_t slot = 0) const {
    return Root()->sublayers().at(1 + slot)->contents();
  }
  Ref<Image> ShadowContents() const { return Root()->sublayers().front()->contents(); }
};

TEST_F(CrittersImages, RejectedRowsChangeNothing) {
  std::vector<uint8_t> px(4 * 4 * 4, 0x7f);

  const struct {
    const char* name;
    int kind, width, height;
    bool pixels;
    int firstRow, rowCount;
  } kCases[] = {
      {"kind 2", 2, 4, 4, true, 0, 1},          {"kind -1", -1, 4, 4, true, 0, 1},
      {"width 0", 0, 0, 4, true, 0, 1},         {"height 0", 0, 4, 0, true, 0, 1},
      {"negative width", 0, -4, 4, true, 0, 1}, {"null pixels", 0, 4, 4, false, 0, 1},
      {"first row -1", 0, 4, 4, true, -1, 1},   {"no rows", 0, 4, 4, true, 0, 0},
      {"past the bottom", 0, 4, 4, true, 3, 2}, {"sum overflows", 0, 4, 4, true, INT_MAX, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(api.Open(60), 1);
    ASSERT_EQ(StageImage(0, 4, 4, [](int, int y) { return RowColour(y); }), 1);
    ASSERT_EQ(api.ImageDone(0), 1);
    MakeLayers();
    const Ref<Image> before = SpriteContents();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(api.ImageRows(c.kind, c.width, c.height, c.pixels ? px.data() : nullptr, c.firstRow,
                            c.rowCount, 0),
              0);
    EXPECT_STREQ(api.Problem(), "bad image rows");
    EXPECT_EQ(SpriteContents(), before);
    // The staging bytes are those of the good upload.
    ASSERT_EQ(api.ImageDone(0), 1);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(Hex(Pixel(*SpriteContents(), 1, y)), Hex(RowColour(y)));
  }
}

TEST_F(CrittersImages, DoneWithoutRowsFails) {
  for (int kind : {0, 1, 2, -1}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(api.ImageDone(kind), 0);
    EXPECT_STREQ(api.Problem(), "image has no rows");
  }
  // A staged sprite image does not make a shadow image.
  ASSERT_EQ(StageImage(0, 1, 1, [](int, int) { return kRed; }), 1);
  EXPECT_EQ(api.ImageDone(1), 0);
  EXPECT_EQ(api.ImageDone(0), 1);
}

TEST_F(CrittersImages, RowsLandWhereTheCallerCountsThem) {
  const struct {
    const char* name;
    int firstRow, flip;
    int firstLandsAt, secondLandsAt;
  } kCases[] = {
      {"top down", 1, 0, 1, 2},
      {"bottom up", 1, 1, 2, 1},
      {"bottom up from 0", 0, 1, 3, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(api.Open(60), 1);
    auto px = Rows(3, {kRed, kGreen});
    ASSERT_EQ(api.ImageRows(0, 3, 4, px.data(), c.firstRow, 2, c.flip), 1);
    ASSERT_EQ(api.ImageDone(0), 1);
    MakeLayers();
    const Ref<Image> image = SpriteContents();
    ASSERT_NE(image, nullptr);
    for (int y = 0; y < 4; ++y) {
      const uint32_t expected = y == c.firstLandsAt ? kRed : y == c.secondLandsAt ? kGreen : 0u;
      for (int x = 0; x < 3; ++x) EXPECT_EQ(Hex(Pixel(*image, x, y)), Hex(expected)) << y;
    }
  }
}

TEST_F(CrittersImages, FinishedImageIsMadeOverTheStagingBytes) {
  ASSERT_EQ(StageImage(0, 5, 3, [](int x, int) { return x == 0 ? kRed : kBlue; }), 1);
  ASSERT_EQ(api.ImageDone(0), 1);
  MakeLayers();
  const Ref<Image> first = SpriteContents();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), 5u);
  EXPECT_EQ(first->height(), 3u);
  EXPECT_EQ(first->bitsPerComponent(), 8u);
  EXPECT_EQ(first->bitsPerPixel(), 32u);
  EXPECT_EQ(first->bytesPerRow(), 20u);
  EXPECT_EQ(first->alphaInfo(), AlphaInfo::Last);
  EXPECT_EQ(BitmapByteOrder(first->bitmapInfo()), ByteOrder::Default);
  ASSERT_NE(first->colorSpace(), nullptr);
  EXPECT_EQ(first->colorSpace()->name(), kColorSpaceSRGB);
  EXPECT_FALSE(first->shouldInterpolate());
  EXPECT_EQ(first->data()->length(), 5u * 3 * 4);

  // A re-upload of the same size writes into the same buffer, and the next
  // image reads it too: one buffer, no copies.
  auto px = Rows(5, {kGreen});
  ASSERT_EQ(api.ImageRows(0, 5, 3, px.data(), 2, 1, 0), 1);
  ASSERT_EQ(api.ImageDone(0), 1);
  const Ref<Image> second = SpriteContents();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->data(), first->data());
  // Rows not sent again keep the first upload.
  EXPECT_EQ(Hex(Pixel(*second, 0, 0)), Hex(kRed));
  EXPECT_EQ(Hex(Pixel(*second, 3, 1)), Hex(kBlue));
  EXPECT_EQ(Hex(Pixel(*second, 3, 2)), Hex(kGreen));
}

TEST_F(CrittersImages, DoneReachesEveryLayerOfItsKindOnly) {
  ASSERT_EQ(Submit(Chunk(0, 1, 3, 2)), 1);
  for (const auto& layer : Root()->sublayers()) EXPECT_EQ(layer->contents(), nullptr);
  ASSERT_EQ(StageImage(1, 2, 2, [](int, int) { return 0x00000080u; }), 1);
  ASSERT_EQ(api.ImageDone(1), 1);
  auto layers = Root()->sublayers();
  ASSERT_EQ(layers.size(), 5u);
  ASSERT_NE(layers[0]->contents(), nullptr);
  EXPECT_EQ(layers[1]->contents(), layers[0]->contents());
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(layers[i]->contents(), nullptr);
  // Shown at once, without an implicit animation of the contents.
  for (const auto& layer : layers) {
    EXPECT_EQ(host::RenderAnimationKeys(*layer).size(),
              layer == layers[0] || layer == layers[1] ? 2u : 3u);
  }
  EXPECT_EQ(std::get<Ref<Image>>(host::RenderValue(*layers[0], "contents")), layers[0]->contents());
  // Layers made later take the finished image at once.
  ASSERT_EQ(Submit(Chunk(1, 1, 3, 3)), 1);
  EXPECT_EQ(Root()->sublayers()[2]->contents(), layers[0]->contents());
}

TEST_F(CrittersImages, NewSizeDiscardsTheFinishedImageAtOnce) {
  ASSERT_EQ(StageImage(0, 2, 2, [](int, int) { return kRed; }), 1);
  ASSERT_EQ(api.ImageDone(0), 1);
  MakeLayers();
  const Ref<Image> old = SpriteContents(0);
  ASSERT_NE(old, nullptr);

  ASSERT_EQ(StageImage(0, 4, 4, [](int, int) { return kGreen; }), 1);
  ASSERT_EQ(Submit(Chunk(1, 1, 2, 1)), 1);  // makes sprite slot 1
  EXPECT_EQ(SpriteContents(1), nullptr);
  EXPECT_EQ(SpriteContents(0), old);  // earlier layers keep the old image until done

  ASSERT_EQ(api.ImageDone(0), 1);
  ASSERT_NE(SpriteContents(0), nullptr);
  EXPECT_EQ(SpriteContents(0)->width(), 4u);
  EXPECT_EQ(SpriteContents(1), SpriteContents(0));
  EXPECT_EQ(Hex(Pixel(*SpriteContents(1), 3, 3)), Hex(kGreen));
}

TEST_F(CrittersImages, ImageTooLargeToStageFailsCleanly) {
  ASSERT_EQ(StageImage(0, 2, 2, [](int, int) { return kRed; }), 1);
  ASSERT_EQ(api.ImageDone(0), 1);
  MakeLayers();
  std::vector<uint8_t> row(16, 0xff);
  const struct {
    const char* name;
    int width, height;
  } kCases[] = {
      {"bytes beyond any address space", INT_MAX, INT_MAX},
      {"bytes beyond memory", INT_MAX, INT_MAX / 8},
      // Past the platform's pixel budget (2^27 pixels, 32767 a side) no layer
      // could draw it, so no staging buffer is had for it either.
      {"12 GB of pixels", 54000, 56000},
      {"a side past 32767", 32768, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Ref<Image> before = SpriteContents();
    // Only the first row is read, so a short buffer is enough once it fails.
    EXPECT_EQ(api.ImageRows(0, c.width, c.height, row.data(), c.height - 1, 1, 0), 0);
    EXPECT_STREQ(api.Problem(), "image too large");
    // The staged image and the finished one are as they were.
    EXPECT_EQ(SpriteContents(), before);
    ASSERT_EQ(api.ImageDone(0), 1);
    EXPECT_EQ(SpriteContents()->width(), 2u);
    EXPECT_EQ(Hex(Pixel(*SpriteContents(), 1, 1)), Hex(kRed));
  }
}

TEST_F(CrittersImages, DoneWhileClosedReachesNoLayerAndTheNextOpenDiscardsIt) {
  api.Close(1);
  ASSERT_EQ(StageImage(0, 2, 2, [](int, int) { return kRed; }), 1);
  EXPECT_EQ(api.ImageDone(0), 1);
  ASSERT_EQ(api.Open(60), 1);
  MakeLayers();
  EXPECT_EQ(SpriteContents(), nullptr);
  EXPECT_EQ(api.ImageDone(0), 0);
  EXPECT_STREQ(api.Problem(), "image has no rows");
}

// Rendered: rows never sent show the game beneath; sent rows show upright.
class CrittersImagePixels : public WithGameWindowSize<CritterTest, 640, 360> {};

TEST_F(CrittersImagePixels, RowsNeverSentAreTransparent) {
  host::SetViewContent(*gameView, Color::RGBA(0, 0, 1, 1));
  ASSERT_EQ(api.Open(60), 1);
  // An 8-row atlas of which only rows 0 to 3 (the top half) are sent, in two bands.
  auto top = Rows(8, {kRed, kRed});
  ASSERT_EQ(api.ImageRows(0, 8, 8, top.data(), 0, 2, 0), 1);
  ASSERT_EQ(api.ImageRows(0, 8, 8, top.data(), 2, 2, 0), 1);
  ASSERT_EQ(api.ImageDone(0), 1);
  Chunk chunk(0, 1, 1, 0);
  // 80 by 80 game pixels at (40, 40) on a 640 by 360 screen: one point each.
  chunk.allSprite(0, SpriteFrame{.a = 80, .d = 80, .tx = 40, .ty = 40});
  ASSERT_EQ(Submit(chunk, 640, 360), 1);
  Ref<Image> frame = host::RenderWindow(*window, Now());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(Hex(Pixel(*frame, 80, 50)), Hex(kRed));    // top half of the sprite
  EXPECT_EQ(Hex(Pixel(*frame, 80, 110)), Hex(kBlue));  // bottom half: the game beneath
  EXPECT_EQ(Hex(Pixel(*frame, 20, 20)), Hex(kBlue));
}

}  // namespace
