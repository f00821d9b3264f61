/*
 * Turns JPEG files into H.264 key-frame samples and supplies the writer steps that put such
 * samples into an MP4. A caller derives settings, creates a session tied to one SingleEncodeCtx,
 * then decodes and encodes frame by frame; the encoder callback leaves its result in that context,
 * where EncodeOnePixelBuffer collects it. The context holds a single sample, so frames must go
 * through a session one at a time. Samples are then appended once WaitForReady allows it, and
 * FinishMovieFile closes the movie. Failures come back as a null, false or outcome value, mostly
 * with a text the caller can pass to CopyErr.
 */
#include "encode_pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/imaging.h"
#include "platform/utf8.h"

namespace timelapse {

using namespace platform;

namespace {

// A null error pointer is accepted and means that the caller wants no text.
void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string WithStatus(const char* before, int32_t status, const char* after) {
  return std::string(before) + std::to_string(status) + after;
}

// What a decoded frame's buffer is made with, alone or from a pool.
PixelBufferAttributes FrameAttributes() {
  PixelBufferAttributes attributes;
  attributes.imageCompatibility = true;
  attributes.bitmapContextCompatibility = true;
  return attributes;
}

}  // namespace

Ref<PixelBufferPool> CreateFramePool(int32_t width, int32_t height) {
  return PixelBufferPool::Create(size_t(width), size_t(height), kPixelFormatType_32BGRA,
                                 FrameAttributes());
}

bool DeriveEncoderSettings(int32_t width, int32_t height, int32_t fps, int32_t bitRate,
                           EncoderSettings* out) {
  // The low bit of the OR is set when either number is odd: 64 | 63 is 127, so 64x63 is refused.
  // On refusal *out is left untouched.
  if (width <= 0 || height <= 0 || ((width | height) & 1) != 0) return false;
  out->width = width;
  out->height = height;
  // Zero and negative rates become 1, so fps can serve as the divisor in every frame time, such as
  // 1/fps.
  out->fps = fps >= 2 ? fps : 1;
  // The default depends on the width alone.
  out->bitRate = bitRate > 0 ? bitRate : (width >= 2000 ? 10000000 : 5000000);
  return true;
}

Ref<CompressionSession> CreateH264Session(int32_t width, int32_t height, int32_t fps,
                                          int32_t bitRate, SingleEncodeCtx* ctx,
                                          std::string* error) {
  Ref<CompressionSession> session;
  // The session keeps the raw ctx pointer for its callback, so ctx must outlive the session;
  // callers invalidate the session before ctx goes out of scope.
  OSStatus status = CompressionSession::Create(width, height, kVideoCodecType_H264,
                                               OnCompressedFrame, ctx, &session);
  if (status != kNoErr || !session) {
    SetError(error, WithStatus("VTCompressionSessionCreate failed (", status, ")."));
    return nullptr;
  }
  // Each result is ignored: a property the encoder does not take leaves its
  // default.
  session->setProperty(kCompressionPropertyKey_RealTime, false);
  session->setProperty(kCompressionPropertyKey_ProfileLevel,
                       std::string(kProfileLevel_H264_High_AutoLevel));
  // Without reordering, samples leave the encoder in display order, which is what lets
  // EncodeOnePixelBuffer stamp one time as both presentation and decode time.
  session->setProperty(kCompressionPropertyKey_AllowFrameReordering, false);
  session->setProperty(kCompressionPropertyKey_MaxKeyFrameInterval, int32_t{1});
  session->setProperty(kCompressionPropertyKey_ExpectedFrameRate, fps);
  session->setProperty(kCompressionPropertyKey_AverageBitRate, bitRate);
  status = session->prepareToEncodeFrames();
  if (status != kNoErr) {
    session->invalidate();
    SetError(error, WithStatus("VTCompressionSessionPrepareToEncodeFrames failed (", status, ")."));
    return nullptr;
  }
  return session;
}

void OnCompressedFrame(void* outputCallbackRefCon, void*, OSStatus status, uint32_t,
                       const Ref<SampleBuffer>& sample) {
  // Nothing is returned to the encoder from here. A failed, dropped or unready frame leaves
  // ctx->sample null, and EncodeOnePixelBuffer reports that as an error even when the status is 0.
  auto* ctx = static_cast<SingleEncodeCtx*>(outputCallbackRefCon);
  ctx->status = status;
  if (status != kNoErr || !sample) return;  // failed or dropped
  if (!sample->dataIsReady()) return;
  ctx->sample = sample;
}

Ref<PixelBuffer> DecodeJpegToPixelBuffer(const char* path, int32_t width, int32_t height,
                                         const Ref<ColorSpace>& space, std::string* error,
                                         const Ref<PixelBufferPool>& pool) {
  if (!path || path[0] == 0) {
    SetError(error, "JPEG path is empty.");
    return nullptr;
  }
  std::optional<std::string> text = StringWithUTF8String(path);
  if (!text) {
    SetError(error, "JPEG path is not valid UTF-8.");
    return nullptr;
  }
  Ref<ImageSource> source = ImageSource::CreateWithPath(*text);
  if (!source) {
    SetError(error, "Could not open JPEG: " + *text);
    return nullptr;
  }
  // Only the first image counts; its stored orientation is kept.
  Ref<Image> image = source->createImageAtIndex(0);
  source.reset();
  if (!image) {
    SetError(error, "Could not decode JPEG: " + *text);
    return nullptr;
  }
  Ref<PixelBuffer> buffer;
  // A pool must have been created with this same width and height, since the drawing context below
  // is laid over its buffer using these numbers.
  OSStatus status = pool ? pool->createPixelBuffer(&buffer)
                         : PixelBuffer::Create(size_t(width), size_t(height),
                                               kPixelFormatType_32BGRA, FrameAttributes(), &buffer);
  if (status != kNoErr || !buffer) {
    SetError(error, WithStatus("Could not allocate pixel buffer (", status, ")."));
    return nullptr;
  }
  buffer->lockBaseAddress();
  // The context draws straight into the buffer's memory, so the base address must stay locked
  // while it exists. The row stride is asked of the buffer because rows may be padded beyond width
  // * 4 bytes.
  Ref<BitmapContext> context =
      BitmapContext::Create(buffer->baseAddress(), size_t(width), size_t(height), 8,
                            buffer->bytesPerRow(), space, 0x2002);
  if (!context) {
    buffer->unlockBaseAddress();
    SetError(error, "Could not create CGContext for pixel buffer.");
    return nullptr;
  }
  context->setInterpolationQuality(InterpolationQuality::High);
  // The image is drawn over what the buffer holds: where it is not opaque,
  // the frame must start clear, not from whatever the memory held before.
  const AlphaInfo alpha = image->alphaInfo();
  if (alpha != AlphaInfo::None && alpha != AlphaInfo::NoneSkipFirst &&
      alpha != AlphaInfo::NoneSkipLast)
    std::memset(buffer->baseAddress(), 0, buffer->bytesPerRow() * size_t(height));
  // Stretched to fill the frame: no bars, no cropping.
  const bool drawn = context->drawImage(MakeRect(0, 0, width, height), image);
  // Released before the unlock, as it still points into the locked memory.
  context.reset();
  buffer->unlockBaseAddress();
  if (!drawn) {
    SetError(error, "Could not draw JPEG: " + *text);
    return nullptr;
  }
  return buffer;
}

Ref<SampleBuffer> EncodeOnePixelBuffer(const Ref<CompressionSession>& session, SingleEncodeCtx* ctx,
                                       const Ref<PixelBuffer>& pixelBuffer, Time pts, Time duration,
                                       std::string* error) {
  // Cleared first, so that a frame which yields nothing cannot be mistaken for the one encoded
  // before it.
  ctx->sample = nullptr;
  ctx->status = 0;
  EncodeFrameOptions options;
  options.forceKeyFrame = true;
  OSStatus status = session->encodeFrame(pixelBuffer, pts, duration, options);
  if (status != kNoErr) {
    SetError(error, WithStatus("VTCompressionSessionEncodeFrame failed (", status, ")."));
    return nullptr;
  }
  // Blocks until the frames up to pts have been output, which makes the callback-driven encoder
  // behave like a plain call.
  status = session->completeFrames(pts);
  if (status != kNoErr) {
    SetError(error, WithStatus("VTCompressionSessionCompleteFrames failed (", status, ")."));
    return nullptr;
  }
  // completeFrames has returned, so the callback for this frame is over.
  if (ctx->status != 0 || !ctx->sample) {
    SetError(error, WithStatus("VideoToolbox encoder produced no sample (", ctx->status, ")."));
    return nullptr;
  }
  // The sample is taken out of the context so that the context does not hold this frame's data
  // until the next one.
  Ref<SampleBuffer> taken = std::move(ctx->sample);
  ctx->sample = nullptr;
  SampleTimingInfo timing{duration, pts, pts};
  Ref<SampleBuffer> stamped;
  status = SampleBuffer::CreateCopyWithNewTiming(taken, {&timing, 1}, &stamped);
  taken.reset();
  if (status != kNoErr || !stamped) {
    SetError(error, "Failed to stamp 1 fps timing on encoded sample.");
    return nullptr;
  }
  return stamped;
}

bool WaitForReady(const Ref<AssetWriterInput>& input, const Ref<AssetWriter>& writer,
                  int timeoutMs) {
  // Counts requested sleep, not measured time, so the real wait can be longer than timeoutMs. With
  // 10 it sleeps five times and checks readiness six times; with 0 it checks once.
  int waited = 0;
  for (;;) {
    if (input->isReadyForMoreMediaData()) return true;
    if (writer->status() == AssetWriterStatus::Failed) return false;
    if (writer->status() == AssetWriterStatus::Cancelled) return false;
    if (waited >= timeoutMs) return false;
    SleepForTimeInterval(0.002);
    waited += 2;
  }
}

void CopyErr(char* buffer, int32_t size, const char* message) {
  if (!buffer || size <= 0) return;
  const char* text = message ? message : "unknown error";
  // Cuts the text to fit and always ends it with a zero byte: with size 8, "unknown error" has 13
  // bytes, the limit is 7, and the buffer receives "unknown".
  size_t n = std::strlen(text);
  size_t limit = size_t(size) - 1;
  if (n > limit) n = limit;
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
}

std::string ErrorText(const Ref<Error>& error) {
  if (!error || error->localizedDescription.empty()) return "unknown error";
  return error->localizedDescription;
}

bool NameSameFile(const std::string& a, const std::string& b) {
  // Equal names count as one file even when nothing exists there yet.
  if (a == b) return true;
  struct stat sa, sb;
  // stat follows symbolic links, and device plus inode also match hard links, so two different
  // names for one existing file are caught.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // Reached when at least one stat failed, for instance for an output not yet written. The
  // existing part of each path is resolved and the rest normalised, so differing spellings of one
  // future file still match; an error in either counts as different.
  std::error_code ea, eb;
  auto ca = std::filesystem::weakly_canonical(a, ea);
  auto cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

void RemoveFileAt(const std::string& path) {
  // The result is ignored, so a file that is already absent is no failure.
  if (!path.empty()) ::unlink(path.c_str());
}

Ref<AssetWriterInput> MakePassthroughInput(const Ref<FormatDescription>& hint, int32_t fps) {
  Ref<AssetWriterInput> input = AssetWriterInput::Create(kMediaTypeVideo, hint);
  input->setExpectsMediaDataInRealTime(false);
  // One tick per frame: at 30 fps, frame 4 starts at 4/30 s, exactly tick 4, so no frame time
  // needs rounding.
  input->setMediaTimeScale(fps);
  return input;
}

FinishOutcome FinishMovieFile(const Ref<AssetWriter>& writer, const Ref<AssetWriterInput>& input,
                              int32_t n, int32_t fps) {
  // n is the number of frames, so the session ends where the last frame does: five frames at 30
  // fps end at 5/30 s, the last having started at 4/30 s.
  writer->endSessionAtSourceTime(Time::Make(n, fps));
  input->markAsFinished();
  Ref<dispatch::Semaphore> done = dispatch::Semaphore::Create(0);
  // The platform's own handler signals it: the finishing thread goes on for
  // a moment after the signal, and none of this library's code may be on it
  // then, as the library may be unloaded once the call returns. The handler
  // keeps its own reference, so a late signal is harmless.
  writer->finishWriting(done);
  // A nonzero result means 60 seconds passed without the signal. Finishing may still be under way
  // then, so the callers cancel the writer before removing the output.
  if (done->wait(dispatch::MakeTime(dispatch::kTimeNow, 60 * dispatch::kNanosecondsPerSecond)) != 0)
    return FinishOutcome::TimedOut;
  // The signal says only that finishing has ended; the writer's status tells whether it succeeded.
  return writer->status() == AssetWriterStatus::Completed ? FinishOutcome::Completed
                                                          : FinishOutcome::Failed;
}

}  // namespace timelapse
