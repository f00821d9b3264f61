// The stand-in's encoding writer input, its pixel-buffer adaptor, channel
// permutation and times made from seconds.
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/media.h"
#include "shell.h"
#include "temp_dir.h"

namespace {

using namespace platform;

// ---- Channel permutation ------------------------------------------------------

TEST(PermuteChannels, MovesChannelsByTheMapInAndOutOfPlace) {
  // Entry i names the source channel that output i takes. This map swaps channels 0 and 2 and is
  // its own inverse, so it gives the same result whichever way the map is read. The rotation below
  // is not its own inverse and does tell the two readings apart.
  const uint8_t toBgra[4] = {2, 1, 0, 3};
  const uint8_t rotate[4] = {3, 0, 1, 2};
  // Past the last multiple of 16 these widths leave 1, 1, 2, 3 and 1 pixels, so a loop that works
  // in blocks must also get its tail right.
  for (size_t width : {1u, 17u, 18u, 19u, 33u}) {
    SCOPED_TRACE(width);
    // Six spare bytes per row make the stride differ from width * 4. At width 1 a row is 10 bytes,
    // so the second row starts at an offset that is not a multiple of 4.
    const size_t rowBytes = width * 4 + 6, height = 3;
    // The two fill values differ so that padding copied across from the source shows up in the
    // destination as 0xAB instead of 0xCD.
    std::vector<uint8_t> src(rowBytes * height, 0xAB), dst(rowBytes * height, 0xCD);
    for (size_t y = 0; y < height; ++y)
      for (size_t x = 0; x < width; ++x) {
        uint8_t* p = &src[y * rowBytes + x * 4];
        // The fourth byte changes from pixel to pixel, so a pixel read from a neighbouring column
        // or row is noticed. Its largest value is 40 + 32 + 2 = 74, which fits a byte.
        p[0] = 10, p[1] = 20, p[2] = 30, p[3] = uint8_t(40 + x + y);
      }
    ImageBuffer s{src.data(), height, width, rowBytes}, d{dst.data(), height, width, rowBytes};
    ASSERT_EQ(PermuteChannelsARGB8888(&s, &d, toBgra, 0), kImageNoError);
    std::vector<uint8_t> inPlace = src;
    ImageBuffer ip{inPlace.data(), height, width, rowBytes};
    ASSERT_EQ(PermuteChannelsARGB8888(&ip, &ip, toBgra, 0), kImageNoError);
    for (size_t y = 0; y < height; ++y) {
      for (size_t x = 0; x < width; ++x) {
        const uint8_t* q = &dst[y * rowBytes + x * 4];
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ(std::vector<uint8_t>(q, q + 4),
                  (std::vector<uint8_t>{30, 20, 10, uint8_t(40 + x + y)}));
        EXPECT_EQ(0, std::memcmp(q, &inPlace[y * rowBytes + x * 4], 4));
      }
      // Only 4 x width bytes of a row are written.
      for (size_t k = width * 4; k < rowBytes; ++k) {
        EXPECT_EQ(dst[y * rowBytes + k], 0xCD);
        EXPECT_EQ(inPlace[y * rowBytes + k], 0xAB);
      }
    }
    // The first pixel is {30, 20, 10, 40} after the swap above, so the rotation must give {40, 30,
    // 20, 10}. A map read the other way round would put 20 first.
    ASSERT_EQ(PermuteChannelsARGB8888(&ip, &ip, rotate, 0), kImageNoError);
    EXPECT_EQ(inPlace[0], 40);  // output 0 takes input 3
    EXPECT_EQ(inPlace[1], 30);
  }
}

// The cases break one argument each and keep the others valid, so the code that comes back can be
// pinned to that one fault.
TEST(PermuteChannels, RefusesWhatItCannotDo) {
  std::vector<uint8_t> bytes(64 * 4);
  const uint8_t map[4] = {2, 1, 0, 3}, badMap[4] = {0, 1, 4, 3};
  // Sixteen pixels of 4 bytes need 64 bytes a row, so 63 is one short. The small buffer has 2 rows
  // where the destination asks for 4.
  ImageBuffer good{bytes.data(), 4, 16, 64}, noData{nullptr, 4, 16, 64},
      shortRows{bytes.data(), 4, 16, 63}, small{bytes.data(), 2, 16, 64};
  const struct {
    const char* name;
    const ImageBuffer* src;
    const ImageBuffer* dst;
    const uint8_t* map;
    uint32_t flags;
    ImageError error;
  } kCases[] = {
      {"null source", nullptr, &good, map, 0, kImageNullPointerArgument},
      {"no data", &noData, &good, map, 0, kImageNullPointerArgument},
      {"null map", &good, &good, nullptr, 0, kImageNullPointerArgument},
      {"map entry 4", &good, &good, badMap, 0, kImageInvalidParameter},
      {"short rows", &shortRows, &good, map, 0, kImageBufferSizeMismatch},
      {"source smaller", &small, &good, map, 0, kImageRoiLargerThanInputBuffer},
      {"unknown flags", &good, &good, map, 8, kImageUnknownFlagsBit},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PermuteChannelsARGB8888(c.src, c.dst, c.map, c.flags), c.error);
  }
}

TEST(TimeMakeWithSeconds, RoundsToTheNearestTickOrIsInvalid) {
  const double inf = std::numeric_limits<double>::infinity();
  // The tick count is seconds * scale, rounded: 0.0008 * 600 = 0.48 gives 0, and -0.25 * 600 gives
  // -150. 1e15 * 600 = 6e17 is below the 64-bit limit of about 9.2e18, while 1e17 * 600 = 6e19 is
  // above it.
  const struct {
    double seconds;
    int32_t scale;
    Time expected;
  } kCases[] = {
      {0.5, 600, {300, 600}},
      {1.0 / 1200, 600, {1, 600}},     // half a tick rounds up
      {0.0008, 600, {0, 600}},
      {-0.25, 600, {-150, 600}},
      {1e15, 600, {600000000000000000, 600}},
      {1e17, 600, kTimeInvalid},        // past 64 bits
      {std::nan(""), 600, kTimeInvalid},
      {inf, 600, kTimeInvalid},
      {-inf, 600, kTimeInvalid},
      {1.0, 0, kTimeInvalid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    // The invalid rows need == to hold between two invalid times.
    EXPECT_EQ(TimeMakeWithSeconds(c.seconds, c.scale), c.expected);
  }
}

// ---- Encoding input -----------------------------------------------------------

VideoOutputSettings Settings(int w, int h) {
  // Codec and profile keep their defaults here. Tests that want a refused value change one field
  // of the result.
  VideoOutputSettings s;
  s.width = w;
  s.height = h;
  s.averageBitRate = 4000000;
  s.maxKeyFrameInterval = 60;
  s.expectedSourceFrameRate = 30;
  return s;
}

// Holds one reference to each of the three objects, so a test can drop them one at a time and in
// its own order.
struct Recording {
  Ref<AssetWriter> writer;
  Ref<AssetWriterInput> input;
  Ref<AssetWriterInputPixelBufferAdaptor> adaptor;
};

// Leaves the writer not yet started: the caller must call startWriting and then
// startSessionAtSourceTime before it appends. The input is added and the adaptor made before that
// start.
Recording Make(const std::string& path, const VideoOutputSettings& settings) {
  Recording r;
  Ref<Error> error;
  r.writer = AssetWriter::Create(path, kFileTypeMPEG4, &error);
  r.input = AssetWriterInput::Create(kMediaTypeVideo, settings);
  r.input->setExpectsMediaDataInRealTime(true);
  r.writer->addInput(r.input);
  r.adaptor = AssetWriterInputPixelBufferAdaptor::Create(r.input, {kPixelFormatType_32BGRA, 0, 0});
  return r;
}

// Blocks for up to 60 seconds until the handler signals, and reads the status only after that.
// False can mean a time-out or a writer that ended in another state, so callers that care which
// must look at the status themselves.
bool Finish(const Ref<AssetWriter>& writer) {
  auto done = dispatch::Semaphore::Create(0);
  writer->finishWriting(done);
  return done->wait(dispatch::MakeTime(dispatch::kTimeNow, 60 * dispatch::kNanosecondsPerSecond)) ==
             0 &&
         writer->status() == AssetWriterStatus::Completed;
}

// Refusal comes at two points: a wrong codec or media type gives no input at all, while bad
// numbers or an unknown profile give an input that the writer then declines.
TEST(EncodingInput, SettingsItCannotEncodeAreRefused) {
  TempDir dir;
  auto writer = AssetWriter::Create(dir.path("m.mp4"), kFileTypeMPEG4, nullptr);
  VideoOutputSettings other = Settings(64, 64);
  other.codec = FourCharCode("hvc1");
  EXPECT_EQ(AssetWriterInput::Create(kMediaTypeVideo, other), nullptr);
  EXPECT_EQ(AssetWriterInput::Create(kMediaTypeAudio, Settings(64, 64)), nullptr);
  // Each change is made to fresh 64 x 64 settings, so faults do not add up. The too-wide value,
  // 65536, is even, which keeps it apart from the odd-width case.
  const struct {
    const char* name;
    void (*change)(VideoOutputSettings&);
  } kCases[] = {
      {"odd width", [](VideoOutputSettings& s) { s.width = 65; }},
      {"no height", [](VideoOutputSettings& s) { s.height = 0; }},
      {"too wide", [](VideoOutputSettings& s) { s.width = 1 << 16; }},
      {"negative bit rate", [](VideoOutputSettings& s) { s.averageBitRate = -1; }},
      {"negative key-frame interval", [](VideoOutputSettings& s) { s.maxKeyFrameInterval = -2; }},
      {"absurd frame rate", [](VideoOutputSettings& s) { s.expectedSourceFrameRate = 1 << 30; }},
      {"unknown profile", [](VideoOutputSettings& s) { s.profileLevel = "H264_Extended"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VideoOutputSettings s = Settings(64, 64);
    c.change(s);
    auto input = AssetWriterInput::Create(kMediaTypeVideo, s);
    // The input must exist, or the refusal below would not be the writer's own.
    ASSERT_TRUE(input);
    EXPECT_FALSE(writer->canAddInput(input));
  }
  // The unchanged settings must pass on the same writer. Otherwise a writer that declines
  // everything would satisfy the loop above.
  EXPECT_TRUE(writer->canAddInput(AssetWriterInput::Create(kMediaTypeVideo, Settings(64, 64))));
}

// Readiness: false before writing, while the encoder is behind (and true
// again by itself), after markAsFinished; the pool only once writing.
TEST(EncodingInput, ReadinessFollowsTheEncoder) {
  TempDir dir;
  Recording r = Make(dir.path("ready.mp4"), Settings(1920, 1080));
  EXPECT_FALSE(r.input->isReadyForMoreMediaData());
  EXPECT_EQ(r.adaptor->pixelBufferPool(), nullptr);
  ASSERT_TRUE(r.writer->startWriting());
  r.writer->startSessionAtSourceTime(kTimeZero);
  auto pool = r.adaptor->pixelBufferPool();
  ASSERT_TRUE(pool);
  int taken = 0;
  bool sawNotReady = false;
  // Appends without pausing until the input reports that it is not ready. The limit of 40 frames
  // ends the loop if that never happens.
  for (int i = 0; i < 40 && !sawNotReady; ++i) {
    if (!r.input->isReadyForMoreMediaData()) {
      sawNotReady = true;
      break;
    }
    Ref<PixelBuffer> b;
    ASSERT_EQ(pool->createPixelBuffer(&b), kNoErr);
    // Readiness was checked just above and nothing else appends, so this frame must be taken.
    ASSERT_TRUE(r.adaptor->appendPixelBuffer(b, Time::Make(i, 30)));
    ++taken;
  }
  EXPECT_TRUE(sawNotReady);  // 1080p frames come faster than any encoder takes them
  // The loop checks before it appends, so with seven frames taken the next check must already have
  // said no. This bounds how many frames can wait in memory.
  EXPECT_LE(taken, 7);
  auto start = std::chrono::steady_clock::now();
  // Nothing touches the input during this poll except the question itself, so a change back to
  // ready comes from the encoder catching up. The 30 seconds keep a stuck encoder from hanging the
  // test.
  while (!r.input->isReadyForMoreMediaData() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(r.input->isReadyForMoreMediaData());
  r.input->markAsFinished();
  EXPECT_FALSE(r.input->isReadyForMoreMediaData());
  ASSERT_TRUE(Finish(r.writer)) << (r.writer->error() ? r.writer->error()->localizedDescription : "");
}

// A time that does not rise fails the writer at the append itself.
TEST(EncodingInput, TimeThatDoesNotRiseFailsTheWriterAtOnce) {
  TempDir dir;
  // Despite the name, this is a count of 1/600-second ticks, set against the first frame's 10.
  for (int64_t second : {10, 5}) {  // equal, then earlier
    SCOPED_TRACE(second);
    std::string path = dir.path("t" + std::to_string(second) + ".mp4");
    Recording r = Make(path, Settings(64, 64));
    ASSERT_TRUE(r.writer->startWriting());
    r.writer->startSessionAtSourceTime(kTimeZero);
    Ref<PixelBuffer> b;
    ASSERT_EQ(r.adaptor->pixelBufferPool()->createPixelBuffer(&b), kNoErr);
    ASSERT_TRUE(r.adaptor->appendPixelBuffer(b, Time::Make(10, 600)));
    // The same buffer was accepted a moment ago, so the time is the one thing that can cause the
    // refusal. The checks that follow do not wait, which is what ties the failure to this call.
    EXPECT_FALSE(r.adaptor->appendPixelBuffer(b, Time::Make(second, 600)));
    EXPECT_EQ(r.writer->status(), AssetWriterStatus::Failed);
    ASSERT_TRUE(r.writer->error());
    EXPECT_NE(r.writer->error()->localizedDescription.find("not later"), std::string::npos);
    EXPECT_FALSE(r.input->isReadyForMoreMediaData());
    EXPECT_FALSE(Finish(r.writer));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// Every frame taken is in the file before the status turns completed, and a
// second finishWriting (during or after) still calls its handler.
TEST(EncodingInput, FinishingDrainsEveryFrameAndCallsEveryHandler) {
  TempDir dir;
  std::string path = dir.path("drain.mp4");
  Recording r = Make(path, Settings(640, 360));
  ASSERT_TRUE(r.writer->startWriting());
  r.writer->startSessionAtSourceTime(kTimeZero);
  int taken = 0;
  // The frame time comes from the count taken, not from i, so tries skipped while the input is
  // busy leave no gaps: the times are 0, 1/30 and 2/30.
  for (int i = 0; taken < 3 && i < 1000; ++i) {
    if (!r.input->isReadyForMoreMediaData()) continue;
    Ref<PixelBuffer> b;
    ASSERT_EQ(r.adaptor->pixelBufferPool()->createPixelBuffer(&b), kNoErr);
    ASSERT_TRUE(r.adaptor->appendPixelBuffer(b, Time::Make(taken, 30)));
    ++taken;
  }
  r.input->markAsFinished();
  // One semaphore per call, so a handler that runs twice cannot stand in for one that does not
  // run.
  auto first = dispatch::Semaphore::Create(0), second = dispatch::Semaphore::Create(0),
       late = dispatch::Semaphore::Create(0);
  auto wait = [](const Ref<dispatch::Semaphore>& s) {
    return s->wait(dispatch::MakeTime(dispatch::kTimeNow, 60 * dispatch::kNanosecondsPerSecond));
  };
  // The hold keeps the writer in its finishing stage long enough to observe it. It has to be
  // lifted before the 60-second waits, which would otherwise run out.
  host::HoldMovieFinishing(true);
  r.writer->finishWriting(first);
  r.writer->finishWriting(second);
  // Status and error answer at once while finishing is under way.
  EXPECT_EQ(r.writer->status(), AssetWriterStatus::Writing);
  EXPECT_EQ(r.writer->error(), nullptr);
  // Waits 50 ms and expects a time-out, which is a non-zero result. A wait that times out uses up
  // no signal, so the same semaphore can be waited on again below.
  EXPECT_NE(first->wait(dispatch::MakeTime(dispatch::kTimeNow, dispatch::kNanosecondsPerSecond / 20)),
            0)
      << "finished while held";
  host::HoldMovieFinishing(false);
  EXPECT_EQ(wait(first), 0);
  EXPECT_EQ(wait(second), 0);
  EXPECT_EQ(r.writer->status(), AssetWriterStatus::Completed);
  // The writer is already completed here, so there is no work left whose end could trigger the
  // handler.
  r.writer->finishWriting(late);
  EXPECT_EQ(wait(late), 0);
  // ffprobe reads back as many frames as were taken.
  const CommandResult probe = RunCommand(
      "ffprobe -v error -count_packets -select_streams v:0 -show_entries "
      "stream=nb_read_packets -of csv=p=0 " +
      Quote(path));
  // Checked first because atoi turns empty output into 0, which would hide a failed probe behind a
  // wrong count.
  ASSERT_FALSE(probe.out.empty());
  EXPECT_EQ(std::atoi(probe.out.c_str()), taken);
}

// A writer let go unfinished while its encoder works: whichever thread drops
// the last reference (the game's, or a sample callback's on the encoding
// thread) the encoder stops without crashing and the partial file goes.
TEST(EncodingInput, WriterReleasedWhileEncodingStopsCleanly) {
  TempDir dir;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    Recording r = Make(dir.path("r" + std::to_string(round) + ".mp4"), Settings(64, 64));
    ASSERT_TRUE(r.writer->startWriting());
    r.writer->startSessionAtSourceTime(kTimeZero);
    // Keeps offering frames until twelve are taken. The time advances only with a successful try,
    // and the limit on i stops the spin if the encoder stalls.
    for (int taken = 0, i = 0; taken < 12 && i < 100000; ++i) {
      if (!r.input->isReadyForMoreMediaData()) continue;
      Ref<PixelBuffer> b;
      ASSERT_EQ(r.adaptor->pixelBufferPool()->createPixelBuffer(&b), kNoErr);
      ASSERT_TRUE(r.adaptor->appendPixelBuffer(b, Time::Make(taken++, 30)));
    }
    // These go first so that the reset further down drops the test's last hold on the writer.
    // Neither finishWriting nor cancelWriting is called in this test.
    r.adaptor.reset();
    r.input.reset();
    // Let go at a different point of the encoder's work each round.
    std::this_thread::sleep_for(std::chrono::microseconds((round % 30) * 100));
    r.writer.reset();
  }
  // The encoding threads that ended a writer finish on their own.
  for (int i = 0; i < 5000 && !std::filesystem::is_empty(dir.dir()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The rounds share one directory, so a single partial file left by one of them fails this. The
  // poll before it allows for removal on an encoding thread after reset has returned.
  EXPECT_TRUE(std::filesystem::is_empty(dir.dir()));
}

}  // namespace
