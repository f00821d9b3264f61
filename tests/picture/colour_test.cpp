// The picture's colours: a photo with an embedded profile shows the colours
// that an independent conversion to sRGB gives (Little CMS's own jpgicc and
// tificc), in rendered pixels of the game window.
#include <cstdlib>
#include <cstring>
#include <string>

#include "picture_api.h"
#include "platform/imaging.h"
#include "temp_dir.h"

using namespace platform;

namespace {

// Eight patches, four across and two down, of 16 by 18 pixels: saturated
// primaries, where the spaces differ most, and mid tones.
constexpr uint32_t kPatches[8] = {0xff0000ff, 0x00ff00ff, 0x0000ffff, 0xffff00ff,
                                  0xc86428ff, 0x3c8cb4ff, 0x808080ff, 0x20e0a0ff};
uint32_t Patch(int x, int y) {
  return kPatches[(y / 18) * 4 + x / 16];
}

class PictureColourTest : public PictureTest {
 protected:
  // The picture's pixel at the centre of patch i, on screen (64 by 36 shown
  // 15 times larger).
  static Point CentreOnScreen(int i) {
    return {(i % 4) * 240 + 120.0, (i / 4) * 270 + 135.0};
  }
  static std::pair<int, int> CentreInPicture(int i) { return {(i % 4) * 16 + 8, (i / 4) * 18 + 9}; }

  // Runs an independent converter; the reference as straight RGBA.
  Ref<Image> Converted(const std::string& command, const std::string& output) {
    EXPECT_EQ(std::system((command + " > /dev/null 2>&1").c_str()), 0) << command;
    Ref<ImageSource> source = ImageSource::CreateWithPath(output);
    return source ? source->createImageAtIndex(0) : nullptr;
  }

  void ExpectShownAs(const Bytes& picture, const Image& reference, int tolerance) {
    ASSERT_EQ(Open(picture), 1);
    FinishDecodes();
    ASSERT_EQ(api.State(), 2);
    ASSERT_EQ(Place({}), 1);
    Ref<Image> frame = Render(Now());
    int farFromTheRawValues = 0;
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      const Point p = CentreOnScreen(i);
      const uint32_t shown = Pixel(*frame, int(p.x), int(p.y));
      uint8_t ref[4];
      const auto [rx, ry] = CentreInPicture(i);
      reference.readRGBA(size_t(rx), size_t(ry), ref);
      const uint32_t expected =
          uint32_t(ref[0]) << 24 | uint32_t(ref[1]) << 16 | uint32_t(ref[2]) << 8 | 255;
      EXPECT_NEAR_RGBA(shown, expected, tolerance);
      if (!Near(shown, kPatches[i], 12)) ++farFromTheRawValues;
    }
    // The profile mattered: saturated patches are not shown as stored.
    EXPECT_GE(farFromTheRawValues, 3);
  }

  TempDir dir;
};

TEST_F(PictureColourTest, AJpegWithAnEmbeddedProfileShowsAsJpgiccConvertsIt) {
  const struct {
    const char* name;
    Bytes profile;
  } kCases[] = {{"Display P3", DisplayP3Profile()}, {"Adobe RGB (1998)", AdobeRGBProfile()}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = JpegOf(64, 36, Patch, c.profile);
    const std::string in = dir.path("photo.jpg"), out = dir.path("srgb.jpg");
    ASSERT_TRUE(WriteFile(in, jpeg));
    Ref<Image> reference = Converted("jpgicc -q100 " + in + " " + out, out);
    ASSERT_NE(reference, nullptr);
    // jpgicc writes its result as a JPEG again: a few levels of loss.
    ExpectShownAs(jpeg, *reference, 4);
  }
}

TEST_F(PictureColourTest, APngOrTiffWithAnEmbeddedProfileShowsAsTificcConvertsIt) {
  // Lossless both ways: the TIFF with the profile converted by tificc is the
  // reference for the TIFF itself and for a PNG with the same profile.
  const Bytes profile = AdobeRGBProfile();
  const Bytes tiff = TiffOf(64, 36, Patch, profile);
  const std::string in = dir.path("photo.tif"), out = dir.path("srgb.tif");
  ASSERT_TRUE(WriteFile(in, tiff));
  Ref<Image> reference = Converted("tificc " + in + " " + out, out);
  ASSERT_NE(reference, nullptr);
  ExpectShownAs(tiff, *reference, 1);
  api.Close(1);
  ExpectShownAs(PngOf(64, 36, Patch, profile), *reference, 1);
}

TEST_F(PictureColourTest, ACmykJpegShowsAsJpgiccConvertsItThroughItsProfile) {
  // Mended: the embedded profile of a CMYK JPEG was ignored. Ink patches:
  // each ink alone, two together, black alone, and mixes.
  static constexpr uint8_t kInks[8][4] = {{255, 0, 0, 0},   {0, 255, 0, 0},   {0, 0, 255, 0},
                                          {0, 0, 0, 128},   {255, 255, 0, 0}, {40, 160, 200, 20},
                                          {128, 64, 0, 60}, {0, 0, 0, 0}};
  const InkFn ink = [](int x, int y, uint8_t out[4]) {
    std::memcpy(out, kInks[(y / 18) * 4 + x / 16], 4);
  };
  const Bytes profile = CmykProfile();
  const struct {
    const char* name;
    bool adobe;
  } kCases[] = {{"plain CMYK", false}, {"inverted Adobe CMYK", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = CmykJpegOf(64, 36, ink, c.adobe, profile);
    const std::string in = dir.path("press.jpg"), out = dir.path("srgb.jpg");
    ASSERT_TRUE(WriteFile(in, jpeg));
    Ref<Image> reference = Converted("jpgicc -q100 " + in + " " + out, out);
    ASSERT_NE(reference, nullptr);
    ASSERT_EQ(Open(jpeg), 1);
    FinishDecodes();
    ASSERT_EQ(api.State(), 2);
    ASSERT_EQ(Place({}), 1);
    Ref<Image> frame = Render(Now());
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      const Point p = CentreOnScreen(i);
      uint8_t ref[4];
      const auto [rx, ry] = CentreInPicture(i);
      reference->readRGBA(size_t(rx), size_t(ry), ref);
      const uint32_t expected =
          uint32_t(ref[0]) << 24 | uint32_t(ref[1]) << 16 | uint32_t(ref[2]) << 8 | 255;
      EXPECT_NEAR_RGBA(Pixel(*frame, int(p.x), int(p.y)), expected, 4);
    }
    api.Close(1);
  }
}

}  // namespace
