// Image decoding from files the player supplies: every format against the
// pixel budget, and paths that name no image file.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "image_bytes.h"
#include "platform/imaging.h"
#include "temp_dir.h"

using namespace platform;

namespace {

// Null stands for two outcomes here: no source could be made from the bytes, or the source gave no
// image at index 0. Callers can't tell which step refused.
Ref<Image> Decode(const Bytes& bytes) {
  Ref<ImageSource> source = ImageSource::CreateWithBytes(bytes.data(), bytes.size());
  return source ? source->createImageAtIndex(0) : nullptr;
}

}  // namespace

TEST(ImageDecodeTest, DeclaredSizeIsCheckedAgainstThePixelBudget) {
  // 16384 x 8192 is exactly 2^27 pixels.
  EXPECT_TRUE(ImageSizeWithinBudget(16384, 8192));
  // One row more adds 16384 pixels, giving 134234112 against a limit of 134217728.
  EXPECT_FALSE(ImageSizeWithinBudget(16384, 8193));
  // Just 262136 pixels, far below the budget, so this pair and the next probe a separate limit on
  // the length of a side.
  EXPECT_TRUE(ImageSizeWithinBudget(32767, 8));
  EXPECT_FALSE(ImageSizeWithinBudget(32768, 8));
  // An empty image is refused although its area of 0 would pass a plain upper bound.
  EXPECT_FALSE(ImageSizeWithinBudget(0, 8));

  const Bytes jpeg = JpegBytes(16, 16);
  const Bytes progressive = JpegBytes(16, 16, /*progressive=*/true);
  // The cases separate the two limits: 12000 x 12000 has sides below 32768 but 144000000 pixels,
  // while 40000 x 1 has few pixels and one side too long.
  const struct {
    const char* name;
    Bytes bytes;
    bool decodes;
  } kCases[] = {
      {"jpeg as stored", jpeg, true},
      {"jpeg 32767 wide", WithDeclaredSize(jpeg, 32767, 8), true},
      {"jpeg 32768 wide", WithDeclaredSize(jpeg, 32768, 8), false},
      {"jpeg 12000 x 12000", WithDeclaredSize(jpeg, 12000, 12000), false},
      {"jpeg header only, 65500 x 65500", JpegHeaderOnly(WithDeclaredSize(jpeg, 65500, 65500)),
       false},
      {"progressive header only, 30000 x 30000",
       JpegHeaderOnly(WithDeclaredSize(progressive, 30000, 30000)), false},
      {"progressive 32768 tall", WithDeclaredSize(progressive, 8, 32768), false},
      {"png as stored", PngBytes(16, 16, true), true},
      {"png 16384 x 8193", WithDeclaredSize(PngBytes(16, 16, true), 16384, 8193), false},
      {"png 40000 x 1", WithDeclaredSize(PngBytes(16, 16, false), 40000, 1), false},
      {"gif as stored", GifBytes(8, 8, 0, 0, 8, 8), true},
      {"gif 65535 x 65535", WithDeclaredSize(GifBytes(8, 8, 0, 0, 8, 8), 65535, 65535), false},
      {"tiff as stored", TiffBytes(8, 8), true},
      {"tiff 40000 x 40000", WithDeclaredSize(TiffBytes(8, 8), 40000, 40000), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<Image> image = Decode(c.bytes);
    EXPECT_EQ(image != nullptr, c.decodes);
  }
}

TEST(ImageDecodeTest, GifFramesAreReadOneAtATime) {
  // An interlaced 2 x 8 frame at (1, 0) on a 4 x 8 screen, then two more.
  const Bytes gif = GifBytes(4, 8, 1, 0, 2, 8, /*interlaced=*/true, /*extraFrames=*/2);
  Ref<ImageSource> source = ImageSource::CreateWithBytes(gif.data(), gif.size());
  ASSERT_NE(source, nullptr);
  // The first frame plus the two extra ones.
  EXPECT_EQ(source->count(), 3u);
  Ref<Image> image = source->createImageAtIndex(0);
  ASSERT_NE(image, nullptr);
  // The image has the size of the screen, not of the 2 x 8 frame.
  ASSERT_EQ(image->width(), 4u);
  ASSERT_EQ(image->height(), 8u);
  // Frame pixel (x, y) has index (x + y) % 4: transparent, red, green, blue.
  const uint8_t kBGRA[4][4] = {{0, 0, 0, 0}, {0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}};
  for (int y = 0; y < 8; ++y) {
    SCOPED_TRACE(y);
    const uint8_t* row = image->bytes() + size_t(y) * image->bytesPerRow();
    EXPECT_EQ(0, std::memcmp(row, kBGRA[0], 4)) << "left of the frame";
    // Frame column 0 lands on image column 1, at byte 4. For y = 5 the index is 1, red, and the
    // next pixel has index 2, green. Interlaced rows are stored in the order 0, 4, 2, 6, 1, 3, 5,
    // 7, so rows left in stored order would fail here.
    EXPECT_EQ(0, std::memcmp(row + 4, kBGRA[y % 4], 4));
    EXPECT_EQ(0, std::memcmp(row + 8, kBGRA[(y + 1) % 4], 4));
    EXPECT_EQ(0, std::memcmp(row + 12, kBGRA[0], 4)) << "right of the frame";
  }
  EXPECT_NE(source->createImageAtIndex(2), nullptr);
  // Indices start at 0, so 3 is the first one past the end.
  EXPECT_EQ(source->createImageAtIndex(3), nullptr);
}

TEST(ImageDecodeTest, PathsThatNameNoFileGiveNoSource) {
  TempDir dir;
  EXPECT_EQ(ImageSource::CreateWithPath(dir.dir()), nullptr) << "a folder";
  EXPECT_EQ(ImageSource::CreateWithPath(dir.path("missing.jpg")), nullptr);
  // This path exists and can be opened, but reading it to the end would never finish.
  EXPECT_EQ(ImageSource::CreateWithPath("/dev/zero"), nullptr) << "a device";
  const Bytes jpeg = JpegBytes(4, 4);
  int fd = ::open(dir.path("a.jpg").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, jpeg.data(), jpeg.size()), ssize_t(jpeg.size()));
  ::close(fd);
  // A real file in the same folder does give a source, so the null for the missing name isn't down
  // to the folder.
  Ref<ImageSource> source = ImageSource::CreateWithPath(dir.path("a.jpg"));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->type(), "public.jpeg");
  EXPECT_NE(source->createImageAtIndex(0), nullptr);
}
