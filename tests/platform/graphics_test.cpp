// Transforms, colour spaces, paths and images of the graphics vocabulary.

#include <gtest/gtest.h>

#include "platform/graphics.h"
#include "platform/imaging.h"

using namespace platform;

namespace {

// Goes through the 2D affine part of the matrix, so the cases below check only where a point lands
// in the plane; z scaling and perspective are out of their reach.
Point Apply(const Transform3D& t, Point p) {
  return Transform3DGetAffineTransform(t).apply(p);
}

}  // namespace

TEST(TransformTest, ConcatAppliesTheFirstThenTheSecond) {
  const Transform3D scale = Transform3DMakeScale(2, 3, 1);
  const Transform3D shift = Transform3DMakeTranslation(10, 20, 0);
  // Scale first takes (1, 1) to (2, 3) and the shift then gives (12, 23); shift first takes it to
  // (11, 21) and the scale then gives (22, 63). In the affine case x = 2 + 0.25 + 7 = 9.25 and y =
  // 0.5 + 4 + 9 = 13.5, and the unequal off-diagonal terms make a swap of the two show up.
  const struct {
    const char* name;
    Transform3D t;
    Point expected;  // where (1, 1) goes
  } kCases[] = {
      {"scale then shift", Transform3DConcat(scale, shift), {12, 23}},
      {"shift then scale", Transform3DConcat(shift, scale), {22, 63}},
      {"Scale(t) scales first", Transform3DScale(shift, 2, 3, 1), {12, 23}},
      {"Translate(t) shifts first", Transform3DTranslate(scale, 10, 20, 0), {22, 63}},
      {"affine", Transform3DMakeAffineTransform({2, 0.5, 0.25, 4, 7, 9}), {9.25, 13.5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Point p = Apply(c.t, {1, 1});
    EXPECT_DOUBLE_EQ(p.x, c.expected.x);
    EXPECT_DOUBLE_EQ(p.y, c.expected.y);
  }
  // Concatenating two identities must still compare as the identity.
  EXPECT_TRUE(Transform3DIsIdentity(Transform3DConcat(kTransform3DIdentity, kTransform3DIdentity)));
  EXPECT_FALSE(Transform3DIsIdentity(shift));
}

TEST(ColorSpaceTest, ByName) {
  const struct {
    std::string_view name;
    ColorSpaceModel model;
    bool extended;
  } kCases[] = {
      {kColorSpaceSRGB, ColorSpaceModel::RGB, false},
      {kColorSpaceDisplayP3, ColorSpaceModel::RGB, false},
      {kColorSpaceExtendedSRGB, ColorSpaceModel::RGB, true},
      {kColorSpaceGenericGray, ColorSpaceModel::Monochrome, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    auto s = ColorSpace::CreateWithName(c.name);
    // Fatal on null, because the checks after it dereference the colour space.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name(), c.name);
    EXPECT_EQ(s->model(), c.model);
    EXPECT_EQ(s->usesExtendedRange(), c.extended);
  }
  // An unknown name gives null rather than some default space, so callers have to check the
  // result.
  EXPECT_EQ(ColorSpace::CreateWithName("no such space"), nullptr);
  // The device space is recognisable by its empty name; it still reports the RGB model.
  EXPECT_TRUE(ColorSpace::CreateDeviceRGB()->name().empty());
  EXPECT_EQ(ColorSpace::CreateDeviceRGB()->model(), ColorSpaceModel::RGB);
}

TEST(PathTest, RectangleAndRoundedRectangle) {
  auto p = Path::Create();
  EXPECT_TRUE(p->isEmpty());
  p->addRect(MakeRect(1, 2, 3, 4));
  // Fatal on a wrong count, since element 2 is indexed next. That element holds the corner
  // opposite the origin: (1 + 3, 2 + 4) = (4, 6).
  ASSERT_EQ(p->elements().size(), 5u);
  EXPECT_EQ(p->elements()[2].points[0], (Point{4, 6}));
  auto r = Path::Create();
  r->addRoundedRect(MakeRect(0, 0, 10, 10), 50, 50);  // radius clamped to 5
  bool allInside = true;
  for (const auto& e : r->elements()) {
    // Looks at every stored point, curve control points included, so a radius left unclamped
    // cannot hide behind end points that happen to fit.
    for (const Point& q : e.points) allInside &= q.x >= 0 && q.x <= 10 && q.y >= 0 && q.y <= 10;
  }
  EXPECT_TRUE(allInside);
  // The outline starts one radius along the y = 0 edge, which is x = 5 after clamping.
  EXPECT_EQ(r->elements().front().points[0], (Point{5, 0}));
}

TEST(ImageTest, MadeOverItsDataWithoutACopy) {
  // Exactly the 16 bytes that two rows of two 4-byte pixels need, so the larger layouts tried at
  // the end cannot fit.
  auto data = Data::Create(2 * 2 * 4);
  ASSERT_NE(data, nullptr);
  auto image = Image::Create(2, 2, 8, 32, 8, ColorSpace::CreateWithName(kColorSpaceSRGB),
                             BitmapInfo(AlphaInfo::Last), data);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->bytes(), data->bytes());
  uint8_t px[4];
  // Written after the image was made, so reading it back through the image proves that both share
  // the same bytes. Pixel (1, 0) starts at 0 * 8 + 1 * 4 = 4 and its alpha is byte 7.
  data->mutableBytes()[4] = 200;  // pixel (1, 0) red
  data->mutableBytes()[7] = 255;
  image->readRGBA(1, 0, px);
  EXPECT_EQ(px[0], 200);
  EXPECT_EQ(px[3], 255);

  // Layouts that do not fit the data or are not supported.
  EXPECT_EQ(Image::Create(3, 2, 8, 32, 12, nullptr, BitmapInfo(AlphaInfo::Last), data), nullptr);
  // A row of two 4-byte pixels takes 8 bytes, so a stride of 4 is refused.
  EXPECT_EQ(Image::Create(2, 2, 8, 32, 4, nullptr, BitmapInfo(AlphaInfo::Last), data), nullptr);
  EXPECT_EQ(Image::Create(2, 2, 16, 64, 16, nullptr, BitmapInfo(AlphaInfo::Last), data), nullptr);
  // An empty image is refused too, even though its layout would need no data.
  EXPECT_EQ(Image::Create(0, 2, 8, 32, 8, nullptr, BitmapInfo(AlphaInfo::Last), data), nullptr);
}

TEST(ImageTest, ReadsPremultipliedLittleEndianAsStraightRGBA) {
  // BGRA in memory: 32-bit little-endian, alpha first, premultiplied.
  const uint8_t bgra[4] = {0, 64, 128, 128};
  auto image = Image::Create(1, 1, 8, 32, 4, ColorSpace::CreateDeviceRGB(),
                             BitmapInfo(AlphaInfo::PremultipliedFirst, ByteOrder::Little32),
                             Data::CreateCopy(bgra, 4));
  ASSERT_NE(image, nullptr);
  uint8_t px[4];
  image->readRGBA(0, 0, px);
  // Dividing by alpha undoes the premultiplication: red 128 * 255 / 128 = 255, and green 64 * 255
  // / 128 = 127.5, which rounds up to 128.
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[1], 128);
  EXPECT_EQ(px[2], 0);
  EXPECT_EQ(px[3], 128);
}

TEST(ImageTest, RGBAFramesBecomePremultipliedBGRA) {
  // One row of RGBA pixels: opaque, half, clear, and a premultiplied colour
  // above its alpha (clamped).
  const uint8_t rgba[16] = {10, 20, 30, 255, 200, 100, 50, 128, 90, 80, 70, 0, 250, 40, 60, 100};
  // Straight colours are scaled by alpha and rounded to nearest: red 200 * 128 / 255 = 100.4
  // becomes 100, and blue 60 * 100 / 255 = 23.5 becomes 24. Premultiplied colours are only limited
  // to their alpha, so red 200 at alpha 128 becomes 128. Default and big-endian order must agree,
  // as both mean R, G, B, A in memory.
  const struct {
    const char* name;
    AlphaInfo alpha;
    ByteOrder order;
    uint8_t expected[16];  // B, G, R, A
  } kCases[] = {
      {"straight alpha",
       AlphaInfo::Last,
       ByteOrder::Default,
       {30, 20, 10, 255, 25, 50, 100, 128, 0, 0, 0, 0, 24, 16, 98, 100}},
      {"straight alpha, big-endian words",
       AlphaInfo::Last,
       ByteOrder::Big32,
       {30, 20, 10, 255, 25, 50, 100, 128, 0, 0, 0, 0, 24, 16, 98, 100}},
      {"premultiplied alpha",
       AlphaInfo::PremultipliedLast,
       ByteOrder::Default,
       {30, 20, 10, 255, 50, 100, 128, 128, 0, 0, 0, 0, 60, 40, 100, 100}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto image = Image::Create(4, 1, 8, 32, 16, ColorSpace::CreateDeviceRGB(),
                               BitmapInfo(c.alpha, c.order), Data::CreateCopy(rgba, 16));
    ASSERT_NE(image, nullptr);
    uint8_t out[16] = {};
    image->copyPremultipliedBGRA(out, 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], c.expected[i]) << "byte " << i;
  }
}

TEST(DataTest, AllocationThatCannotBeMadeGivesNull) {
  // A size this large has to come back as null, not as an exception or a short buffer.
  EXPECT_EQ(Data::Create(SIZE_MAX / 2), nullptr);
  auto d = Data::Create(16);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->length(), 16u);
  // New data reads as zero up to its last byte.
  EXPECT_EQ(d->bytes()[15], 0);
}

// An opaque image drawn at its own size onto whole pixels: the image's top
// row lands at the rectangle's top (user space has y up), the skipped byte
// becomes full alpha, and whatever falls outside the context is clipped.
TEST(BitmapContextTest, OpaqueImageAtItsOwnSizeIsCopiedUprightAndClipped) {
  constexpr size_t kW = 7, kH = 3, kCW = 10, kCH = 5;
  std::vector<uint8_t> pixels(kW * kH * 4);
  for (size_t y = 0; y < kH; ++y)
    for (size_t x = 0; x < kW; ++x) {
      uint8_t* p = &pixels[(y * kW + x) * 4];
      // Byte 0 encodes the column and byte 1 the row, so a shifted, mirrored or upside-down copy
      // gives different values. The 0x12 in the skipped byte must not survive the draw.
      p[0] = uint8_t(x * 10), p[1] = uint8_t(y * 10), p[2] = 200, p[3] = 0x12;
    }
  auto image = Image::Create(kW, kH, 8, 32, kW * 4, ColorSpace::CreateDeviceRGB(),
                             BitmapInfo(AlphaInfo::NoneSkipFirst, ByteOrder::Little32),
                             Data::CreateCopy(pixels.data(), pixels.size()));
  ASSERT_NE(image, nullptr);
  const struct {
    const char* name;
    int x, y;  // the rectangle's origin, bottom left
  } kCases[] = {
      {"inside", 2, 1}, {"past the left and top", -3, 2}, {"past the right and bottom", 5, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fill value marks pixels the draw must leave alone. The context draws straight into this
    // buffer, which therefore has to outlive it.
    std::vector<uint8_t> memory(kCW * kCH * 4, 0x55);
    auto context = BitmapContext::Create(memory.data(), kCW, kCH, 8, kCW * 4,
                                         ColorSpace::CreateDeviceRGB(), 0x2002);
    ASSERT_NE(context, nullptr);
    context->drawImage(MakeRect(c.x, c.y, kW, kH), image);
    // Memory rows run downwards while user space runs upwards. With y = 1, top is 5 - (1 + 3) = 1;
    // with y = -1 it is 3, so only the image's first two rows fit in memory rows 3 and 4.
    const int top = int(kCH) - (c.y + int(kH));  // memory row of the image's top row
    for (int my = 0; my < int(kCH); ++my)
      for (int mx = 0; mx < int(kCW); ++mx) {
        const uint8_t* p = &memory[(size_t(my) * kCW + size_t(mx)) * 4];
        // Signed, because a memory pixel left of or above the image gives a negative index. At x =
        // -3, memory column 0 shows image column 3.
        const int ix = mx - c.x, iy = my - top;
        const bool covered = ix >= 0 && ix < int(kW) && iy >= 0 && iy < int(kH);
        // Widened to int so that a failure prints numbers instead of characters, with all four
        // bytes compared at once.
        const std::vector<int> got{p[0], p[1], p[2], p[3]};
        const std::vector<int> want =
            covered ? std::vector<int>{ix * 10, iy * 10, 200, 255} : std::vector<int>(4, 0x55);
        // Fatal, so a misplaced image reports its first wrong pixel and not one failure for each.
        ASSERT_EQ(got, want) << "at memory (" << mx << ", " << my << ")";
      }
  }
}
