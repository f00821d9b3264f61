// HollowmereTimelapse through its exports: whole-movie encodes and appends by
// remux, every movie judged by ffprobe, by decoding it and by its boxes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bytes_written.h"
#include "image_bytes.h"
#include "movie_check.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/media.h"
#include "plugin_library.h"

namespace {

using EncodeJpegsFn = int32_t(const char*, const char* const*, int32_t, int32_t, int32_t, int32_t,
                              int32_t, char*, int32_t);
using AppendJpegFn = int32_t(const char*, const char*, const char*, int32_t, int32_t, int32_t,
                             int32_t, int32_t, char*, int32_t);

const Rgb kRed{220, 30, 30}, kGreen{30, 200, 40}, kBlue{30, 40, 210}, kWhite{240, 240, 240},
    kYellow{230, 220, 20}, kGrey{128, 128, 128};
const Rgb kPalette[] = {kRed, kGreen, kBlue, kWhite, kYellow, kGrey};

class Timelapse : public ::testing::Test {
 protected:
  PluginLibrary lib{"HollowmereTimelapse"};
  EncodeJpegsFn* encode = lib.get<EncodeJpegsFn>("HMTimelapse_EncodeJpegs");
  AppendJpegFn* append = lib.get<AppendJpegFn>("HMTimelapse_AppendJpeg");
  TempDir tmp;
  char error[512];

  void SetUp() override { std::memset(error, '#', sizeof error); }
  bool ErrorUntouched() const {
    for (char c : error)
      if (c != '#') return false;
    return true;
  }

  // n solid JPEGs of the palette's colours, w x h.
  std::vector<std::string> SolidJpegs(int n, int w = 64, int h = 48, int firstColour = 0) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
      paths.push_back(tmp.path("frame" + std::to_string(firstColour + i) + ".jpg"));
      WriteSolidJpeg(paths.back(), w, h, kPalette[(firstColour + i) % 6]);
    }
    return paths;
  }

  int32_t Encode(const std::string& out, const std::vector<std::string>& paths, int w, int h,
                 int fps, int bitRate = 0) {
    std::vector<const char*> p;
    for (const auto& s : paths) p.push_back(s.c_str());
    return encode(out.c_str(), p.data(), int32_t(p.size()), w, h, fps, bitRate, error,
                  sizeof error);
  }

  // A movie of n solid frames at 64 x 48.
  std::string Movie(int n, int fps, const std::string& name = "existing.mp4") {
    std::string out = tmp.path(name);
    EXPECT_EQ(Encode(out, SolidJpegs(n), 64, 48, fps), 1) << error;
    return out;
  }

  void Plant(const std::string& path, const std::string& text = "keep me") {
    std::ofstream(path) << text;
  }
};

// Stream, timing, index and pixels of a movie of solid frames.
void ExpectMovie(const std::string& movie, int w, int h, int fps, const std::vector<Rgb>& colours) {
  SCOPED_TRACE(movie);
  auto s = Probe(movie, "stream=codec_type,codec_name,profile,width,height,time_base,nb_frames");
  EXPECT_FALSE(s.count("streams.stream.1.codec_type")) << "one stream only";
  EXPECT_EQ(s["streams.stream.0.codec_type"], "video");
  EXPECT_EQ(s["streams.stream.0.codec_name"], "h264");
  EXPECT_EQ(s["streams.stream.0.profile"], "High");
  EXPECT_EQ(s["streams.stream.0.width"], std::to_string(w));
  EXPECT_EQ(s["streams.stream.0.height"], std::to_string(h));
  EXPECT_EQ(s["streams.stream.0.time_base"], "1/" + std::to_string(fps));
  EXPECT_EQ(s["streams.stream.0.nb_frames"], std::to_string(colours.size()));

  auto packets = VideoPackets(movie);
  ASSERT_EQ(packets.size(), colours.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(packets[i].pts, int64_t(i));
    EXPECT_EQ(packets[i].dts, int64_t(i));
    EXPECT_EQ(packets[i].duration, 1);
    EXPECT_TRUE(packets[i].key);
  }
  auto f = Probe(movie, "frame=key_frame,pict_type", "-select_streams v:0");
  for (size_t i = 0; i < colours.size(); ++i) {
    EXPECT_EQ(f["frames.frame." + std::to_string(i) + ".key_frame"], "1");
    EXPECT_EQ(f["frames.frame." + std::to_string(i) + ".pict_type"], "I");
  }
  auto d = Probe(movie, "format=duration");
  EXPECT_NEAR(std::stod(d["format.duration"]), double(colours.size()) / fps, 1e-3);

  auto boxes = TopLevelBoxes(movie);
  auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin()) << "index before data";

  auto frames = DecodeRgb(movie, w, h);
  ASSERT_EQ(frames.size(), colours.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    Rgb got = PixelAt(frames[i], w, w / 2, h / 2);
    EXPECT_TRUE(Near(got, colours[i], 14))
        << "frame " << i << " is " << got.r << "," << got.g << "," << got.b;
  }
}

std::vector<Rgb> Colours(int n, int first = 0) {
  std::vector<Rgb> out;
  for (int i = 0; i < n; ++i) out.push_back(kPalette[(first + i) % 6]);
  return out;
}

// ---- Identity -----------------------------------------------------------------

TEST_F(Timelapse, VersionSourceHashAndExports) {
  EXPECT_EQ(lib.get<int32_t()>("HMTimelapse_Version")(), 1);
  std::string hash = lib.get<const char*()>("HMTimelapse_SourceHash")();
  ASSERT_EQ(hash.size(), 78u);
  EXPECT_EQ(hash.rfind("source-sha256:", 0), 0u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 14), std::string::npos);

  EXPECT_EQ(PluginLibrary::ExportedNames("HollowmereTimelapse"),
            (std::set<std::string>{"HMTimelapse_AppendJpeg", "HMTimelapse_EncodeJpegs",
                                   "HMTimelapse_SourceHash", "HMTimelapse_Version"}));
}

// ---- Whole-movie encode -----------------------------------------------------------

TEST_F(Timelapse, FiveFramesAtOneFps) {
  std::string out = tmp.path("movie.mp4");
  Plant(out);  // an earlier file is replaced
  ASSERT_EQ(Encode(out, SolidJpegs(5), 64, 48, 1), 1) << error;
  EXPECT_TRUE(ErrorUntouched());
  ExpectMovie(out, 64, 48, 1, Colours(5));
  // One encoder served every frame: its settings record (an SEI at the start
  // of its first frame) appears once.
  std::string bytes = ReadFile(out);
  size_t first = bytes.find("x264 - core");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(bytes.find("x264 - core", first + 1), std::string::npos);
}

// A published movie gets the mode of an ordinary new file: 0666 less the
// umask, whole movies and appended ones alike.
TEST_F(Timelapse, PublishedMoviesHaveTheModeOfANewFile) {
  auto jpegs = SolidJpegs(2);
  for (mode_t mask : {022, 002, 077}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    const std::string movie = tmp.path("movie" + std::to_string(mask) + ".mp4");
    const std::string longer = tmp.path("longer" + std::to_string(mask) + ".mp4");
    EXPECT_EQ(Encode(movie, jpegs, 64, 48, 1), 1) << error;
    EXPECT_EQ(append(movie.c_str(), jpegs[0].c_str(), longer.c_str(), 64, 48, 1, 0, 0, error,
                     sizeof error),
              1)
        << error;
    ::umask(before);
    for (const std::string& path : {movie, longer}) {
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << path;
    }
  }
}

TEST_F(Timelapse, FpsBelowTwoMeansOne) {
  auto jpegs = SolidJpegs(3);
  std::string one = tmp.path("one.mp4");
  ASSERT_EQ(Encode(one, jpegs, 64, 48, 1), 1) << error;
  for (int fps : {0, -5}) {
    SCOPED_TRACE(fps);
    std::string out = tmp.path("fps" + std::to_string(fps) + ".mp4");
    ASSERT_EQ(Encode(out, jpegs, 64, 48, fps), 1) << error;
    EXPECT_EQ(ReadFile(out), ReadFile(one)) << "the same movie as at fps 1";
  }
}

TEST_F(Timelapse, ThirtyFps) {
  std::string out = tmp.path("movie.mp4");
  ASSERT_EQ(Encode(out, SolidJpegs(5), 64, 48, 30), 1) << error;
  ExpectMovie(out, 64, 48, 30, Colours(5));
}

// Pictures tall enough to be encoded in bands, JPEG snapshots and pictures
// drawn through BGRA alike: every frame decodes without an error, every row
// of macroblocks where it belongs (each frame's stripes are a palette shifted
// by one), including the last, half-filled one of a height that is not a
// multiple of 16. The lower half is much busier than the upper one (grain in
// columns away from those checked), so that the bands are soon redrawn to
// take as long as each other, and the frames after that are checked too.
TEST_F(Timelapse, TallPicturesKeepEveryRowInPlace) {
  const int W = 320;
  for (int H : {264, 288}) {
    for (bool jpeg : {true, false}) {
      SCOPED_TRACE(std::to_string(H) + (jpeg ? " from JPEG" : " from PNG"));
      const int n = 10;
      auto stripe = [H](int frame, int x, int y) {
        const bool grain = y >= H / 2 && ((x >= 48 && x < 128) || (x >= 192 && x < 272));
        if (!grain) return kPalette[(y / 16 + frame) % 6];
        uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y + frame) * 19349663u;
        v = (v ^ (v >> 13)) * 0x5bd1e995u;
        const int g = int(v >> 24);
        return Rgb{g, 255 - g, (g * 7) & 255};
      };
      std::vector<std::string> paths;
      for (int i = 0; i < n; ++i) {
        paths.push_back(tmp.path("tall" + std::to_string(H) + "_" + std::to_string(i) +
                                 (jpeg ? ".jpg" : ".png")));
        if (jpeg) {
          WriteJpeg(paths.back(), W, H, [&](int x, int y) { return stripe(i, x, y); });
        } else {
          // A PNG is drawn into the pixel buffer's BGRA; go through ffmpeg
          // from a JPEG of the same stripes.
          const std::string from = paths.back() + ".jpg";
          WriteJpeg(from, W, H, [&](int x, int y) { return stripe(i, x, y); });
          ASSERT_EQ(
              RunCommand("ffmpeg -v error -i " + Quote(from) + " " + Quote(paths.back())).status,
              0);
        }
      }
      const std::string out = tmp.path("tall" + std::to_string(H) + (jpeg ? "j" : "p") + ".mp4");
      ASSERT_EQ(Encode(out, paths, W, H, 30), 1) << error;
      CommandResult check =
          RunCommand("ffmpeg -v error -xerror -i " + Quote(out) + " -f null - 2>&1");
      EXPECT_EQ(check.status, 0);
      EXPECT_EQ(check.out, "") << "the decoder's complaints";
      std::vector<Rgb> centres;
      for (int i = 0; i < n; ++i) centres.push_back(stripe(i, W / 2, H / 2));
      ExpectMovie(out, W, H, 30, centres);
      auto frames = DecodeRgb(out, W, H);
      ASSERT_EQ(frames.size(), size_t(n));
      for (int i = 0; i < n; ++i)
        for (int y = 4; y < H; y += 8)
          for (int x : {2, W / 2, W - 3}) {
            Rgb got = PixelAt(frames[size_t(i)], W, x, y), want = stripe(i, x, y);
            ASSERT_TRUE(Near(got, want, 14)) << "frame " << i << " at " << x << "," << y << ": "
                                             << got.r << "," << got.g << "," << got.b;
          }
    }
  }
}

// A movie of busy pictures keeps to the bit rate asked for, from its first
// frames on.
TEST_F(Timelapse, BusyPicturesKeepToTheBitRate) {
  const int W = 320, H = 272, fps = 30, n = 45, bitRate = 600000;
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    paths.push_back(tmp.path("busy" + std::to_string(i) + ".jpg"));
    WriteJpeg(paths.back(), W, H, [i](int x, int y) {
      uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y + i) * 19349663u;
      v = (v ^ (v >> 13)) * 0x5bd1e995u;
      const int grain = int(v >> 26);  // 0..63
      return Rgb{(x + i * 4) % 192 + grain, (y * 2) % 192 + grain, 96 + grain};
    });
  }
  const std::string out = tmp.path("busy.mp4");
  ASSERT_EQ(Encode(out, paths, W, H, fps, bitRate), 1) << error;
  const double seconds = double(n) / fps;
  const auto packets = VideoPackets(out);
  ASSERT_EQ(packets.size(), size_t(n));
  double bits = 0;
  for (const PacketInfo& p : packets) bits += 8.0 * double(p.size);
  EXPECT_NEAR(bits / seconds, bitRate, bitRate * 0.15);
  // The second half alone, after the rate control has settled.
  double later = 0;
  for (size_t i = n / 2; i < packets.size(); ++i) later += 8.0 * double(packets[i].size);
  EXPECT_NEAR(later / (double(n - n / 2) / fps), bitRate, bitRate * 0.15);
}

// x264 records the settings it was given in the stream (an SEI of the first
// frame): the bit rate asked for, in kbit/s, and the key-frame and B-frame
// settings.
TEST_F(Timelapse, EncoderIsAskedForTheDerivedSettings) {
  const struct {
    const char* name;
    int width, height, bitRate;
    const char* expected;
  } kCases[] = {
      {"default below 2000 wide", 64, 48, 0, "bitrate=5000 "},
      {"default at 2000 wide", 2000, 16, 0, "bitrate=10000 "},
      {"default at 2560 wide", 2560, 16, 0, "bitrate=10000 "},
      {"height plays no part", 1998, 4000, 0, "bitrate=5000 "},
      {"negative means default", 64, 48, -7, "bitrate=5000 "},
      {"explicit", 64, 48, 123000, "bitrate=123 "},
      // The encoder counts in kbit/s; rates below its smallest are raised to it.
      {"one bit per second", 64, 48, 1, "bitrate=1 "},
      {"999 bits per second", 64, 48, 999, "bitrate=1 "},
      {"1000 bits per second", 64, 48, 1000, "bitrate=1 "},
  };
  std::string jpeg = tmp.path("small.jpg");
  WriteSolidJpeg(jpeg, 16, 16, kGreen);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = tmp.path(std::string(c.name) + ".mp4");
    ASSERT_EQ(Encode(out, {jpeg}, c.width, c.height, 1, c.bitRate), 1) << error;
    std::string bytes = ReadFile(out);
    EXPECT_NE(bytes.find(c.expected), std::string::npos);
    EXPECT_NE(bytes.find(" keyint=1 "), std::string::npos);
    EXPECT_NE(bytes.find(" bframes=0 "), std::string::npos);
  }
}

TEST_F(Timelapse, BadSizesFailBeforeAnythingChanges) {
  const struct {
    int w, h;
  } kCases[] = {{1921, 1080}, {1920, 0}, {0, 48}, {-64, 48}, {64, -48}, {64, 47}};
  auto jpegs = SolidJpegs(1);
  std::string out = tmp.path("movie.mp4");
  Plant(out);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(Encode(out, jpegs, c.w, c.h, 1), 0);
    EXPECT_STREQ(error, "Video width and height must be positive even numbers.");
    EXPECT_EQ(ReadFile(out), "keep me");
  }
}

TEST_F(Timelapse, InvalidArgumentsAndErrorBuffers) {
  auto jpegs = SolidJpegs(1);
  const char* paths[] = {jpegs[0].c_str()};
  std::string out = tmp.path("movie.mp4");
  Plant(out);
  EXPECT_EQ(encode(out.c_str(), paths, 0, 64, 48, 1, 0, error, sizeof error), 0);
  EXPECT_STREQ(error, "Invalid arguments to EncodeJpegs.");
  EXPECT_EQ(encode(out.c_str(), nullptr, 1, 64, 48, 1, 0, error, sizeof error), 0);
  EXPECT_STREQ(error, "Invalid arguments to EncodeJpegs.");
  EXPECT_EQ(encode("", paths, 1, 64, 48, 1, 0, error, sizeof error), 0);
  EXPECT_STREQ(error, "Invalid arguments to EncodeJpegs.");
  EXPECT_EQ(encode("\xff\xfe.mp4", paths, 1, 64, 48, 1, 0, error, sizeof error), 0);
  EXPECT_STREQ(error, "Invalid arguments to EncodeJpegs.");
  EXPECT_EQ(encode(nullptr, paths, 1, 64, 48, 1, 0, error, sizeof error), 0);
  EXPECT_STREQ(error, "outputPath is NULL.");
  EXPECT_EQ(ReadFile(out), "keep me");

  // Cut buffers: strlcpy semantics; nothing written without a usable buffer.
  char small[8];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(encode(out.c_str(), paths, 1, 63, 48, 1, 0, small, 8), 0);
  EXPECT_EQ(std::string(small, 8), std::string("Video w\0", 8));
  char four[6] = "#####";
  EXPECT_EQ(encode(out.c_str(), paths, 0, 64, 48, 1, 0, four, 4), 0);
  EXPECT_EQ(std::string(four, 5), std::string("Inv\0#", 5));
  for (int size : {0, -1}) {
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(encode(out.c_str(), paths, 1, 63, 48, 1, 0, small, size), 0);
    EXPECT_EQ(std::string(small, 8), "########");
  }
  EXPECT_EQ(encode(out.c_str(), paths, 1, 63, 48, 1, 0, nullptr, 100), 0);
}

TEST_F(Timelapse, NullEntryLeavesNoFile) {
  auto jpegs = SolidJpegs(3);
  const char* paths[] = {jpegs[0].c_str(), nullptr, jpegs[2].c_str()};
  std::string out = tmp.path("movie.mp4");
  Plant(out);
  EXPECT_EQ(encode(out.c_str(), paths, 3, 64, 48, 1, 0, error, sizeof error), 0);
  EXPECT_STREQ(error, "JPEG path is empty.");
  EXPECT_FALSE(FileExists(out));
}

// The fourth and fifth entries are FIFOs: opening one for reading would show
// as a reader on its far end (and would block).
TEST_F(Timelapse, MissingThirdFileEndsTheLoopUnopenedRest) {
  auto jpegs = SolidJpegs(2);
  jpegs.push_back(tmp.path("missing.jpg"));
  for (const char* name : {"fourth.jpg", "fifth.jpg"}) {
    jpegs.push_back(tmp.path(name));
    ASSERT_EQ(mkfifo(jpegs.back().c_str(), 0600), 0);
  }
  std::string out = tmp.path("movie.mp4");
  Plant(out);
  std::atomic<bool> done{false};
  std::atomic<int32_t> result{-1};
  std::thread call([&] {
    result = Encode(out, jpegs, 64, 48, 1);
    done = true;
  });
  bool opened = false;
  auto start = std::chrono::steady_clock::now();
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    for (int i = 3; i < 5; ++i) {
      int fd = open(jpegs[size_t(i)].c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {  // someone reads it: let them go with an end of file
        opened = true;
        close(fd);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  call.join();
  EXPECT_FALSE(opened);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::string(error), "Could not open JPEG: " + jpegs[2]);
  EXPECT_FALSE(FileExists(out));
}

TEST_F(Timelapse, UndecodableFileNamesItself) {
  auto jpegs = SolidJpegs(1);
  jpegs.push_back(tmp.path("notes.jpg"));
  Plant(jpegs.back(), "not an image at all");
  std::string out = tmp.path("movie.mp4");
  EXPECT_EQ(Encode(out, jpegs, 64, 48, 1), 0);
  EXPECT_EQ(std::string(error), "Could not decode JPEG: " + jpegs[1]);
  EXPECT_FALSE(FileExists(out));
}

// A folder, a FIFO or a device is unreadable like a missing file, and a header that declares
// more pixels than the budget fails as undecodable before anything is
// allocated for it.
TEST_F(Timelapse, PathsThatAreNoImageAndSizesBeyondTheBudget) {
  auto write = [this](const std::string& name, const Bytes& bytes) {
    std::ofstream(tmp.path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return tmp.path(name);
  };
  const Bytes jpeg = JpegBytes(16, 16);
  const std::string folder = tmp.path("folder.jpg");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string fifo = tmp.path("fifo.jpg");  // must not wait for a writer
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path, message;
  } kCases[] = {
      {folder, "Could not open JPEG: "},
      {fifo, "Could not open JPEG: "},
      {"/dev/zero", "Could not open JPEG: "},
      {write("huge.jpg", JpegHeaderOnly(WithDeclaredSize(jpeg, 65500, 65500))),
       "Could not decode JPEG: "},
      {write("wide.jpg", WithDeclaredSize(jpeg, 12000, 12000)), "Could not decode JPEG: "},
      {write("progressive.jpg",
             JpegHeaderOnly(WithDeclaredSize(JpegBytes(16, 16, true), 30000, 30000))),
       "Could not decode JPEG: "},
  };
  const std::string out = tmp.path("movie.mp4");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Encode(out, {SolidJpegs(1)[0], c.path}, 64, 48, 1), 0);
    EXPECT_EQ(std::string(error), c.message + c.path);
    EXPECT_FALSE(FileExists(out));
  }
}

// Sources of other sizes and aspect ratios fill the frame, stretched: the
// quadrants of each picture land in the quadrants of the frame, and the
// edges are picture, not bars.
TEST_F(Timelapse, MixedSizesAreStretchedWithoutBars) {
  auto quadrants = [](int w, int h) {
    return [w, h](int x, int y) {
      bool right = x >= w / 2, bottom = y >= h / 2;
      return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
    };
  };
  const struct { int w, h; } kSources[] = {{32, 24}, {256, 144}, {40, 120}, {64, 36}};
  std::vector<std::string> jpegs;
  for (const auto& s : kSources) {
    jpegs.push_back(tmp.path(std::to_string(s.w) + "x" + std::to_string(s.h) + ".jpg"));
    WriteJpeg(jpegs.back(), s.w, s.h, quadrants(s.w, s.h));
  }
  std::string out = tmp.path("movie.mp4");
  const int W = 64, H = 36;
  ASSERT_EQ(Encode(out, jpegs, W, H, 1), 1) << error;
  auto frames = DecodeRgb(out, W, H);
  ASSERT_EQ(frames.size(), jpegs.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(jpegs[i]);
    const struct {
      int x, y;
      Rgb want;
    } kProbes[] = {{8, 1, kRed},   {56, 1, kGreen}, {8, 34, kBlue}, {56, 34, kWhite},
                   {1, 8, kRed},   {62, 8, kGreen}, {1, 28, kBlue}, {62, 28, kWhite},
                   {24, 12, kRed}, {40, 24, kWhite}};
    for (const auto& p : kProbes) {
      Rgb got = PixelAt(frames[i], W, p.x, p.y);
      EXPECT_TRUE(Near(got, p.want, 40))
          << "at " << p.x << "," << p.y << ": " << got.r << "," << got.g << "," << got.b;
    }
  }
}

// PNG, GIF and TIFF stand in for JPEG; files with several images give their
// first.
TEST_F(Timelapse, OtherFormatsAndFirstOfSeveralImages) {
  std::string png = tmp.path("still.png");
  ASSERT_EQ(
      RunCommand("ffmpeg -v error -f lavfi -i color=c=0x1e28d2:s=40x30 -frames:v 1 " + Quote(png))
          .status,
      0);
  std::string gif = tmp.path("two.gif");
  ASSERT_EQ(RunCommand("ffmpeg -v error -f lavfi -i color=c=red:s=40x30:r=1:d=1 -f lavfi -i "
                       "color=c=blue:s=40x30:r=1:d=1 -filter_complex '[0][1]concat=n=2' " +
                       Quote(gif))
                .status,
            0);
  auto gifFrames = DecodeRgb(gif, 40, 30);  // as ffmpeg reads them: red, then blue
  ASSERT_EQ(gifFrames.size(), 2u);
  Rgb firstGif = PixelAt(gifFrames[0], 40, 20, 15);
  ASSERT_TRUE(Near(PixelAt(gifFrames[1], 40, 20, 15), {0, 0, 255}, 40));
  std::string tiff = tmp.path("pages.tif");
  WriteTiffPages(tiff, 40, 30, {kGreen, kRed});
  std::string out = tmp.path("movie.mp4");
  ASSERT_EQ(Encode(out, {png, gif, tiff}, 64, 48, 1), 1) << error;
  ExpectMovie(out, 64, 48, 1, {{30, 40, 210}, firstGif, kGreen});
}

TEST_F(Timelapse, WriterFailuresLeaveNoFile) {
  auto jpegs = SolidJpegs(2);
  std::string out = tmp.path("no-such-folder/movie.mp4");
  EXPECT_EQ(Encode(out, jpegs, 64, 48, 1), 0);
  EXPECT_EQ(std::string(error).rfind("AVAssetWriter init failed: ", 0), 0u) << error;
  EXPECT_FALSE(FileExists(out));
  // A folder at the output path is neither deleted nor written into.
  std::string folder = tmp.path("folder.mp4");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(Encode(folder, jpegs, 64, 48, 1), 0);
  EXPECT_EQ(std::string(error).rfind("AVAssetWriter init failed: ", 0), 0u) << error;
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// The output is deleted before the images are read; naming one of the
// images as the output must not destroy it.
TEST_F(Timelapse, OutputThatIsOneOfTheImagesIsRefused) {
  auto jpegs = SolidJpegs(3);
  std::string before = ReadFile(jpegs[1]);
  std::string link = tmp.path("link.jpg");
  ASSERT_EQ(symlink(jpegs[1].c_str(), link.c_str()), 0);
  for (const std::string& out : {jpegs[1], link, tmp.dir() + "/./" + "frame1.jpg"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(Encode(out, jpegs, 64, 48, 1), 0);
    EXPECT_STREQ(error, "Invalid arguments to EncodeJpegs.");
    EXPECT_EQ(ReadFile(jpegs[1]), before);
  }
}

// Killed while writing (its finishing held, as on a slow disk, so it cannot
// have published), the process leaves no movie at the output path: the
// partial file lies beside it under another name.
TEST_F(Timelapse, KillWhileWritingLeavesNoTruncatedMovie) {
  auto jpegs = SolidJpegs(3);
  std::string out = tmp.path("movie.mp4");
  auto partials = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.dir()))
      if (e.path().filename().string().rfind(".movie.mp4.", 0) == 0) ++n;
    return n;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::host::HoldMovieFinishing(true);
    PluginLibrary again("HollowmereTimelapse");
    auto f = again.get<EncodeJpegsFn>("HMTimelapse_EncodeJpegs");
    std::vector<const char*> p;
    for (const auto& s : jpegs) p.push_back(s.c_str());
    char e[256];
    f(out.c_str(), p.data(), 3, 64, 48, 1, 0, e, sizeof e);
    _exit(0);
  }
  // The partial file appears when the first frame is written.
  bool writing = false;
  for (int i = 0; i < 20000 && !writing; ++i) {
    writing = partials() > 0;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(writing);
  EXPECT_FALSE(FileExists(out));
  EXPECT_EQ(partials(), 1);
  // The next call for that output takes what the killed one left.
  ASSERT_EQ(Encode(out, jpegs, 64, 48, 1), 1) << error;
  EXPECT_EQ(partials(), 0);
}

// ---- Append by remux -----------------------------------------------------------

class Append : public Timelapse {
 protected:
  int32_t Call(const std::string& existing, const std::string& jpeg, const std::string& out,
               int fps = 1, int expectedFrames = 0, int w = 64, int h = 48) {
    return append(existing.c_str(), jpeg.c_str(), out.c_str(), w, h, fps, 0, expectedFrames, error,
                  sizeof error);
  }
  std::string NewJpeg(Rgb colour = kYellow) {
    std::string p = tmp.path("new.jpg");
    WriteSolidJpeg(p, 64, 48, colour);
    return p;
  }
};

TEST_F(Append, ExtendsTheMovieAndCopiesSamplesUnchanged) {
  std::string existing = Movie(4, 1);
  std::string before = ReadFile(existing);
  std::string out = tmp.path("extended.mp4");
  Plant(out);
  ASSERT_EQ(Call(existing, NewJpeg(), out), 1) << error;
  EXPECT_TRUE(ErrorUntouched());
  EXPECT_EQ(ReadFile(existing), before) << "the existing movie is only read";
  auto colours = Colours(4);
  colours.push_back(kYellow);
  ExpectMovie(out, 64, 48, 1, colours);
  auto old = PacketHashes(existing), now = PacketHashes(out);
  ASSERT_EQ(old.size(), 4u);
  ASSERT_EQ(now.size(), 5u);
  for (size_t i = 0; i < old.size(); ++i) EXPECT_EQ(now[i], old[i]) << "sample " << i;
}

TEST_F(Append, ExpectedFrames) {
  std::string existing = Movie(9, 1);
  std::string out = tmp.path("extended.mp4");
  Plant(out);
  EXPECT_EQ(Call(existing, NewJpeg(), out, 1, 10), -2);
  EXPECT_STREQ(error, "Existing MP4 had 9 frames, expected 10; rebuilding.");
  EXPECT_FALSE(FileExists(out));
  for (int expected : {0, 9, -1}) {
    SCOPED_TRACE(expected);
    ASSERT_EQ(Call(existing, NewJpeg(), out, 1, expected), 1) << error;
    EXPECT_EQ(VideoPackets(out).size(), 10u);
    std::filesystem::remove(out);
  }
}

// The avcC record does not depend on the rate, so a movie made at one rate
// extends at another; the existing frames take the new rate's times.
TEST_F(Append, ChangeOfFps) {
  std::string existing = Movie(3, 1);
  std::string out = tmp.path("extended.mp4");
  ASSERT_EQ(Call(existing, NewJpeg(), out, 2), 1) << error;
  auto colours = Colours(3);
  colours.push_back(kYellow);
  ExpectMovie(out, 64, 48, 2, colours);
  std::string at30 = tmp.path("at30.mp4");
  ASSERT_EQ(Call(out, NewJpeg(kGrey), at30, 30), 1) << error;
  colours.push_back(kGrey);
  ExpectMovie(at30, 64, 48, 30, colours);
}

TEST_F(Append, MovieWithAnAudioTrackKeepsOnlyVideo) {
  std::string video = Movie(3, 1, "video.mp4");
  std::string existing = tmp.path("with-audio.mp4");
  ASSERT_EQ(RunCommand(
                "ffmpeg -v error -i " + Quote(video) +
                " -f lavfi -i sine=frequency=440:duration=3 -map 0:v -map 1:a -c:v copy -c:a aac " +
                Quote(existing))
                .status,
            0);
  ASSERT_TRUE(Probe(existing, "stream=codec_type").count("streams.stream.1.codec_type"));
  std::string out = tmp.path("extended.mp4");
  ASSERT_EQ(Call(existing, NewJpeg(), out), 1) << error;
  auto colours = Colours(3);
  colours.push_back(kYellow);
  ExpectMovie(out, 64, 48, 1, colours);
}

TEST_F(Append, MoviesThatCannotBeExtended) {
  std::string ours = Movie(2, 1);
  std::string foreign = tmp.path("main-profile.mp4");
  ASSERT_EQ(RunCommand("ffmpeg -v error -f lavfi -i color=c=red:s=64x48:r=1:d=2 -c:v libx264 "
                       "-profile:v main -pix_fmt yuv420p " +
                       Quote(foreign))
                .status,
            0);
  std::string garbage = tmp.path("garbage.mp4");
  Plant(garbage, std::string(5000, 'x'));
  std::string folderMovie = tmp.path("empty.mp4");
  Plant(folderMovie, "");
  // Opening a FIFO would wait for a writer that never comes.
  std::string fifo = tmp.path("fifo.mp4");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = tmp.path("folder.mp4");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const struct {
    const char* name;
    std::string existing;
    int w, h;
    const char* message;
  } kCases[] = {
      {"missing", tmp.path("nothing.mp4"), 64, 48, "Existing MP4 does not exist."},
      {"not a movie", garbage, 64, 48, "Existing MP4 has no single video track."},
      {"empty file", folderMovie, 64, 48, "Existing MP4 has no single video track."},
      {"FIFO", fifo, 64, 48, "Existing MP4 has no single video track."},
      {"folder", folder, 64, 48, "Existing MP4 has no single video track."},
      {"device", "/dev/zero", 64, 48, "Existing MP4 has no single video track."},
      {"other size", ours, 96, 48, "Existing MP4 dimensions differ from new frame."},
      {"other profile", foreign, 64, 48,
       "Existing MP4 codec parameters differ from new frame; rebuilding."},
  };
  std::string jpeg = tmp.path("new96.jpg");
  WriteSolidJpeg(jpeg, 96, 48, kYellow);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = tmp.path("out.mp4");
    Plant(out);
    EXPECT_EQ(Call(c.existing, jpeg, out, 1, 0, c.w, c.h), -2);
    EXPECT_STREQ(error, c.message);
    EXPECT_EQ(ReadFile(out), "keep me") << "nothing on disk changes";
  }
  EXPECT_FALSE(FileExists(tmp.path("nothing.mp4")));
}

TEST_F(Append, BadFrameOrArgumentsChangeNothing) {
  std::string existing = Movie(2, 1);
  std::string before = ReadFile(existing);
  std::string out = tmp.path("out.mp4");
  Plant(out);
  EXPECT_EQ(Call(existing, tmp.path("nothing.jpg"), out), 0);
  EXPECT_EQ(std::string(error), "Could not open JPEG: " + tmp.path("nothing.jpg"));
  EXPECT_EQ(Call(existing, "", out), 0);
  EXPECT_STREQ(error, "JPEG path is empty.");
  EXPECT_EQ(Call(existing, NewJpeg(), out, 1, 0, 64, 47), 0);
  EXPECT_STREQ(error, "Video width and height must be positive even numbers.");
  EXPECT_EQ(append(nullptr, "a", "b", 64, 48, 1, 0, 0, error, sizeof error), 0);
  EXPECT_STREQ(error, "NULL path argument.");
  EXPECT_EQ(append("a", nullptr, "b", 64, 48, 1, 0, 0, error, sizeof error), 0);
  EXPECT_STREQ(error, "NULL path argument.");
  EXPECT_EQ(append("a", "b", nullptr, 64, 48, 1, 0, 0, error, sizeof error), 0);
  EXPECT_STREQ(error, "NULL path argument.");
  EXPECT_EQ(Call("\xc3\x28.mp4", NewJpeg(), out), 0);
  EXPECT_STREQ(error, "Invalid arguments to AppendJpeg.");
  EXPECT_EQ(ReadFile(out), "keep me");
  EXPECT_EQ(ReadFile(existing), before);
}

// The output is deleted before the existing movie is read: any way of naming
// the existing movie as the output, and an empty output, are refused first.
TEST_F(Append, OutputNamingTheExistingMovieIsRefused) {
  std::string existing = Movie(2, 1);
  std::string before = ReadFile(existing);
  std::string symlinked = tmp.path("symlink.mp4");
  ASSERT_EQ(symlink(existing.c_str(), symlinked.c_str()), 0);
  std::string hardLinked = tmp.path("hardlink.mp4");
  ASSERT_EQ(link(existing.c_str(), hardLinked.c_str()), 0);
  ASSERT_EQ(mkdir(tmp.path("sub").c_str(), 0700), 0);
  const struct {
    const char* name;
    std::string out;
  } kCases[] = {
      {"same text", existing},
      {"symbolic link", symlinked},
      {"hard link", hardLinked},
      {"dot segments", tmp.dir() + "/sub/../././existing.mp4"},
      {"double slash", tmp.dir() + "//existing.mp4"},
      {"empty", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(existing, NewJpeg(), c.out), 0);
    EXPECT_STREQ(error, "Invalid arguments to AppendJpeg.");
    EXPECT_EQ(ReadFile(existing), before);
  }
  EXPECT_TRUE(FileExists(symlinked));
  // The existing movie reached through a link may still be extended elsewhere.
  ASSERT_EQ(Call(symlinked, NewJpeg(), tmp.path("fine.mp4")), 1) << error;
}

// The natural size is the track header's, rounded half away from zero.
TEST_F(Append, NaturalSizeIsRounded) {
  std::string existing = Movie(2, 1);
  std::string bytes = ReadFile(existing);
  size_t tkhd = bytes.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  ASSERT_EQ(bytes[tkhd + 4], 0) << "version 0 track header";
  size_t widthAt = tkhd + 4 + 76;
  auto patched = [&](double width) {
    std::string b = bytes;
    uint32_t v = uint32_t(width * 65536.0);
    for (int i = 0; i < 4; ++i) b[widthAt + size_t(i)] = char((v >> (24 - 8 * i)) & 0xff);
    std::string path = tmp.path("w" + std::to_string(width) + ".mp4");
    std::ofstream(path, std::ios::binary) << b;
    return path;
  };
  ASSERT_EQ(Call(patched(64.0), NewJpeg(), tmp.path("a.mp4")), 1) << error;
  ASSERT_EQ(Call(patched(63.6), NewJpeg(), tmp.path("b.mp4")), 1) << error;
  EXPECT_EQ(Call(patched(63.4), NewJpeg(), tmp.path("c.mp4")), -2);
  EXPECT_STREQ(error, "Existing MP4 dimensions differ from new frame.");
}

// A copy of movie whose sample `notKey` is damaged into one that is not a key
// frame: its slices' NAL unit type changed from IDR (5) to a plain slice (1),
// and the sync-sample table saying so. The same parameter sets and timing,
// through the stand-in's reader and writer.
std::string WithNonKeySample(const std::string& movie, const std::string& out, int notKey) {
  using namespace platform;
  Ref<Asset> asset = Asset::URLAssetWithPath(movie, {});
  Ref<AssetTrack> track = asset->tracksWithMediaType(kMediaTypeVideo).at(0);
  Ref<AssetReader> reader = AssetReader::Create(asset, nullptr);
  Ref<AssetReaderTrackOutput> output = AssetReaderTrackOutput::Create(track);
  reader->addOutput(output);
  Ref<AssetWriter> writer = AssetWriter::Create(out, kFileTypeMPEG4, nullptr);
  Ref<AssetWriterInput> input =
      AssetWriterInput::Create(kMediaTypeVideo, track->formatDescriptions().at(0));
  input->setMediaTimeScale(1);
  writer->addInput(input);
  EXPECT_TRUE(reader->startReading() && writer->startWriting());
  writer->startSessionAtSourceTime(kTimeZero);
  int n = 0;
  for (Ref<SampleBuffer> s; (s = output->copyNextSampleBuffer()); ++n) {
    while (!input->isReadyForMoreMediaData()) std::this_thread::yield();
    Ref<BlockBuffer> data = s->dataBuffer();
    if (n == notKey) {
      std::vector<uint8_t> nals(data->data(), data->data() + data->length());
      for (size_t at = 0; at + 4 < nals.size();) {
        const size_t length = size_t(nals[at]) << 24 | size_t(nals[at + 1]) << 16 |
                              size_t(nals[at + 2]) << 8 | nals[at + 3];
        if ((nals[at + 4] & 0x1F) == 5) nals[at + 4] = uint8_t(nals[at + 4] & 0xE0);
        at += 4 + length;
      }
      data = BlockBuffer::CreateCopy(nals.data(), nals.size());
    }
    EXPECT_TRUE(input->appendSampleBuffer(
        SampleBuffer::Create(data, s->formatDescription(), 1, s->timing(), n != notKey)));
  }
  writer->endSessionAtSourceTime(Time::Make(n, 1));
  input->markAsFinished();
  Ref<dispatch::Semaphore> done = dispatch::Semaphore::Create(0);
  writer->finishWriting([done] { done->signal(); });
  done->wait(dispatch::kTimeForever);
  EXPECT_EQ(writer->status(), AssetWriterStatus::Completed);
  return out;
}

// Movies damaged in ways that libavformat still opens: a last sample cut
// short or missing, a fragment whose sample table declares far more samples than the
// file holds (refused before an index is built for them), and a sample that
// is not a key frame. Each is rebuilt, never extended, and left as it was.
TEST_F(Append, DamagedMoviesAreRebuilt) {
  const std::string ours = Movie(3, 1);
  const std::string bytes = ReadFile(ours);
  auto write = [this](const std::string& name, const std::string& content) {
    std::ofstream(tmp.path(name), std::ios::binary) << content;
    return tmp.path(name);
  };
  const std::string truncated = write("truncated.mp4", bytes.substr(0, bytes.size() - 100));
  // Cut at a sample's start, the file simply ends early: the index still
  // lists the samples that are gone.
  auto at = Probe(ours, "packet=pos");
  const std::string lastMissing =
      write("last-missing.mp4", bytes.substr(0, std::stoul(at["packets.packet.2.pos"])));
  const std::string allMissing =
      write("all-missing.mp4", bytes.substr(0, std::stoul(at["packets.packet.0.pos"])));
  const std::string fragmented = tmp.path("fragmented.mp4");
  ASSERT_EQ(RunCommand("ffmpeg -v error -i " + Quote(ours) +
                       " -c copy -movflags frag_keyframe+empty_moov " + Quote(fragmented))
                .status,
            0);
  std::string huge = ReadFile(fragmented);
  const size_t trun = huge.find("trun");
  ASSERT_NE(trun, std::string::npos);
  // 67 million samples: few enough that libavformat itself would build an
  // index of 1.6 GB for them and take seconds.
  huge.replace(trun + 8, 4, std::string("\x04\x00\x00\x00", 4));
  const std::string hugeIndex = write("huge-index.mp4", huge);
  // The same fragment inside a movie box that claims to run past the end of
  // the file: the demuxer takes it as ending there, fragments and all.
  std::string overrun = huge;
  const size_t moov = overrun.find("moov") - 4;
  const uint32_t claimed = uint32_t(overrun.size() - moov + 1000);
  for (int i = 0; i < 4; ++i) overrun[moov + size_t(i)] = char(claimed >> (24 - 8 * i));
  const std::string overrunIndex = write("overrun-index.mp4", overrun);
  const std::string notKey = WithNonKeySample(ours, tmp.path("not-key.mp4"), 1);
  ASSERT_EQ(Call(fragmented, NewJpeg(), tmp.path("fine.mp4")), 1) << error;

  const struct {
    const char* name;
    std::string existing, message;
  } kCases[] = {
      {"last sample cut short", truncated, "Existing MP4 reader did not complete: "},
      {"last sample missing", lastMissing, "Existing MP4 reader did not complete: "},
      {"every sample missing", allMissing, "Existing MP4 reader did not complete: "},
      {"index past the file", hugeIndex, "Existing MP4 has no single video track."},
      {"index in a box past the file", overrunIndex, "Existing MP4 has no single video track."},
      {"sample not a key frame", notKey, "Existing MP4 frame 1 is not a key frame; rebuilding."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadFile(c.existing);
    const std::string out = tmp.path("out.mp4");
    EXPECT_EQ(Call(c.existing, NewJpeg(), out), -2);
    EXPECT_EQ(std::string(error).rfind(c.message, 0), 0u) << error;
    EXPECT_EQ(ReadFile(c.existing), before);
    EXPECT_FALSE(FileExists(out) && ReadFile(out) != "keep me");
  }
}

// The snapshot is read after the output has been deleted, so the output
// must not name it either.
TEST_F(Append, OutputNamingTheSnapshotIsRefused) {
  const std::string existing = Movie(2, 1);
  const std::string jpeg = NewJpeg();
  const std::string snapshot = ReadFile(jpeg);
  const std::string link = tmp.path("link.jpg");
  ASSERT_EQ(symlink(jpeg.c_str(), link.c_str()), 0);
  for (const std::string& out : {jpeg, link, tmp.dir() + "/./new.jpg"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(Call(existing, jpeg, out), 0);
    EXPECT_STREQ(error, "Invalid arguments to AppendJpeg.");
    EXPECT_EQ(ReadFile(jpeg), snapshot);
  }
}

// What a killed call left beside an output goes with the next call for that
// output; the partial files of other names stay, and so do a recording's
// (written in fragments, whole or cut short by a crash), which is what the
// recording is recovered from.
TEST_F(Timelapse, StalePartialFilesOfTheOutputAreRemoved) {
  auto jpegs = SolidJpegs(1);
  const std::string movie = tmp.path("movie.mp4");
  const std::string longer = tmp.path("longer.mp4");
  const std::string fragmented = tmp.path("fragmented.mp4");
  ASSERT_EQ(Encode(tmp.path("source.mp4"), SolidJpegs(3), 64, 48, 1), 1) << error;
  ASSERT_EQ(RunCommand("ffmpeg -v error -i " + Quote(tmp.path("source.mp4")) +
                       " -c copy -movflags frag_keyframe+empty_moov " + Quote(fragmented))
                .status,
            0);
  const std::string recording = ReadFile(fragmented);
  const std::vector<std::string> kStale = {".movie.mp4.a1B2c3.partial",
                                           ".longer.mp4.ZZZZZZ.partial"};
  const std::vector<std::string> kKept = {".other.mp4.a1B2c3.partial", ".movie.mp4.a1B2.partial",
                                          ".movie.mp4.a1B2c3.partial.keep",
                                          "movie.mp4.a1B2c3.partial", ".movie.mp4.a-B2c3.partial"};
  const std::vector<std::string> kRecordings = {".movie.mp4.R3c0rd.partial",
                                                ".movie.mp4.cra5hd.partial"};
  for (const auto& name : kStale) Plant(tmp.path(name), std::string(4096, 'p'));
  for (const auto& name : kKept) Plant(tmp.path(name));
  Plant(tmp.path(kRecordings[0]), recording);
  Plant(tmp.path(kRecordings[1]), recording.substr(0, recording.size() * 2 / 3));
  ASSERT_EQ(Encode(movie, jpegs, 64, 48, 1), 1) << error;
  EXPECT_FALSE(FileExists(tmp.path(kStale[0])));
  EXPECT_TRUE(FileExists(tmp.path(kStale[1]))) << "another output's";
  ASSERT_EQ(
      append(movie.c_str(), jpegs[0].c_str(), longer.c_str(), 64, 48, 1, 0, 0, error, sizeof error),
      1)
      << error;
  EXPECT_FALSE(FileExists(tmp.path(kStale[1])));
  for (const auto& name : kKept) EXPECT_TRUE(FileExists(tmp.path(name))) << name;
  EXPECT_EQ(ReadFile(tmp.path(kRecordings[0])), recording);
  EXPECT_TRUE(FileExists(tmp.path(kRecordings[1])));
}

// Both calls know how many frames the movie will hold before they write it,
// so each writes its movie once, the index in front of the frames, and the
// movie is one that the other tools a user has read whole.
TEST_F(Timelapse, MoviesAreWrittenOnceAndReadByOtherTools) {
  std::vector<std::string> jpegs;
  for (int i = 0; i < 40; ++i) {
    jpegs.push_back(tmp.path("busy" + std::to_string(i) + ".jpg"));
    WriteJpeg(jpegs.back(), 160, 96, [i](int x, int y) {
      return Rgb{(x * 7 + y * 3 + i * 11) % 256, (x * y + i) % 256, (x ^ y) * 2 % 256};
    });
  }
  const std::string movie = tmp.path("movie.mp4"), longer = tmp.path("longer.mp4");
  struct Call {
    const char* name;
    std::string movie;
    int frames;
    std::function<int32_t()> run;
  } kCalls[] = {
      {"EncodeJpegs", movie, 40, [&] { return Encode(movie, jpegs, 160, 96, 30); }},
      {"AppendJpeg", longer, 41,
       [&] {
         return append(movie.c_str(), jpegs[0].c_str(), longer.c_str(), 160, 96, 30, 0, 40, error,
                       sizeof error);
       }},
  };
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.name);
    const uint64_t before = BytesWritten();
    ASSERT_EQ(c.run(), 1) << error;
    const uint64_t written = BytesWritten() - before;
    const uint64_t size = std::filesystem::file_size(c.movie);
    EXPECT_LE(double(written), 1.05 * double(size)) << written << " bytes for " << size;
    auto boxes = TopLevelBoxes(c.movie);
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_EQ(boxes.back(), "mdat");
    EXPECT_EQ(VideoPackets(c.movie).size(), size_t(c.frames));

    const std::string n = std::to_string(c.frames);
    auto mi = RunCommand("mediainfo --Inform='Video;%Format%/%FrameCount%' " + Quote(c.movie));
    EXPECT_EQ(mi.out, "AVC/" + n + "\n");
    auto gst = RunCommand("gst-launch-1.0 -q filesrc location=" + Quote(c.movie) +
                          " ! qtdemux ! avdec_h264 ! fakesink 2>&1");
    EXPECT_EQ(gst.status, 0) << gst.out;
    const std::string mkv = tmp.path("copy.mkv");
    std::filesystem::remove(mkv);
    auto merged = RunCommand("mkvmerge -o " + Quote(mkv) + " " + Quote(c.movie));
    EXPECT_EQ(merged.status, 0) << merged.out;
    auto count = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=nb_read_frames -of csv=p=0 " + Quote(mkv));
    EXPECT_EQ(count.out, n + "\n");
  }
}

// A movie whose samples lie in fragments (a timelapse movie remuxed by
// ffmpeg) still extends: the room kept for the index counts the samples of
// every fragment, and the output is a plain movie written once.
TEST_F(Timelapse, MovieInFragmentsExtends) {
  const std::string plain = tmp.path("plain.mp4"), fragmented = tmp.path("fragmented.mp4");
  ASSERT_EQ(Encode(plain, SolidJpegs(5), 64, 48, 1), 1) << error;
  ASSERT_EQ(RunCommand("ffmpeg -v error -i " + Quote(plain) +
                       " -c copy -movflags frag_keyframe+empty_moov " + Quote(fragmented))
                .status,
            0);
  const std::string jpeg = tmp.path("new.jpg"), out = tmp.path("out.mp4");
  WriteSolidJpeg(jpeg, 64, 48, kYellow);
  const uint64_t before = BytesWritten();
  ASSERT_EQ(append(fragmented.c_str(), jpeg.c_str(), out.c_str(), 64, 48, 1, 0, 5, error,
                   sizeof error),
            1)
      << error;
  EXPECT_LE(double(BytesWritten() - before), 1.05 * double(std::filesystem::file_size(out)));
  auto colours = Colours(5);
  colours.push_back(kYellow);
  ExpectMovie(out, 64, 48, 1, colours);
}

// Where an image is transparent the frame is black, whatever the memory
// under it held before (here, most likely, the white frame before it).
TEST_F(Timelapse, TransparentImagesDrawOverAClearFrame) {
  const std::string png = tmp.path("half.png");
  const Bytes bytes = PngBytes(64, 48, /*alpha=*/true);  // left half transparent
  std::ofstream(png, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  const std::string white = tmp.path("white.jpg");
  WriteSolidJpeg(white, 64, 48, kWhite);
  const std::string out = tmp.path("movie.mp4");
  ASSERT_EQ(Encode(out, {white, png, white, png, png}, 64, 48, 1), 1) << error;
  auto frames = DecodeRgb(out, 64, 48);
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i : {1, 3, 4}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Near(PixelAt(frames[i], 64, 10, 24), {0, 0, 0}, 12));
  }
  std::string again = tmp.path("again.mp4");
  ASSERT_EQ(Encode(again, {png, png}, 64, 48, 1), 1) << error;
  EXPECT_EQ(PacketHashes(again)[1], PacketHashes(out)[1]);
}

// Images up to the pixel budget's 32767 a side are drawn, not left black:
// cairo alone silently draws nothing from a source much over 16384 pixels
// on a side. Each is stretched into the frame; red is 200 everywhere.
TEST_F(Timelapse, ImagesAsLargeAsTheBudgetAreDrawn) {
  const struct {
    int w, h;
    bool alpha;
  } kCases[] = {{32767, 2, false}, {2, 32760, true}, {28000, 3, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string path = tmp.path("large.png");
    const Bytes bytes = PngBytes(c.w, c.h, c.alpha);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::string out = tmp.path("movie.mp4");
    ASSERT_EQ(Encode(out, {path}, 64, 48, 1), 1) << error;
    auto frames = DecodeRgb(out, 64, 48);
    ASSERT_EQ(frames.size(), 1u);
    // The right half: opaque in both kinds of image.
    EXPECT_GT(PixelAt(frames[0], 64, 48, 24).r, 60);
    EXPECT_GT(PixelAt(frames[0], 64, 60, 40).r, 60);
  }
}

}  // namespace
