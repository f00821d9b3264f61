// The media stand-in's promises that the timelapse relies on, checked on the
// platform API itself.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "bytes_written.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/media.h"
#include "shell.h"
#include "temp_dir.h"

using namespace platform;

namespace {

// What the output callback leaves for the test: how often it ran, and the status and sample of its
// latest call. A session keeps this object's address, so it must outlive the session's work.
struct Output {
  int calls = 0;
  OSStatus status = 0;
  Ref<SampleBuffer> sample;
};

// The session hands back as refCon the pointer given to it at creation. Nothing here locks, so
// tests read the fields after completeFrames has returned.
void Collect(void* refCon, void*, OSStatus status, uint32_t, const Ref<SampleBuffer>& sample) {
  auto* o = static_cast<Output*>(refCon);
  ++o->calls;
  o->status = status;
  o->sample = sample;
}

// Makes a one-colour opaque frame. The checks are EXPECT because gtest's ASSERT macros need a
// function that returns void.
Ref<PixelBuffer> Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  Ref<PixelBuffer> pb;
  EXPECT_EQ(PixelBuffer::Create(size_t(w), size_t(h), kPixelFormatType_32BGRA, {}, &pb), kNoErr);
  pb->lockBaseAddress();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows are stepped by bytesPerRow, which may be larger than w * 4. The bytes within a pixel
      // run blue, green, red, alpha.
      uint8_t* p = pb->baseAddress() + size_t(y) * pb->bytesPerRow() + size_t(x) * 4;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  pb->unlockBaseAddress();
  return pb;
}

// Sets up a session whose output is easy to predict: a key-frame interval of 1 makes each frame
// stand alone, and without reordering the decode order is the display order. The properties go in
// before prepareToEncodeFrames, since the bit rate, for one, is read-only afterwards.
Ref<CompressionSession> Session(int w, int h, int fps, int bitRate, Output* out) {
  Ref<CompressionSession> s;
  EXPECT_EQ(CompressionSession::Create(w, h, kVideoCodecType_H264, Collect, out, &s), kNoErr);
  s->setProperty(kCompressionPropertyKey_RealTime, false);
  s->setProperty(kCompressionPropertyKey_ProfileLevel,
                 std::string(kProfileLevel_H264_High_AutoLevel));
  s->setProperty(kCompressionPropertyKey_AllowFrameReordering, false);
  // The integer type is spelled out because the value is stored by type: reading it back with
  // std::get<int32_t> throws if another type was stored.
  s->setProperty(kCompressionPropertyKey_MaxKeyFrameInterval, int32_t{1});
  s->setProperty(kCompressionPropertyKey_ExpectedFrameRate, int32_t(fps));
  s->setProperty(kCompressionPropertyKey_AverageBitRate, int32_t(bitRate));
  EXPECT_EQ(s->prepareToEncodeFrames(), kNoErr);
  return s;
}

// Gives an empty vector when the description, its atoms or the avcC entry is absent, so callers
// need just one size check before they index the bytes.
std::vector<uint8_t> AvcC(const Ref<FormatDescription>& f) {
  const ExtensionAtoms* atoms = f ? f->sampleDescriptionExtensionAtoms() : nullptr;
  return atoms && atoms->count("avcC") ? atoms->at("avcC") : std::vector<uint8_t>{};
}

TEST(CompressionSession, AvcCDoesNotDependOnTheFrameRate) {
  const struct {
    int w, h, bitRate;
  } kShapes[] = {{64, 48, 5000000}, {320, 240, 2000000}, {1280, 720, 5000000}};
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(std::to_string(shape.w) + "x" + std::to_string(shape.h));
    std::vector<uint8_t> first;
    // The first rate supplies the reference bytes and the later ones must match them exactly, so
    // samples made at different rates can share one format description.
    for (int fps : {1, 2, 30}) {
      Output out;
      auto s = Session(shape.w, shape.h, fps, shape.bitRate, &out);
      // No frame has been encoded yet: the description must be there as soon as the session is
      // prepared.
      auto avcC = AvcC(s->formatDescription());
      // Has to be fatal, because the lines below index up to byte 4.
      ASSERT_GT(avcC.size(), 10u);
      EXPECT_EQ(avcC[0], 1);
      EXPECT_EQ(avcC[1], 100) << "High profile";
      // The low two bits hold the length size minus one, so 3 means 4 bytes. The upper six bits
      // are reserved and set.
      EXPECT_EQ(avcC[4], 0xFF) << "4-byte lengths";
      if (first.empty()) first = avcC;
      EXPECT_EQ(avcC, first) << "fps " << fps;
      s->invalidate();
    }
  }
}

// Every encode delivers its own key frame by the time completeFrames returns,
// as length-prefixed NAL units with the timing asked for.
TEST(CompressionSession, EachFrameComesBackAtOnceAsALengthPrefixedKeyFrame) {
  Output out;
  auto s = Session(64, 48, 30, 1000000, &out);
  // The session is already prepared, so the change must be refused, and the read-back shows that
  // the old value of 1000000 survives the attempt.
  EXPECT_EQ(s->setProperty(kCompressionPropertyKey_AverageBitRate, int32_t{7}),
            kErrPropertyReadOnly);
  EXPECT_EQ(std::get<int32_t>(*s->copyProperty(kCompressionPropertyKey_AverageBitRate)), 1000000);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto pb = Solid(64, 48, uint8_t(40 * i), 100, 200);
    EncodeFrameOptions o;
    o.forceKeyFrame = true;
    ASSERT_EQ(s->encodeFrame(pb, Time::Make(i, 30), Time::Make(1, 30), o), kNoErr);
    ASSERT_EQ(s->completeFrames(Time::Make(i, 30)), kNoErr);
    // Exactly one callback per frame, and already made: a late or doubled delivery would put the
    // count off.
    ASSERT_EQ(out.calls, i + 1);
    ASSERT_TRUE(out.sample);
    EXPECT_TRUE(out.sample->isKeyFrame());
    EXPECT_TRUE(out.sample->dataIsReady());
    EXPECT_EQ(out.sample->presentationTimeStamp(), Time::Make(i, 30));
    EXPECT_EQ(out.sample->decodeTimeStamp(), Time::Make(i, 30));
    EXPECT_EQ(out.sample->duration(), Time::Make(1, 30));
    const auto& data = out.sample->dataBuffer();
    size_t at = 0;
    bool idr = false;
    // Walks the sample unit by unit: a 4-byte length, then that many bytes. The condition makes
    // sure there is room for a whole length field.
    while (at + 4 <= data->length()) {
      const uint8_t* p = data->data() + at;
      // The length is big-endian: bytes 00 00 01 2C give 300, and the walk then moves on by 304.
      size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
      ASSERT_GT(n, 0u);
      // The type is the low five bits of the unit's first byte, so 0x65 gives 5, an IDR slice. The
      // check for a non-zero length comes first because an empty unit has no such byte.
      int type = p[4] & 0x1f;
      EXPECT_NE(type, 7) << "no in-band SPS";
      EXPECT_NE(type, 8) << "no in-band PPS";
      if (type == 5) idr = true;
      at += 4 + n;
    }
    EXPECT_EQ(at, data->length()) << "lengths cover the sample exactly";
    EXPECT_TRUE(idr);
    // A copy with new timing shares the bytes.
    SampleTimingInfo t{Time::Make(1, 1), Time::Make(9, 1), Time::Make(9, 1)};
    Ref<SampleBuffer> copy;
    ASSERT_EQ(SampleBuffer::CreateCopyWithNewTiming(out.sample, {&t, 1}, &copy), kNoErr);
    // Compares addresses, not contents: a copy that duplicated the bytes would fail here.
    EXPECT_EQ(copy->dataBuffer()->data(), data->data());
    EXPECT_EQ(copy->presentationTimeStamp(), Time::Make(9, 1));
  }
}

// A 30 fps session that has encoded one solid key frame at time 0, which
// *out holds.
Ref<CompressionSession> SessionWithOneKeyFrame(int w, int h, int bitRate, Output* out) {
  // Callers use the result for its format description and stamp copies of the one sample in *out,
  // so a long movie costs a single encode. *out must outlive the session.
  auto s = Session(w, h, 30, bitRate, out);
  EncodeFrameOptions o;
  o.forceKeyFrame = true;
  EXPECT_EQ(s->encodeFrame(Solid(w, h, 10, 120, 200), Time::Make(0, 30), Time::Make(1, 30), o),
            kNoErr);
  EXPECT_EQ(s->completeFrames(Time::Make(0, 30)), kNoErr);
  return s;
}

// The top-level boxes of a file: type and size, in order.
std::vector<std::pair<std::string, uint64_t>> Boxes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::pair<std::string, uint64_t>> boxes;
  for (uint64_t at = 0;;) {
    unsigned char head[16];
    f.seekg(std::streamoff(at));
    if (!f.read(reinterpret_cast<char*>(head), 8)) break;
    uint64_t size = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 |
                    uint64_t(head[3]);
    if (size == 1 && f.read(reinterpret_cast<char*>(head + 8), 8)) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | head[i];
    }
    boxes.emplace_back(std::string(reinterpret_cast<char*>(head + 4), 4), size);
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

class Writer : public ::testing::Test {
 protected:
  TempDir tmp{"hm-media"};
  const std::string dir = tmp.dir();
  size_t Entries() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) n += e.path().empty() ? 0 : 1;
    return n;
  }
  // A writer of path laid out for streaming, and a video input of format at
  // timeScale, not yet added to it.
  std::pair<Ref<AssetWriter>, Ref<AssetWriterInput>> Streaming(
      const std::string& path, const Ref<FormatDescription>& format, int32_t timeScale) {
    Ref<Error> error;
    auto w = AssetWriter::Create(path, kFileTypeMPEG4, &error);
    if (w) w->setShouldOptimizeForNetworkUse(true);
    auto input = AssetWriterInput::Create(kMediaTypeVideo, format);
    input->setMediaTimeScale(timeScale);
    return {w, input};
  }
  // Finishes the writer; false when its handler is not called within 30 s.
  static bool FinishWithin30s(const Ref<AssetWriter>& w) {
    auto done = dispatch::Semaphore::Create(0);
    w->finishWriting([done] { done->signal(); });
    return done->wait(
               dispatch::MakeTime(dispatch::kTimeNow, 30 * dispatch::kNanosecondsPerSecond)) == 0;
  }
};

TEST_F(Writer, RefusesAnExistingFileAndCancelRemovesWhatItMade) {
  Output out;
  auto s = Session(64, 48, 1, 1000000, &out);
  std::string path = dir + "/movie.mp4";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // writer is made.
  std::ofstream(path) << "there";
  Ref<Error> error;
  auto w = AssetWriter::Create(path, kFileTypeMPEG4, &error);
  // An existing file does not stop creation. The refusal comes from startWriting further down.
  ASSERT_TRUE(w);
  auto input = AssetWriterInput::Create(kMediaTypeVideo, s->formatDescription());
  input->setMediaTimeScale(1);
  ASSERT_TRUE(w->canAddInput(input));
  w->addInput(input);
  EXPECT_FALSE(w->startWriting());
  EXPECT_EQ(w->status(), AssetWriterStatus::Failed);
  ASSERT_TRUE(w->error());
  EXPECT_NE(w->error()->localizedDescription.find("already exists"), std::string::npos);
  EXPECT_FALSE(input->isReadyForMoreMediaData());

  // With the path free again, a second writer is made for it; the first one has already failed.
  std::filesystem::remove(path);
  auto w2 = AssetWriter::Create(path, kFileTypeMPEG4, &error);
  auto input2 = AssetWriterInput::Create(kMediaTypeVideo, s->formatDescription());
  w2->addInput(input2);
  EXPECT_EQ(w2->status(), AssetWriterStatus::Unknown);
  ASSERT_TRUE(w2->startWriting());
  EXPECT_EQ(w2->status(), AssetWriterStatus::Writing);
  EXPECT_TRUE(input2->isReadyForMoreMediaData());
  // One entry while the output path itself does not exist: the data is being written under another
  // name.
  EXPECT_EQ(Entries(), 1u) << "the partial file beside the output";
  EXPECT_FALSE(std::filesystem::exists(path));
  w2->cancelWriting();
  EXPECT_EQ(w2->status(), AssetWriterStatus::Cancelled);
  // Counted right after cancelWriting with no wait, so the removal must be done by the time that
  // call returns.
  EXPECT_EQ(Entries(), 0u);
}

// A cancel that comes while finishing is at work (say, after the caller gave
// up waiting) returns at once and wins unless the movie is already in place:
// either the writer completed and the movie stands, or it was cancelled and
// nothing is left, never a movie after a cancel that reported none.
TEST_F(Writer, CancelWhileFinishingLeavesNothingBehind) {
  Output out;
  auto s = SessionWithOneKeyFrame(320, 240, 2000000, &out);
  ASSERT_TRUE(out.sample);
  const std::string path = dir + "/movie.mp4";
  bool cancelledSeen = false;
  for (int attempt = 0; attempt < 10 && !cancelledSeen; ++attempt) {
    SCOPED_TRACE(attempt);
    auto [w, input] = Streaming(path, s->formatDescription(), 30);
    ASSERT_TRUE(w);
    w->addInput(input);
    ASSERT_TRUE(w->startWriting());
    w->startSessionAtSourceTime(Time::Make(0, 30));
    for (int i = 0; i < 300; ++i) {
      SampleTimingInfo t{Time::Make(1, 30), Time::Make(i, 30), Time::Make(i, 30)};
      Ref<SampleBuffer> copy;
      ASSERT_EQ(SampleBuffer::CreateCopyWithNewTiming(out.sample, {&t, 1}, &copy), kNoErr);
      ASSERT_TRUE(input->appendSampleBuffer(copy));
    }
    w->endSessionAtSourceTime(Time::Make(300, 30));
    input->markAsFinished();
    auto done = dispatch::Semaphore::Create(0);
    w->finishWriting([done] { done->signal(); });
    w->cancelWriting();
    ASSERT_EQ(
        done->wait(dispatch::MakeTime(dispatch::kTimeNow, 30 * dispatch::kNanosecondsPerSecond)),
        0);
    if (w->status() == AssetWriterStatus::Cancelled) {
      cancelledSeen = true;
      EXPECT_EQ(Entries(), 0u) << "neither the movie nor the partial file";
    } else {
      ASSERT_EQ(w->status(), AssetWriterStatus::Completed);
      EXPECT_TRUE(std::filesystem::exists(path));
      std::filesystem::remove(path);
    }
  }
  EXPECT_TRUE(cancelledSeen) << "a cancel during finishing never won";
}

// A passthrough sample that cannot follow the one before it is refused at its
// own append, and the writer fails there and then, leaving no file; rising
// times still make a movie.
TEST_F(Writer, RefusesSampleTimesThatDoNotRiseAtTheirAppend) {
  Output out;
  auto s = SessionWithOneKeyFrame(64, 48, 1000000, &out);
  ASSERT_TRUE(out.sample);

  struct Stamp {
    Time pts, dts;  // dts invalid: the sample has no decode time
  };
  const Time none = kTimeInvalid;
  const struct {
    const char* name;
    std::vector<Stamp> stamps;
    int refused;  // the index of the refused append; -1: all taken
    const char* text;
  } kCases[] = {
      {"rising", {{Time::Make(0, 30), none}, {Time::Make(1, 30), none}, {Time::Make(2, 30), none}},
       -1, ""},
      {"an equal presentation time",
       {{Time::Make(0, 30), none}, {Time::Make(1, 30), none}, {Time::Make(1, 30), none}},
       2, "must rise"},
      {"an earlier presentation time",
       {{Time::Make(0, 30), none}, {Time::Make(2, 30), none}, {Time::Make(1, 30), none}},
       2, "must rise"},
      {"a later time on the same tick of the track",
       {{Time::Make(0, 600), none}, {Time::Make(20, 600), none}, {Time::Make(21, 600), none}},
       2, "must rise"},
      {"an equal decode time",
       {{Time::Make(0, 30), Time::Make(0, 30)}, {Time::Make(2, 30), Time::Make(1, 30)},
        {Time::Make(3, 30), Time::Make(1, 30)}},
       2, "must rise"},
      {"shown before it is decoded",
       {{Time::Make(0, 30), Time::Make(0, 30)}, {Time::Make(1, 30), Time::Make(2, 30)}},
       1, "before its decode time"},
  };
  const std::string path = dir + "/movie.mp4";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<Error> error;
    auto w = AssetWriter::Create(path, kFileTypeMPEG4, &error);
    ASSERT_TRUE(w);
    auto input = AssetWriterInput::Create(kMediaTypeVideo, s->formatDescription());
    input->setMediaTimeScale(30);
    w->addInput(input);
    ASSERT_TRUE(w->startWriting());
    w->startSessionAtSourceTime(kTimeZero);
    for (size_t i = 0; i < c.stamps.size(); ++i) {
      SampleTimingInfo t{Time::Make(1, 30), c.stamps[i].pts, c.stamps[i].dts};
      Ref<SampleBuffer> copy;
      ASSERT_EQ(SampleBuffer::CreateCopyWithNewTiming(out.sample, {&t, 1}, &copy), kNoErr);
      const bool refused = int(i) == c.refused;
      EXPECT_EQ(input->appendSampleBuffer(copy), !refused) << "append " << i;
      EXPECT_EQ(w->status(), refused ? AssetWriterStatus::Failed : AssetWriterStatus::Writing);
    }
    if (c.refused >= 0) {
      ASSERT_TRUE(w->error());
      EXPECT_NE(w->error()->localizedDescription.find(c.text), std::string::npos)
          << w->error()->localizedDescription;
      EXPECT_FALSE(input->isReadyForMoreMediaData());
    }
    input->markAsFinished();
    ASSERT_TRUE(FinishWithin30s(w));
    if (c.refused >= 0) {
      EXPECT_EQ(w->status(), AssetWriterStatus::Failed);
      EXPECT_EQ(Entries(), 0u) << "neither a movie nor the partial file";
    } else {
      EXPECT_EQ(w->status(), AssetWriterStatus::Completed);
      EXPECT_TRUE(std::filesystem::exists(path));
      std::filesystem::remove(path);
    }
  }
}

// An asset is returned even for a missing file, with the failure kept in loadError. The reader is
// where it becomes a null result, and the reason is then passed out through the error argument.
TEST(Asset, UnreadableFileHasNoTracks) {
  auto a = Asset::URLAssetWithPath("/nonexistent/movie.mp4");
  EXPECT_TRUE(a->tracks().empty());
  EXPECT_TRUE(a->loadError());
  Ref<Error> error;
  EXPECT_FALSE(AssetReader::Create(a, &error));
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->localizedDescription.empty());
}

}  // namespace

namespace {

// With the sample count announced, the index is written in room kept for it
// in front of the media data, and every byte of the movie once, whatever the
// samples make its tables hold: a duration, a presentation offset and a key
// flag that change from sample to sample give each table an entry per
// sample. Fewer samples than announced leave more room over; one more than
// announced is refused at its append.
TEST_F(Writer, AnnouncedSampleCountPutsTheIndexInFrontWritingEachByteOnce) {
  Output out;
  auto s = SessionWithOneKeyFrame(320, 240, 2000000, &out);
  ASSERT_TRUE(out.sample);
  const struct {
    const char* name;
    int announced, appended;
    bool refused;  // the last append
  } kCases[] = {
      {"as many as announced", 600, 600, false},
      {"fewer than announced", 600, 200, false},
      {"one", 1, 1, false},
      {"one more than announced", 50, 51, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/movie.mp4";
    std::filesystem::remove(path);
    auto [w, input] = Streaming(path, s->formatDescription(), 90);
    ASSERT_TRUE(w);
    input->setExpectedSampleCount(c.announced);
    w->addInput(input);
    const uint64_t before = BytesWritten();
    ASSERT_TRUE(w->startWriting());
    w->startSessionAtSourceTime(Time::Make(0, 90));
    int64_t dts = 0;
    bool lastTaken = true;
    for (int i = 0; i < c.appended; ++i) {
      const int64_t step = 1 + i % 2, offset = i % 3;
      SampleTimingInfo t{Time::Make(step, 90), Time::Make(dts + offset, 90), Time::Make(dts, 90)};
      auto sample = SampleBuffer::Create(out.sample->dataBuffer(), out.sample->formatDescription(),
                                         1, t, i % 4 == 0);
      lastTaken = input->appendSampleBuffer(sample);
      if (i + 1 < c.appended) {
        ASSERT_TRUE(lastTaken) << "sample " << i;
      }
      dts += step;
    }
    if (c.refused) {
      EXPECT_FALSE(lastTaken);
      EXPECT_EQ(w->status(), AssetWriterStatus::Failed);
      ASSERT_TRUE(w->error());
      EXPECT_NE(w->error()->localizedDescription.find("room for 50 samples"), std::string::npos)
          << w->error()->localizedDescription;
      w->cancelWriting();
      EXPECT_EQ(Entries(), 0u);
      continue;
    }
    ASSERT_TRUE(lastTaken);
    w->endSessionAtSourceTime(Time::Make(dts + 3, 90));
    input->markAsFinished();
    ASSERT_TRUE(FinishWithin30s(w));
    ASSERT_EQ(w->status(), AssetWriterStatus::Completed)
        << (w->error() ? w->error()->localizedDescription : "");
    const uint64_t written = BytesWritten() - before;
    const uint64_t size = std::filesystem::file_size(path);
    EXPECT_LE(double(written), 1.01 * double(size) + 64) << written << " bytes for " << size;

    auto boxes = Boxes(path);
    std::vector<std::string> types;
    for (const auto& [type, bytes] : boxes) types.push_back(type);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], "ftyp");
    EXPECT_EQ(types[1], "moov");
    EXPECT_EQ(types.back(), "mdat") << "index and room before the data";
    // The tables that grow with the samples are all there.
    std::ifstream file(path, std::ios::binary);
    std::string head(size_t(boxes[0].second + boxes[1].second), '\0');
    file.read(head.data(), std::streamsize(head.size()));
    for (const char* table : {"stts", "ctts", "stss", "stsc", "stsz"})
      if (c.appended > 1) {
        EXPECT_NE(head.find(table), std::string::npos) << table;
      }
    auto probe = RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                            "packet=pts,dts -of csv=p=0 " + Quote(path));
    ASSERT_EQ(probe.status, 0) << probe.out;
    std::istringstream lines(probe.out);
    std::string line;
    int n = 0;
    for (int64_t at = 0; std::getline(lines, line); ++n) {
      const int64_t offset = n % 3;
      const std::string want = std::to_string(at + offset) + "," + std::to_string(at);
      if (n < 8) {
        EXPECT_EQ(line, want) << "sample " << n;
      }
      at += 1 + n % 2;
    }
    EXPECT_EQ(n, c.appended);
  }
}

}  // namespace

namespace {

// The threads of this process, by id.
std::set<std::string> Threads() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

// A session of 1080p key frames codes them in bands, each on a thread of its
// own that lasts as long as the session: bands redrawn to take as long as
// each other keep their threads. The upper half of each picture is flat and
// the lower half grain, so the even bands of the start are soon redrawn.
// A 1080p picture whose upper half is flat (BGR 90, 120, 60) and whose lower
// half is grain, from *seed.
Ref<PixelBuffer> FlatOverGrain(int w, int h, uint32_t* seed) {
  auto pb = Solid(w, h, 90, 120, 60);
  pb->lockBaseAddress();
  for (int y = h / 2; y < h; ++y) {
    uint8_t* row = pb->baseAddress() + size_t(y) * pb->bytesPerRow();
    for (int x = 0; x < w * 4; ++x) {
      *seed = *seed * 1664525u + 1013904223u;
      if (x % 4 != 3) row[x] = uint8_t(*seed >> 24);
    }
  }
  pb->unlockBaseAddress();
  return pb;
}

TEST(CompressionSession, BandThreadsLastAsLongAsTheSession) {
  const int w = 1920, h = 1080;
  Output out;
  auto s = Session(w, h, 30, 5000000, &out);
  EncodeFrameOptions o;
  o.forceKeyFrame = true;
  uint32_t seed = 12345;
  std::set<std::string> threadsOfTheBands;
  for (int i = 0; i < 48; ++i) {
    auto pb = FlatOverGrain(w, h, &seed);
    ASSERT_EQ(s->encodeFrame(pb, Time::Make(i, 30), Time::Make(1, 30), o), kNoErr);
    ASSERT_EQ(s->completeFrames(Time::Make(i, 30)), kNoErr);
    ASSERT_EQ(out.status, kNoErr);
    ASSERT_TRUE(out.sample);
    // The bands open with the second frame.
    if (i == 2) threadsOfTheBands = Threads();
    if (i > 2) {
      ASSERT_EQ(Threads(), threadsOfTheBands) << "frame " << i;
    }
  }
}

// Length-prefixed units (lengthBytes each) with start codes instead, as a
// raw stream that ffmpeg reads as it is.
void AppendAnnexB(const uint8_t* units, size_t size, size_t lengthBytes, std::string* out) {
  for (size_t at = 0; at + lengthBytes <= size;) {
    size_t n = 0;
    for (size_t i = 0; i < lengthBytes; ++i) n = n << 8 | units[at + i];
    at += lengthBytes;
    out->append("\0\0\0\1", 4);
    out->append(reinterpret_cast<const char*>(units + at), std::min(n, size - at));
    at += n;
  }
}

// Bands that cannot open again at a redraw give way to the whole picture's
// encoder, which was closed while they coded: every frame still comes back,
// and the stream decodes with the format's own parameter sets.
TEST(CompressionSession, BandsThatCannotReopenGiveWayToFramesCodedWhole) {
  const int w = 1920, h = 1080, frames = 48;
  TempDir dir;
  Output out;
  auto s = Session(w, h, 30, 5000000, &out);
  EncodeFrameOptions o;
  o.forceKeyFrame = true;
  uint32_t seed = 777;
  std::string stream;
  const std::vector<uint8_t> avcC = AvcC(s->formatDescription());
  ASSERT_GT(avcC.size(), 8u);
  const size_t spsSize = size_t(avcC[6]) << 8 | avcC[7];
  const size_t ppsAt = 8 + spsSize + 1;
  ASSERT_GT(avcC.size(), ppsAt + 2);
  const size_t ppsSize = size_t(avcC[ppsAt]) << 8 | avcC[ppsAt + 1];
  AppendAnnexB(avcC.data() + 6, 2 + spsSize, 2, &stream);
  AppendAnnexB(avcC.data() + ppsAt, 2 + ppsSize, 2, &stream);
  for (int i = 0; i < frames; ++i) {
    // The bands open with the second frame; from the third on, none can.
    if (i == 2) host::FailKeyFrameBands(true);
    auto pb = FlatOverGrain(w, h, &seed);
    const OSStatus encoded = s->encodeFrame(pb, Time::Make(i, 30), Time::Make(1, 30), o);
    const OSStatus completed = s->completeFrames(Time::Make(i, 30));
    if (encoded != kNoErr || completed != kNoErr || out.status != kNoErr || !out.sample) {
      host::FailKeyFrameBands(false);
      FAIL() << "frame " << i << ": " << encoded << " " << completed << " " << out.status;
    }
    ASSERT_EQ(out.calls, i + 1);
    // An access unit delimiter before each sample, as the frames' bounds.
    stream.append("\0\0\0\1\x09\xf0", 6);
    const auto& data = out.sample->dataBuffer();
    AppendAnnexB(data->data(), data->length(), 4, &stream);
  }
  host::FailKeyFrameBands(false);
  EXPECT_EQ(AvcC(s->formatDescription()), avcC);
  {
    std::ofstream file(dir.path("s.h264"), std::ios::binary);
    file << stream;
  }
  // The decoder gives up at the first fault it finds (-err_detect explode).
  CommandResult decoded = RunCommand(
      "ffmpeg -v error -err_detect explode -xerror -f h264 -i " + Quote(dir.path("s.h264")) +
      " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 " + Quote(dir.path("s.rgb")) + " 2>&1");
  ASSERT_EQ(decoded.status, 0) << decoded.out;
  EXPECT_EQ(decoded.out, "");
  std::ifstream rgb(dir.path("s.rgb"), std::ios::binary);
  const std::string pixels((std::istreambuf_iterator<char>(rgb)), std::istreambuf_iterator<char>());
  const size_t frameBytes = size_t(w) * size_t(h) * 3;
  ASSERT_EQ(pixels.size(), frameBytes * frames);
  // Each frame's flat half decodes flat. Its colour is the picture's while
  // the bands code it; the fresh whole encoder's own rate control, starting
  // again against grain that no bit rate pays for, then goes up to QPs that
  // move it.
  for (int i = 0; i < frames; ++i) {
    std::set<std::array<int, 3>> colours;
    for (int y : {8, h / 4, h / 2 - 24})
      for (int x : {8, w / 2, w - 24}) {
        const size_t at = frameBytes * size_t(i) + (size_t(y) * size_t(w) + size_t(x)) * 3;
        colours.insert({uint8_t(pixels[at]), uint8_t(pixels[at + 1]), uint8_t(pixels[at + 2])});
      }
    const auto [r, g, b] = *colours.begin();
    EXPECT_LE(colours.size(), 2u) << "frame " << i;
    if (i < 2) {
      EXPECT_LE(std::abs(r - 60) + std::abs(g - 120) + std::abs(b - 90), 12)
          << "frame " << i << ": " << r << " " << g << " " << b;
    }
  }
}

}  // namespace
