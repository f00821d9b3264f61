#include "recorder.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/dispatch.h"
#include "platform/media.h"
#include "platform/utf8.h"

namespace capture {

using namespace platform;

namespace {

// Module state. One recording at a time; writer, input and adaptor are set
// and cleared together, and are present exactly while a recording is open.
char lastError[kLastErrorSize] = {};
Ref<AssetWriter> writer;
Ref<AssetWriterInput> input;
Ref<AssetWriterInputPixelBufferAdaptor> adaptor;
int32_t frameWidth = 0, frameHeight = 0;
int32_t appended = 0;
int32_t dropped = 0;
double firstSeconds = -1.0;  // caller's time of the first frame taken; -1: none yet
// The tick (1/600 s) of the last frame handed to the writer; -1: none yet.
// A frame whose tick is not after it is dropped before it reaches the writer,
// which would otherwise fail the whole recording.
int64_t lastTick = -1;

constexpr int32_t kTimeScale = 600;
constexpr uint8_t kRgbaToBgra[4] = {2, 1, 0, 3};
constexpr int64_t kFinishTimeoutNanoseconds = 30LL * dispatch::kNanosecondsPerSecond;
// How long an unload or the process's exit waits for a recording still open
// to be finished into its movie. With the movie in fragments that takes the
// encoder's last frames and an index; past this the file beside the movie
// stays, whole, where a crashed recording is found.
constexpr int64_t kUnloadFinishNanoseconds = 10LL * dispatch::kNanosecondsPerSecond;

std::string Described(const Ref<Error>& error) {
  if (!error || error->localizedDescription.empty()) return "unknown error";
  return error->localizedDescription;
}

int32_t Fail(const std::string& text, int32_t result) {
  SetError(text.c_str());
  return result;
}

int32_t Raised(int32_t counter) {
  return counter == INT32_MAX ? counter : counter + 1;
}

void Release() {
  adaptor.reset();
  input.reset();
  writer.reset();
}

// Marks the input finished and asks the writer to finish; true when it has
// within `nanoseconds`. Past that the writer goes on finishing by itself.
bool FinishWithin(int64_t nanoseconds) {
  input->markAsFinished();
  Ref<dispatch::Semaphore> done = dispatch::Semaphore::Create(0);
  // The handler is the platform's: it only signals, and it is safe even when
  // it runs after this library has been unloaded.
  writer->finishWriting(done);
  return done->wait(dispatch::MakeTime(dispatch::kTimeNow, nanoseconds)) == 0;
}

// A game that quits, or unloads the library, while it records keeps its
// recording: the writer would otherwise go with the module state. Defined
// after that state, so it runs first when the library is unloaded or the
// process exits.
struct FinishAtUnload {
  ~FinishAtUnload() {
    try {
      if (!writer) return;
      FinishWithin(kUnloadFinishNanoseconds);
      Release();
    } catch (...) {
    }
  }
} finishAtUnload;

}  // namespace

void SetError(const char* text) {
  if (!text || !IsValidUTF8(text)) text = "unknown error";
  size_t n = std::strlen(text);
  if (n > kLastErrorSize - 1) n = kLastErrorSize - 1;
  std::memcpy(lastError, text, n);
  lastError[n] = 0;
}

const char* LastError() {
  return lastError;
}

int32_t Appended() {
  return appended;
}

int32_t Dropped() {
  return dropped;
}

int32_t StartRecording(const char* path, int32_t width, int32_t height, int32_t framesPerSecond,
                       int32_t bitRate) {
  lastError[0] = 0;
  if (writer) return Fail("A recording is already running.", 0);
  if (width < 16 || height < 16 || (width & 1) || (height & 1))
    return Fail("The frame size must be even and at least 16 pixels.", 0);
  if (!path || !path[0]) return Fail("Cannot create the video file: no path was given.", 0);
  if (!IsValidUTF8(path))
    return Fail("Cannot create the video file: the path is not valid UTF-8.", 0);

  Ref<Error> error;
  Ref<AssetWriter> newWriter = AssetWriter::Create(path, kFileTypeMPEG4, &error);
  if (!newWriter) return Fail("Cannot create the video file: " + Described(error), 0);
  // What killed recordings of this path left without a single frame (their
  // header only) goes; a partial file that holds frames stays to be
  // recovered. No other recording runs: there is one at a time.
  AssetWriter::RemoveStalePartialFiles(path);

  VideoOutputSettings settings;
  settings.codec = kVideoCodecType_H264;
  settings.width = width;
  settings.height = height;
  settings.averageBitRate = bitRate;
  // Two seconds of nominal frames, kept in range; the writer refuses what it
  // cannot encode.
  int64_t keyInterval = 2 * int64_t(framesPerSecond);
  settings.maxKeyFrameInterval = int32_t(
      keyInterval > INT32_MAX ? INT32_MAX : (keyInterval < INT32_MIN ? INT32_MIN : keyInterval));
  settings.profileLevel = std::string(kProfileLevel_H264_High_AutoLevel);
  settings.expectedSourceFrameRate = framesPerSecond;
  Ref<AssetWriterInput> newInput = AssetWriterInput::Create(kMediaTypeVideo, settings);
  if (!newInput) return Fail("The video encoder refused these settings.", 0);
  newInput->setExpectsMediaDataInRealTime(true);
  if (!newWriter->canAddInput(newInput))
    return Fail("The video encoder refused these settings.", 0);
  newWriter->addInput(newInput);

  SourcePixelBufferAttributes attributes;
  attributes.pixelFormatType = kPixelFormatType_32BGRA;
  attributes.width = width;
  attributes.height = height;
  Ref<AssetWriterInputPixelBufferAdaptor> newAdaptor =
      AssetWriterInputPixelBufferAdaptor::Create(newInput, attributes);
  if (!newAdaptor) return Fail("The video encoder refused these settings.", 0);

  if (!newWriter->startWriting())
    return Fail("The video file did not start: " + Described(newWriter->error()), 0);
  newWriter->startSessionAtSourceTime(kTimeZero);

  writer = std::move(newWriter);
  input = std::move(newInput);
  adaptor = std::move(newAdaptor);
  frameWidth = width;
  frameHeight = height;
  appended = 0;
  dropped = 0;
  firstSeconds = -1.0;
  lastTick = -1;
  return 1;
}

int32_t AppendFrame(const uint8_t* pixels, int32_t width, int32_t height, int32_t rowBytes,
                    int32_t flipRows, double seconds) {
  if (!writer) return Fail("No recording is running.", -1);
  if (width != frameWidth || height != frameHeight)
    return Fail("The frame size changed during the recording.", -1);
  if (!pixels) return Fail("The frame has no pixels.", -1);
  if (int64_t(rowBytes) < 4 * int64_t(width))
    return Fail("The frame's rows are shorter than 4 bytes for each pixel of its width.", -1);
  if (!std::isfinite(seconds) || seconds < 0)
    return Fail("The frame time must be a finite number of seconds, zero or more.", -1);
  if (writer->status() == AssetWriterStatus::Failed)
    return Fail("The video encoder failed: " + Described(writer->error()), -1);
  if (!input->isReadyForMoreMediaData()) {
    dropped = Raised(dropped);
    return 0;
  }
  Ref<PixelBufferPool> pool = adaptor->pixelBufferPool();
  if (!pool) {
    dropped = Raised(dropped);
    return 0;
  }
  const double origin = firstSeconds < 0 ? seconds : firstSeconds;
  const Time time = TimeMakeWithSeconds(seconds - origin, kTimeScale);
  if (!time.isValid()) return Fail("The frame time is out of range.", -1);
  if (lastTick >= 0 && time.value <= lastTick) {
    dropped = Raised(dropped);
    return 0;
  }
  if (firstSeconds < 0) firstSeconds = seconds;

  Ref<PixelBuffer> buffer;
  if (pool->createPixelBuffer(&buffer) != kNoErr || !buffer) {
    dropped = Raised(dropped);
    return 0;
  }
  buffer->lockBaseAddress();
  uint8_t* base = buffer->baseAddress();
  const size_t bufferRowBytes = buffer->bytesPerRow();
  const size_t rows = size_t(height);
  ImageBuffer source{const_cast<uint8_t*>(pixels), rows, size_t(width), size_t(rowBytes)};
  ImageBuffer destination{base, rows, size_t(width), bufferRowBytes};
  ImageError permuted;
  if (!flipRows) {
    permuted = PermuteChannelsARGB8888(&source, &destination, kRgbaToBgra, 0);
  } else {
    // Each source row goes straight to its flipped place, permuted on the
    // way: one pass over the frame instead of a copy and a second pass.
    permuted = kImageNoError;
    for (size_t i = 0; i < rows && permuted == kImageNoError; ++i) {
      ImageBuffer from{const_cast<uint8_t*>(pixels) + (rows - 1 - i) * size_t(rowBytes), 1,
                       size_t(width), size_t(rowBytes)};
      ImageBuffer to{base + i * bufferRowBytes, 1, size_t(width), bufferRowBytes};
      permuted = PermuteChannelsARGB8888(&from, &to, kRgbaToBgra, 0);
    }
  }
  buffer->unlockBaseAddress();
  if (permuted != kImageNoError) return Fail("The frame could not be converted.", -1);

  if (!adaptor->appendPixelBuffer(buffer, time))
    return Fail("The video encoder failed: " + Described(writer->error()), -1);
  lastTick = time.value;
  appended = Raised(appended);
  return 1;
}

int32_t FinishRecording() {
  if (!writer) return Fail("No recording is running.", 0);
  int32_t result;
  if (!FinishWithin(kFinishTimeoutNanoseconds)) {
    // The writer is released, not cancelled: its finishing goes on, and the
    // movie appears at the path once the file is written.
    result = Fail("The video file took more than 30 seconds to finish.", 0);
  } else if (writer->status() == AssetWriterStatus::Completed) {
    result = 1;
  } else {
    result = Fail("The video file did not finish: " + Described(writer->error()), 0);
  }
  Release();
  return result;
}

}  // namespace capture
