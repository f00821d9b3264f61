// Transforms, colour spaces, paths and images of the graphics vocabulary.

#include <gtest/gtest.h>

#include "platform/graphics.h"

using namespace platform;

namespace {

Point Apply(const Transform3D& t, Point p) {
  return Transform3DGetAffineTransform(t).apply(p);
}

}  // namespace

TEST(TransformTest, ConcatAppliesTheFirstThenTheSecond) {
  const Transform3D scale = Transform3DMakeScale(2, 3, 1);
  const Transform3D shift = Transform3DMakeTranslation(10, 20, 0);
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
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name(), c.name);
    EXPECT_EQ(s->model(), c.model);
    EXPECT_EQ(s->usesExtendedRange(), c.extended);
  }
  EXPECT_EQ(ColorSpace::CreateWithName("no such space"), nullptr);
  EXPECT_TRUE(ColorSpace::CreateDeviceRGB()->name().empty());
  EXPECT_EQ(ColorSpace::CreateDeviceRGB()->model(), ColorSpaceModel::RGB);
}

TEST(PathTest, RectangleAndRoundedRectangle) {
  auto p = Path::Create();
  EXPECT_TRUE(p->isEmpty());
  p->addRect(MakeRect(1, 2, 3, 4));
  ASSERT_EQ(p->elements().size(), 5u);
  EXPECT_EQ(p->elements()[2].points[0], (Point{4, 6}));
  auto r = Path::Create();
  r->addRoundedRect(MakeRect(0, 0, 10, 10), 50, 50);  // radius clamped to 5
  bool allInside = true;
  for (const auto& e : r->elements()) {
    for (const Point& q : e.points) allInside &= q.x >= 0 && q.x <= 10 && q.y >= 0 && q.y <= 10;
  }
  EXPECT_TRUE(allInside);
  EXPECT_EQ(r->elements().front().points[0], (Point{5, 0}));
}

TEST(ImageTest, MadeOverItsDataWithoutACopy) {
  auto data = Data::Create(2 * 2 * 4);
  ASSERT_NE(data, nullptr);
  auto image = Image::Create(2, 2, 8, 32, 8, ColorSpace::CreateWithName(kColorSpaceSRGB),
                             BitmapInfo(AlphaInfo::Last), data);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->bytes(), data->bytes());
  uint8_t px[4];
  data->mutableBytes()[4] = 200;  // pixel (1, 0) red
  data->mutableBytes()[7] = 255;
  image->readRGBA(1, 0, px);
  EXPECT_EQ(px[0], 200);
  EXPECT_EQ(px[3], 255);

  // Layouts that do not fit the data or are not supported.
  EXPECT_EQ(Image::Create(3, 2, 8, 32, 12, nullptr, BitmapInfo(AlphaInfo::Last), data), nullptr);
  EXPECT_EQ(Image::Create(2, 2, 8, 32, 4, nullptr, BitmapInfo(AlphaInfo::Last), data), nullptr);
  EXPECT_EQ(Image::Create(2, 2, 16, 64, 16, nullptr, BitmapInfo(AlphaInfo::Last), data), nullptr);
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
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[1], 128);
  EXPECT_EQ(px[2], 0);
  EXPECT_EQ(px[3], 128);
}

TEST(DataTest, AllocationThatCannotBeMadeGivesNull) {
  EXPECT_EQ(Data::Create(SIZE_MAX / 2), nullptr);
  auto d = Data::Create(16);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->length(), 16u);
  EXPECT_EQ(d->bytes()[15], 0);
}
