// The recorder through its exports: movies judged by ffprobe and by decoding
// them, each frame carrying its number in its pixels.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "capture_api.h"
#include "movie_check.h"
#include "platform/host.h"
#include "temp_dir.h"

namespace {

constexpr int kRate = 30;

// The samples of the fragments that are wholly inside the one file of folder
// (a movie being written): the sample counts of the runs of each moof whose
// mdat is complete.
int SamplesInWholeFragments(const std::string& folder) {
  int samples = 0;
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    std::string bytes = ReadFile(e.path().string());
    auto be32 = [&](size_t at) {
      return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
             (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    int pending = 0;  // in the last moof, until its mdat is whole
    for (size_t at = 0; at + 8 <= bytes.size();) {
      size_t size = be32(at);
      if (size < 8 || at + size > bytes.size()) break;
      if (bytes.compare(at + 4, 4, "moof") == 0) {
        // moof > traf > trun: the runs' sample counts.
        for (size_t p = at + 8; p + 8 <= at + size; p += std::max<size_t>(be32(p), 8)) {
          if (bytes.compare(p + 4, 4, "traf") != 0) continue;
          for (size_t q = p + 8; q + 16 <= p + be32(p); q += std::max<size_t>(be32(q), 8))
            if (bytes.compare(q + 4, 4, "trun") == 0) pending += int(be32(q + 12));
        }
      } else if (bytes.compare(at + 4, 4, "mdat") == 0) {
        samples += pending;
        pending = 0;
      }
      at += size;
    }
  }
  return samples;
}

// Runs the recording game process (record_child.cpp) and returns its wait
// status.
int RunChild(const std::vector<std::string>& args) {
  std::vector<std::string> all = {HM_RECORD_CHILD};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

bool KilledBySigkill(int status) {
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The numbers of the frames of record_child's 64 x 48 movie, in order; a
// frame it cannot read counts as -1.
std::vector<int> FrameNumbers(const std::string& movie) {
  std::vector<int> numbers;
  for (const auto& f : DecodeRgb(movie, 64, 48)) numbers.push_back(FrameNumber(f, 64, 48));
  return numbers;
}

// The numbers of the frames that `ffmpeg -i movie -c copy` recovers from
// movie, in order (record_child's 64 x 48 frames); a frame it cannot read
// counts as -1. Empty when ffmpeg fails.
std::vector<int> RecoveredFrames(const std::string& movie, const std::string& scratch) {
  std::remove(scratch.c_str());
  auto copy = RunCommand("ffmpeg -v error -i " + Quote(movie) + " -c copy " + Quote(scratch) +
                         " 2>&1");
  if (copy.status != 0) return {};
  std::vector<int> numbers = FrameNumbers(scratch);
  std::remove(scratch.c_str());
  return numbers;
}

std::vector<int> Counting(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = i;
  return v;
}

// ffprobe's count of the video packets in movie, or -1 when it cannot read it.
int ProbedPackets(const std::string& movie) {
  auto r = RunCommand("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                      "stream=nb_read_packets -of csv=p=0 " + Quote(movie));
  return r.status == 0 && !r.out.empty() ? std::atoi(r.out.c_str()) : -1;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { api = LoadCapture(); }

  // Records count numbered frames at start + i / kRate seconds.
  void Record(const std::string& path, int width, int height, size_t rowBytes, int flip,
              int count, double start = 10.0) {
    ASSERT_EQ(api->Start(path.c_str(), width, height, kRate, 2000000), 1) << api->LastError();
    for (int i = 0; i < count; ++i) {
      auto frame = NumberedFrame(width, height, rowBytes, i);
      ASSERT_EQ(AppendWhenReady(*api, frame, width, height, rowBytes, flip, start + double(i) / kRate),
                1)
          << api->LastError();
    }
    ASSERT_EQ(api->Finish(), 1) << api->LastError();
  }

  // Leftovers of a movie beside its path (the writer's partial files).
  std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(folder))
      names.push_back(e.path().filename().string());
    return names;
  }

  std::unique_ptr<CaptureApi> api;
  TempDir dir{"hm-capture"};
};

TEST_F(RecorderTest, ExportsItsVersionAndSourceHash) {
  EXPECT_EQ(api->Version(), 1);
  std::string hash = api->SourceHash();
  ASSERT_EQ(hash.size(), 14u + 64u);
  EXPECT_EQ(hash.substr(0, 14), "source-sha256:");
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 14), std::string::npos);
}

// The whole path: every frame in order with its own time, on a 1/600 time
// base, High profile, BT.709, key frames at most every 2 x fps frames, and
// the last frame as long as the one before it.
TEST_F(RecorderTest, MovieHoldsEveryFrameAtItsTime) {
  const int w = 64, h = 48, n = 150;
  std::string movie = dir.path("play.mp4");
  Record(movie, w, h, size_t(w) * 4, 0, n);
  EXPECT_EQ(api->Appended(), n);

  auto s = Probe(movie,
                 "stream=codec_name,profile,time_base,color_space,color_transfer,color_primaries,"
                 "color_range,width,height,nb_frames",
                 "-select_streams v:0");
  EXPECT_EQ(s["streams.stream.0.codec_name"], "h264");
  EXPECT_EQ(s["streams.stream.0.profile"], "High");
  EXPECT_EQ(s["streams.stream.0.time_base"], "1/600");
  EXPECT_EQ(s["streams.stream.0.color_space"], "bt709");
  EXPECT_EQ(s["streams.stream.0.color_transfer"], "bt709");
  EXPECT_EQ(s["streams.stream.0.color_primaries"], "bt709");
  EXPECT_EQ(s["streams.stream.0.color_range"], "tv");
  EXPECT_EQ(s["streams.stream.0.nb_frames"], std::to_string(n));

  auto packets = VideoPackets(movie);
  ASSERT_EQ(packets.size(), size_t(n));
  int sinceKey = 0;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[size_t(i)].pts, int64_t(i) * 600 / kRate);
    EXPECT_EQ(packets[size_t(i)].dts, packets[size_t(i)].pts);  // no reordering
    EXPECT_EQ(packets[size_t(i)].duration, 600 / kRate);        // also the last one
    sinceKey = packets[size_t(i)].key ? 0 : sinceKey + 1;
    EXPECT_LT(sinceKey, 2 * kRate);
  }
  EXPECT_TRUE(packets[0].key);

  auto frames = DecodeRgb(movie, w, h);
  ASSERT_EQ(frames.size(), size_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(FrameNumber(frames[size_t(i)], w, h), i) << "frame " << i;
}

// Frames that come slower than the nominal rate still get a key frame (and
// so a fragment) at least every two seconds.
TEST_F(RecorderTest, KeyFramesAtLeastEveryTwoSecondsAtAnyFrameRate) {
  const int w = 32, h = 32;
  std::string movie = dir.path("slow.mp4");
  ASSERT_EQ(api->Start(movie.c_str(), w, h, kRate, 1000000), 1);
  for (int i = 0; i < 13; ++i) {  // 2 frames a second, nominally 30
    auto frame = NumberedFrame(w, h, w * 4, i);
    ASSERT_EQ(AppendWhenReady(*api, frame, w, h, w * 4, 0, i * 0.5), 1);
  }
  ASSERT_EQ(api->Finish(), 1) << api->LastError();
  auto packets = VideoPackets(movie);
  ASSERT_EQ(packets.size(), 13u);
  int64_t lastKey = 0;
  for (const auto& p : packets) {
    if (p.key) lastKey = p.pts;
    EXPECT_LT(p.pts - lastKey, 1200) << "pts " << p.pts;
  }
}

// The shortest recordings: no frame at all, and one frame, which lasts one
// nominal frame.
TEST_F(RecorderTest, EmptyAndOneFrameRecordingsFinish) {
  std::string empty = dir.path("empty.mp4"), one = dir.path("one.mp4");
  ASSERT_EQ(api->Start(empty.c_str(), 32, 32, kRate, 1000000), 1);
  EXPECT_EQ(api->Finish(), 1) << api->LastError();
  EXPECT_TRUE(VideoPackets(empty).empty());
  EXPECT_EQ(Probe(empty, "stream=codec_name")["streams.stream.0.codec_name"], "h264");
  Record(one, 32, 32, 128, 0, 1);
  auto packets = VideoPackets(one);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].duration, 600 / kRate);
}

// Every tool a player might open the movie with reads it.
TEST_F(RecorderTest, MovieIsAPlainMp4ThatOtherToolsRead) {
  const int w = 64, h = 48, n = 75;
  std::string movie = dir.path("tools.mp4");
  ASSERT_EQ(api->Start(movie.c_str(), w, h, kRate, 2000000), 1) << api->LastError();
  for (int i = 0; i < n; ++i) {
    auto frame = NumberedFrame(w, h, size_t(w) * 4, i);
    ASSERT_EQ(AppendWhenReady(*api, frame, w, h, size_t(w) * 4, 0, i / double(kRate)), 1);
  }
  // The file being written beside the movie becomes the movie: finishing
  // adds an index to it and does not copy it.
  std::vector<std::string> partial = FilesIn(dir.dir());
  ASSERT_EQ(partial.size(), 1u);
  struct stat before;
  ASSERT_EQ(stat(dir.path(partial[0]).c_str(), &before), 0);
  ASSERT_EQ(api->Finish(), 1) << api->LastError();
  struct stat after;
  ASSERT_EQ(stat(movie.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_GE(after.st_size, before.st_size);
  EXPECT_EQ(FilesIn(dir.dir()).size(), 1u);
  auto boxes = TopLevelBoxes(movie);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  EXPECT_EQ(boxes.back(), "moov");

  auto mi = RunCommand("mediainfo --Inform='Video;%Format%/%FrameCount%' " + Quote(movie));
  EXPECT_EQ(mi.out, "AVC/" + std::to_string(n) + "\n");
  auto gst = RunCommand("gst-launch-1.0 -q filesrc location=" + Quote(movie) +
                        " ! qtdemux ! avdec_h264 ! fakesink 2>&1");
  EXPECT_EQ(gst.status, 0) << gst.out;
  auto mkv = RunCommand("mkvmerge -o " + Quote(dir.path("copy.mkv")) + " " + Quote(movie));
  EXPECT_EQ(mkv.status, 0) << mkv.out;
  auto count = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=nb_read_frames -of csv=p=0 " + Quote(dir.path("copy.mkv")));
  EXPECT_EQ(count.out, std::to_string(n) + "\n");
}

// Frames with padded rows, widths that are not a multiple of 16, and rows
// given bottom first.
TEST_F(RecorderTest, PaddedRowsOddWidthsAndFlip) {
  const struct {
    const char* name;
    int width, height;
    size_t padding;
    int flip;
  } kCases[] = {
      {"tight", 64, 32, 0, 0},
      {"padded rows", 64, 32, 28, 0},
      {"width 18", 18, 16, 0, 0},
      {"width 34, padded, flipped", 34, 36, 12, 1},
      {"flipped", 48, 32, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string movie = dir.path(std::string(c.name) + ".mp4");
    const size_t rowBytes = size_t(c.width) * 4 + c.padding;
    Record(movie, c.width, c.height, rowBytes, c.flip, 3);
    auto frames = DecodeRgb(movie, c.width, c.height);
    ASSERT_EQ(frames.size(), 3u);
    // The top of the movie is red, or blue when the game's rows were flipped.
    Rgb top = PixelAt(frames[2], c.width, c.width / 2, 1);
    Rgb bottom = PixelAt(frames[2], c.width, c.width / 2, c.height - 2);
    Rgb red{220, 0, 0}, blue{0, 0, 220};
    EXPECT_TRUE(Near(top, c.flip ? blue : red, 40)) << top.r << "," << top.g << "," << top.b;
    EXPECT_TRUE(Near(bottom, c.flip ? red : blue, 40));
    if (c.width >= 32) {
      EXPECT_EQ(FrameNumber(frames[2], c.width, c.height), 2);
    }
  }
}

TEST_F(RecorderTest, StartRefusesBadArguments) {
  std::string ok = dir.path("ok.mp4");
  std::string existing = dir.path("existing.mp4");
  { std::ofstream(existing) << "keep me"; }
  std::string longFolder = dir.dir();
  for (int i = 0; i < 4; ++i) longFolder += "/" + std::string(200, 'a' + char(i));
  const char badUtf8[] = {'/', 't', 'm', 'p', '/', char(0xC3), char(0x28), '.', 'm', 'p', '4', 0};
  const struct {
    const char* name;
    std::string path;
    bool nullPath;
    int width, height, fps, bitRate;
    std::string text;  // the start of lastError
  } kCases[] = {
      {"15 wide", ok, false, 15, 16, 30, 1000000, "The frame size must be even and at least 16 pixels."},
      {"17 high", ok, false, 18, 17, 30, 1000000, "The frame size must be even and at least 16 pixels."},
      {"0 x 0", ok, false, 0, 0, 30, 1000000, "The frame size must be even and at least 16 pixels."},
      {"negative", ok, false, -16, 16, 30, 1000000, "The frame size must be even and at least 16 pixels."},
      {"null path", "", true, 16, 16, 30, 1000000, "Cannot create the video file: "},
      {"empty path", "", false, 16, 16, 30, 1000000, "Cannot create the video file: "},
      {"not UTF-8", badUtf8, false, 16, 16, 30, 1000000, "Cannot create the video file: "},
      {"missing folder", dir.path("none/x.mp4"), false, 16, 16, 30, 1000000,
       "Cannot create the video file: "},
      {"negative bit rate", ok, false, 16, 16, 30, -5, "The video encoder refused these settings."},
      {"negative rate", ok, false, 16, 16, -30, 1000000, "The video encoder refused these settings."},
      {"rate that overflows twice", ok, false, 16, 16, std::numeric_limits<int32_t>::max(), 1000000,
       "The video encoder refused these settings."},
      {"huge frame", ok, false, 1 << 20, 16, 30, 1000000, "The video encoder refused these settings."},
      {"file in the way", existing, false, 16, 16, 30, 1000000, "The video file did not start: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api->Start(c.nullPath ? nullptr : c.path.c_str(), c.width, c.height, c.fps, c.bitRate),
              0);
    EXPECT_EQ(std::string(api->LastError()).substr(0, c.text.size()), c.text) << api->LastError();
    EXPECT_EQ(api->Finish(), 0);  // still idle
    EXPECT_STREQ(api->LastError(), "No recording is running.");
  }
  EXPECT_EQ(ReadFile(existing), "keep me");
  EXPECT_FALSE(FileExists(ok));
  // A text past 511 bytes is cut there.
  EXPECT_EQ(api->Start((longFolder + "/x.mp4").c_str(), 16, 16, 30, 1000000), 0);
  EXPECT_EQ(std::strlen(api->LastError()), 511u);
  // 16 x 16 is the smallest size.
  EXPECT_EQ(api->Start(ok.c_str(), 16, 16, 30, 1000000), 1) << api->LastError();
  EXPECT_STREQ(api->LastError(), "");
}

TEST_F(RecorderTest, SecondStartLeavesTheRecordingUsable) {
  std::string movie = dir.path("one.mp4");
  ASSERT_EQ(api->Start(movie.c_str(), 32, 32, kRate, 1000000), 1);
  auto frame = NumberedFrame(32, 32, 128, 0);
  ASSERT_EQ(AppendWhenReady(*api, frame, 32, 32, 128, 0, 1.0), 1);
  EXPECT_EQ(api->Start(dir.path("two.mp4").c_str(), 32, 32, kRate, 1000000), 0);
  EXPECT_STREQ(api->LastError(), "A recording is already running.");
  ASSERT_EQ(AppendWhenReady(*api, frame, 32, 32, 128, 0, 1.5), 1);
  ASSERT_EQ(api->Finish(), 1) << api->LastError();
  EXPECT_EQ(api->Appended(), 2);
  EXPECT_FALSE(FileExists(dir.path("two.mp4")));
  auto packets = VideoPackets(movie);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].pts, 300);  // 1.5 - 1.0 s at 600 ticks a second
}

// Bad frames fail with a sentence and change nothing: neither counter, nor
// the time origin, nor the writer.
TEST_F(RecorderTest, BadFramesChangeNothing) {
  const int w = 32, h = 32;
  std::string movie = dir.path("bad.mp4");
  ASSERT_EQ(api->Start(movie.c_str(), w, h, kRate, 1000000), 1);
  auto frame = NumberedFrame(w, h, w * 4, 7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    const uint8_t* pixels;
    int width, height, rowBytes;
    double seconds;
    const char* text;
  } kCases[] = {
      {"other size", frame.data(), w, h + 2, w * 4, 1.0, "The frame size changed during the recording."},
      {"null pixels", nullptr, w, h, w * 4, 1.0, "The frame has no pixels."},
      {"short rows", frame.data(), w, h, w * 4 - 1, 1.0,
       "The frame's rows are shorter than 4 bytes for each pixel of its width."},
      {"negative rows", frame.data(), w, h, std::numeric_limits<int32_t>::min(), 1.0,
       "The frame's rows are shorter than 4 bytes for each pixel of its width."},
      {"NaN", frame.data(), w, h, w * 4, nan, "The frame time must be a finite number of seconds, zero or more."},
      {"infinite", frame.data(), w, h, w * 4, inf, "The frame time must be a finite number of seconds, zero or more."},
      {"negative", frame.data(), w, h, w * 4, -1.0, "The frame time must be a finite number of seconds, zero or more."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api->Append(c.pixels, c.width, c.height, c.rowBytes, 0, c.seconds), -1);
    EXPECT_STREQ(api->LastError(), c.text);
    EXPECT_EQ(api->Appended(), 0);
    EXPECT_EQ(api->Dropped(), 0);
  }
  // The first good frame still fixes the origin.
  ASSERT_EQ(AppendWhenReady(*api, frame, w, h, w * 4, 0, 20.0), 1);
  ASSERT_EQ(AppendWhenReady(*api, frame, w, h, w * 4, 0, 20.25), 1);
  ASSERT_EQ(api->Finish(), 1) << api->LastError();
  auto packets = VideoPackets(movie);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].pts, 0);
  EXPECT_EQ(packets[1].pts, 150);
}

// A frame whose 1/600 s tick is not after the last one's is dropped before it
// reaches the writer; the recording goes on.
TEST_F(RecorderTest, FramesOnTheSameTickAreDropped) {
  const int w = 32, h = 32;
  std::string movie = dir.path("ticks.mp4");
  ASSERT_EQ(api->Start(movie.c_str(), w, h, kRate, 1000000), 1);
  const struct {
    double seconds;
    int32_t result;
  } kFrames[] = {{5.0, 1}, {5.0, 0}, {5.0008, 0}, {4.9, 0}, {5.0009, 1}, {5.1, 1}};
  int number = 0;
  for (const auto& f : kFrames) {
    SCOPED_TRACE(f.seconds);
    auto frame = NumberedFrame(w, h, w * 4, number);
    int32_t r = f.result == 1 ? AppendWhenReady(*api, frame, w, h, w * 4, 0, f.seconds)
                              : api->Append(frame.data(), w, h, w * 4, 0, f.seconds);
    EXPECT_EQ(r, f.result) << api->LastError();
    if (r == 1) ++number;
  }
  int dropped = api->Dropped();
  EXPECT_GE(dropped, 3);
  ASSERT_EQ(api->Finish(), 1) << api->LastError();
  EXPECT_EQ(api->Appended(), 3);
  EXPECT_EQ(api->Dropped(), dropped);
  auto packets = VideoPackets(movie);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[1].pts, 1);   // 0.0009 s rounds to one tick
  EXPECT_EQ(packets[2].pts, 60);
}

TEST_F(RecorderTest, CountsOutliveFinishUntilTheNextStart) {
  EXPECT_EQ(api->Finish(), 0);
  EXPECT_STREQ(api->LastError(), "No recording is running.");
  auto frame = NumberedFrame(32, 32, 128, 0);
  EXPECT_EQ(api->Append(frame.data(), 32, 32, 128, 0, 0.0), -1);
  EXPECT_STREQ(api->LastError(), "No recording is running.");
  EXPECT_EQ(api->Appended(), 0);
  Record(dir.path("a.mp4"), 32, 32, 128, 0, 4);
  EXPECT_EQ(api->Appended(), 4);
  EXPECT_EQ(api->Finish(), 0);
  EXPECT_EQ(api->Appended(), 4);
  ASSERT_EQ(api->Start(dir.path("b.mp4").c_str(), 32, 32, kRate, 1000000), 1);
  EXPECT_EQ(api->Appended(), 0);
  EXPECT_EQ(api->Dropped(), 0);
  EXPECT_EQ(api->Finish(), 1) << api->LastError();
}

// A full disk (here a file-size limit) mid-recording: the writer fails, every
// later append says why, Finish fails, and no file is left behind.
TEST_F(RecorderTest, WriterFailureMidRecordingLeavesNoFile) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{256 * 1024, 256 * 1024};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const int w = 256, h = 256;
  std::string movie = dir.path("full.mp4");
  ASSERT_EQ(api->Start(movie.c_str(), w, h, kRate, 50000000), 1) << api->LastError();
  std::vector<uint8_t> frame(size_t(w) * h * 4);
  uint32_t seed = 1;
  int32_t r = 1;
  for (int i = 0; i < 2000 && r == 1; ++i) {
    for (auto& b : frame) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    r = AppendWhenReady(*api, frame, w, h, w * 4, 0, i / 30.0);
  }
  ASSERT_EQ(r, -1);
  std::string text = api->LastError();
  EXPECT_EQ(text.rfind("The video encoder failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("too large"), std::string::npos) << text;
  EXPECT_EQ(api->Append(frame.data(), w, h, w * 4, 0, 1000.0), -1);  // stays failed
  EXPECT_EQ(api->Finish(), 0);
  EXPECT_EQ(std::string(api->LastError()).rfind("The video file did not finish: ", 0), 0u)
      << api->LastError();
  EXPECT_TRUE(FilesIn(dir.dir()).empty());
  // The recorder is idle again.
  limit = {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &limit);
  EXPECT_EQ(api->Start(movie.c_str(), 32, 32, kRate, 1000000), 1) << api->LastError();
}

// A recording killed mid-way: the file beside the output holds every frame up
// to its last fragment, and ffmpeg copies them into a movie.
TEST_F(RecorderTest, KilledRecordingIsRecoveredFromItsFragments) {
  const int w = 64, h = 48, n = 150;
  std::string movie = dir.path("crash.mp4");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto recorder = LoadCapture();
    if (recorder->Start(movie.c_str(), w, h, kRate, 2000000) != 1) _exit(2);
    for (int i = 0; i < n; ++i) {
      auto frame = NumberedFrame(w, h, size_t(w) * 4, i);
      if (AppendWhenReady(*recorder, frame, w, h, size_t(w) * 4, 0, i / double(kRate)) != 1)
        _exit(3);
    }
    // Killed once whole fragments hold 120 frames (the encoder may still
    // hold the last frames handed to it).
    for (int wait = 0; wait < 60000 && SamplesInWholeFragments(dir.dir()) < 120; ++wait)
      usleep(1000);
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  EXPECT_FALSE(FileExists(movie));
  std::vector<std::string> left = FilesIn(dir.dir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".crash.mp4.", 0), 0u) << left[0];
  std::string partial = dir.path(left[0]);
  std::string recovered = dir.path("recovered.mp4");
  auto copy = RunCommand("ffmpeg -v error -i " + Quote(partial) + " -c copy " + Quote(recovered) +
                         " 2>&1");
  ASSERT_EQ(copy.status, 0) << copy.out;
  auto frames = DecodeRgb(recovered, w, h);
  // Key frames at 0, 60 and 120 cut fragments; all before the last are safe.
  ASSERT_GE(frames.size(), 120u);
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(FrameNumber(frames[i], w, h), int(i)) << "frame " << i;
}

// A finish that times out releases the writer without cancelling it: once
// the slow disk has caught up the movie appears at its path, also after the
// library has been unloaded, whose code the late completion never runs.
TEST_F(RecorderTest, FinishThatTimesOutStillPutsTheMovieInPlaceAfterUnload) {
  std::string movie = dir.path("slow.mp4");
  ASSERT_EQ(api->Start(movie.c_str(), 32, 32, kRate, 1000000), 1);
  for (int i = 0; i < 3; ++i) {
    auto frame = NumberedFrame(32, 32, 128, i);
    ASSERT_EQ(AppendWhenReady(*api, frame, 32, 32, 128, 0, i / double(kRate)), 1);
  }
  platform::host::HoldMovieFinishing(true);  // a disk that takes longer than 30 s
  // Finish waits on the media clock, which the test moves on until it gives up.
  platform::host::SetManualClock(1000.0);
  std::atomic<int32_t> finished{-9};
  std::thread game([&] { finished = api->Finish(); });
  while (finished == -9) {
    platform::host::AdvanceClock(31.0);
    usleep(1000);
  }
  game.join();
  EXPECT_EQ(finished, 0);
  EXPECT_STREQ(api->LastError(), "The video file took more than 30 seconds to finish.");
  EXPECT_FALSE(FileExists(movie));
  // The recorder is idle again: Finish has nothing to finish.
  EXPECT_EQ(api->Finish(), 0);
  EXPECT_STREQ(api->LastError(), "No recording is running.");
  api.reset();  // the game unloads the library
  platform::host::HoldMovieFinishing(false);
  for (int i = 0; i < 5000 && !(FileExists(movie) && FilesIn(dir.dir()).size() == 1); ++i)
    usleep(2000);
  ASSERT_TRUE(FileExists(movie));
  EXPECT_EQ(FilesIn(dir.dir()).size(), 1u);
  EXPECT_EQ(VideoPackets(movie).size(), 3u);
}

// A game that quits (exit) or unloads the library while it records keeps the
// recording: it is finished into its movie, every frame in it, and nothing
// else stays beside it.
TEST_F(RecorderTest, QuittingOrUnloadingMidRecordingFinishesTheMovie) {
  for (const char* mode : {"exit", "unload"}) {
    SCOPED_TRACE(mode);
    std::string movie = dir.path(std::string(mode) + ".mp4");
    int status = RunChild({mode, movie, "90"});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(FileExists(movie));
    auto boxes = TopLevelBoxes(movie);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_EQ(FrameNumbers(movie), Counting(90));
    std::filesystem::remove(movie);
    EXPECT_TRUE(FilesIn(dir.dir()).empty());
  }
}

// The finish is killed after each of its writes in turn: at every step the
// file is a movie that ffprobe reads and `ffmpeg -c copy` recovers every
// frame from, first as fragments and then as the plain movie.
TEST_F(RecorderTest, KillAfterAnyWriteOfTheFinishLeavesAWholeMovie) {
  const int n = 90;
  std::string movie = dir.path("steps.mp4"), scratch = "/tmp/hm-capture-steps-" +
                                                       std::to_string(getpid()) + ".mp4";
  int step = 0;
  for (;; ++step) {
    SCOPED_TRACE("killed after write " + std::to_string(step));
    ASSERT_LT(step, 64) << "the finish never got through";
    int status = RunChild({"finish-kill", movie, std::to_string(n), std::to_string(step)});
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;  // past its last write
    ASSERT_TRUE(KilledBySigkill(status)) << status;
    std::vector<std::string> left = FilesIn(dir.dir());
    ASSERT_EQ(left.size(), 1u);
    std::string file = dir.path(left[0]);
    EXPECT_EQ(ProbedPackets(file), n);
    EXPECT_EQ(RecoveredFrames(file, scratch), Counting(n));
    // A new recording of the path keeps it: it holds frames, in every state.
    ASSERT_EQ(api->Start(movie.c_str(), 32, 32, kRate, 1000000), 1) << api->LastError();
    EXPECT_TRUE(FileExists(file));
    ASSERT_EQ(api->Finish(), 1) << api->LastError();
    std::filesystem::remove(file);
    std::filesystem::remove(movie);
  }
  // The index, the span, three fragments and the mfra, the old header.
  EXPECT_GE(step, 6);
  EXPECT_EQ(RecoveredFrames(movie, scratch), Counting(n));
  EXPECT_EQ(FilesIn(dir.dir()).size(), 1u);
}

// Killed 1.8 seconds, or three seconds, into a recording at 30
// frames a second: whole fragments already hold the first second, or the
// first two (the encoder hands its samples out a few frames late).
TEST_F(RecorderTest, KillSoonAfterTheStartLeavesAllButTheLastSecond) {
  const struct {
    const char* seconds;
    size_t atLeast;
  } kCases[] = {{"1.8", 30}, {"3", 60}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    std::string movie = dir.path("early.mp4");
    ASSERT_TRUE(KilledBySigkill(RunChild({"realtime-kill", movie, c.seconds})));
    std::vector<std::string> left = FilesIn(dir.dir());
    ASSERT_EQ(left.size(), 1u);
    std::vector<int> numbers = RecoveredFrames(dir.path(left[0]), dir.path("recovered.mp4"));
    EXPECT_GE(numbers.size(), c.atLeast);
    // Frames that differ only in a small moving square: each shows the bars of 0.
    EXPECT_EQ(numbers, std::vector<int>(numbers.size(), 0));
    std::filesystem::remove(dir.path(left[0]));
  }
}

// A recording of a path removes what killed recordings of it left without
// a frame, and keeps what holds frames to be recovered.
TEST_F(RecorderTest, StartRemovesPartialFilesWithoutFramesAndKeepsTheOthers) {
  std::string movie = dir.path("again.mp4");
  ASSERT_TRUE(KilledBySigkill(RunChild({"realtime-kill", movie, "1.8"})));
  std::vector<std::string> withFrames = FilesIn(dir.dir());
  ASSERT_EQ(withFrames.size(), 1u);
  ASSERT_TRUE(KilledBySigkill(RunChild({"start-kill", movie})));  // its header only
  ASSERT_EQ(FilesIn(dir.dir()).size(), 2u);
  Record(movie, 64, 48, 256, 0, 2);
  std::vector<std::string> after = FilesIn(dir.dir());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{withFrames[0], "again.mp4"}));
  EXPECT_GE(RecoveredFrames(dir.path(withFrames[0]), dir.path("recovered.mp4")).size(), 30u);
}

}  // namespace
