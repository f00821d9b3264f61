// The whole-movie encode: every image of the list becomes one H.264 key frame,
// frame i shown from i/fps to (i + 1)/fps seconds. All or nothing: once the
// encoder exists, a failure leaves no file at the output path.
#include "batch_encode.h"

#include "encode_pipeline.h"

namespace timelapse {

using namespace platform;

int32_t EncodeJpegsImpl(const std::optional<std::string>& outputPath, const char* const* jpegPaths,
                        int32_t count, int32_t width, int32_t height, int32_t fps, int32_t bitRate,
                        char* errorBuffer, int32_t errorBufferSize) {
  if (!outputPath || count <= 0 || !jpegPaths || outputPath->empty()) {
    CopyErr(errorBuffer, errorBufferSize, "Invalid arguments to EncodeJpegs.");
    return 0;
  }
  // The output is deleted before the images are read, so it must not be one
  // of them.
  for (int32_t i = 0; i < count; ++i) {
    if (jpegPaths[i] && NameSameFile(*outputPath, jpegPaths[i])) {
      CopyErr(errorBuffer, errorBufferSize, "Invalid arguments to EncodeJpegs.");
      return 0;
    }
  }
  EncoderSettings settings;
  if (!DeriveEncoderSettings(width, height, fps, bitRate, &settings)) {
    CopyErr(errorBuffer, errorBufferSize, kBadSizeMessage);
    return 0;
  }

  SingleEncodeCtx ctx{};
  std::string sessionError;
  Ref<CompressionSession> session = CreateH264Session(settings.width, settings.height, settings.fps,
                                                      settings.bitRate, &ctx, &sessionError);
  if (!session) {
    CopyErr(errorBuffer, errorBufferSize,
            sessionError.empty() ? "unknown error" : sessionError.c_str());
    return 0;
  }
  // Up to here nothing on disk has changed.
  RemoveFileAt(*outputPath);
  AssetWriter::RemoveStalePartialFiles(*outputPath);

  Ref<ColorSpace> colorSpace = ColorSpace::CreateDeviceRGB();
  // One frame's memory, handed from frame to frame rather than given back
  // and asked for again: a fresh block of that size each frame leaves the
  // process's heap more scattered the longer the movie.
  Ref<PixelBufferPool> pool = CreateFramePool(settings.width, settings.height);
  const Time duration = Time::Make(1, settings.fps);
  Ref<AssetWriter> writer;
  Ref<AssetWriterInput> input;
  bool lastFrameSucceeded = false;
  std::string failure;  // why the last frame tried failed

  for (int32_t i = 0; i < count; ++i) {
    // Each frame's objects end with this iteration.
    lastFrameSucceeded = false;
    std::string frameError;
    Ref<PixelBuffer> pixels = DecodeJpegToPixelBuffer(jpegPaths[i], settings.width, settings.height,
                                                      colorSpace, &frameError, pool);
    if (!pixels) {
      failure = frameError.empty() ? "JPEG decode failed." : frameError;
      break;
    }
    Ref<SampleBuffer> sample = EncodeOnePixelBuffer(
        session, &ctx, pixels, Time::Make(i, settings.fps), duration, &frameError);
    pixels.reset();
    if (!sample) {
      failure = frameError.empty() ? "H.264 encode failed." : frameError;
      break;
    }
    if (!writer) {
      // The passthrough input needs the first sample's description as its hint.
      Ref<Error> createError;
      writer = AssetWriter::Create(*outputPath, kFileTypeMPEG4, &createError);
      if (!writer) {
        failure = "AVAssetWriter init failed: " + ErrorText(createError);
        break;
      }
      writer->setShouldOptimizeForNetworkUse(true);
      input = MakePassthroughInput(sample->formatDescription(), settings.fps);
      // The index goes in front of the frames, in room kept for all of them.
      input->setExpectedSampleCount(count);
      if (!writer->canAddInput(input)) {
        failure = "AVAssetWriter refused passthrough H.264 input.";
        break;
      }
      writer->addInput(input);
      if (!writer->startWriting()) {
        failure = "AVAssetWriter startWriting failed: " + ErrorText(writer->error());
        break;
      }
      writer->startSessionAtSourceTime(kTimeZero);
    }
    if (!WaitForReady(input, writer, kReadyTimeoutMs) || !input->appendSampleBuffer(sample)) {
      failure = "appendSampleBuffer failed at frame " + std::to_string(i) + ": " +
                ErrorText(writer->error());
      break;
    }
    lastFrameSucceeded = true;
  }

  colorSpace.reset();
  pool.reset();
  session->invalidate();
  session.reset();
  ctx.sample = nullptr;

  if (lastFrameSucceeded) {
    switch (FinishMovieFile(writer, input, count, settings.fps)) {
      case FinishOutcome::Completed:
        return 1;
      case FinishOutcome::TimedOut:
        // The finishing thread may still be at work: cancelling keeps it
        // from moving the movie into place after this call has failed.
        writer->cancelWriting();
        RemoveFileAt(*outputPath);
        CopyErr(errorBuffer, errorBufferSize, "Timed out finishing MP4 file.");
        return 0;
      case FinishOutcome::Failed: {
        RemoveFileAt(*outputPath);
        std::string message = "finishWriting failed: " + ErrorText(writer->error());
        CopyErr(errorBuffer, errorBufferSize, message.c_str());
        return 0;
      }
    }
  }
  // A frame failed: no frame after it was tried, and none before it is kept.
  CopyErr(errorBuffer, errorBufferSize, failure.c_str());
  if (writer) writer->cancelWriting();
  RemoveFileAt(*outputPath);
  return 0;
}

}  // namespace timelapse
