// Movies that players already have on disk: a movie written by an earlier
// build must still be extended by remux, not rebuilt, whatever the encoder's
// speed settings have become since.
#include <cstring>

#include <gtest/gtest.h>

#include "movie_check.h"
#include "plugin_library.h"

namespace {

using AppendJpegFn = int32_t(const char*, const char*, const char*, int32_t, int32_t, int32_t,
                             int32_t, int32_t, char*, int32_t);

const std::string kStoredMovie =
    std::string(HM_TIMELAPSE_TEST_DATA) + "/scene_64x64_4frames_30fps.mp4";

// The scene of the stored movie one step later: sky, ground and the critter.
Rgb Scene(int x, int y) {
  if (y >= 44) return {61, 122, 42};
  const int dx = x - 52, dy = y - 36;
  if (dx * dx + dy * dy <= 36) return {208, 48, 48};
  return {111, 168, 220};
}

TEST(WrittenMovies, MovieFromBeforeTheSpeedWorkIsExtended) {
  PluginLibrary lib{"HollowmereTimelapse"};
  auto* append = lib.get<AppendJpegFn>("HMTimelapse_AppendJpeg");
  TempDir tmp;
  const std::string jpeg = tmp.path("next.jpg"), out = tmp.path("extended.mp4");
  WriteJpeg(jpeg, 64, 64, Scene);
  const std::string before = ReadFile(kStoredMovie);
  ASSERT_FALSE(before.empty()) << kStoredMovie;

  char error[256];
  std::memset(error, 0, sizeof error);
  ASSERT_EQ(append(kStoredMovie.c_str(), jpeg.c_str(), out.c_str(), 64, 64, 30, 0, 4, error,
                   sizeof error),
            1)
      << error;

  // The old frames are copied as they were, the new one follows, and every
  // frame decodes.
  std::vector<std::string> oldHashes = PacketHashes(kStoredMovie), newHashes = PacketHashes(out);
  ASSERT_EQ(oldHashes.size(), 4u);
  ASSERT_EQ(newHashes.size(), 5u);
  EXPECT_TRUE(std::equal(oldHashes.begin(), oldHashes.end(), newHashes.begin()));
  auto frames = DecodeRgb(out, 64, 64);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(Near(PixelAt(frames[4], 64, 52, 36), {208, 48, 48}, 24));
  EXPECT_TRUE(Near(PixelAt(frames[4], 64, 10, 10), {111, 168, 220}, 16));
  EXPECT_EQ(ReadFile(kStoredMovie), before);
}

}  // namespace
