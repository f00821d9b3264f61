// Appending one image to an existing timelapse movie: the new frame is
// encoded alone, the existing samples are copied through unchanged and
// re-timed onto the fps timeline, and the new sample follows them. -2 tells
// the caller to build the movie anew; the existing file is only ever read.
#include "append_remux.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "encode_pipeline.h"

namespace timelapse {

using namespace platform;

namespace {

// Same subtype, same dimensions and byte-identical avcC records.
bool SameCodecParameters(const Ref<FormatDescription>& fresh,
                         const Ref<FormatDescription>& existing) {
  if (!fresh || !existing) return false;
  if (fresh->mediaSubType() != existing->mediaSubType()) return false;
  if (!(fresh->dimensions() == existing->dimensions())) return false;
  const ExtensionAtoms* a = fresh->sampleDescriptionExtensionAtoms();
  const ExtensionAtoms* b = existing->sampleDescriptionExtensionAtoms();
  if (!a || !b) return false;
  auto ia = a->find("avcC");
  auto ib = b->find("avcC");
  return ia != a->end() && ib != b->end() && ia->second == ib->second;
}

// What the copy and finish steps end with when they fail.
struct RemuxFailure {
  int32_t result;
  std::string message;
};

}  // namespace

int32_t AppendJpegImpl(const std::optional<std::string>& existingPath, const char* jpegPath,
                       const std::optional<std::string>& outputPath, int32_t width, int32_t height,
                       int32_t fps, int32_t bitRate, int32_t expectedFrames, char* errorBuffer,
                       int32_t errorBufferSize) {
  auto fail = [&](int32_t result, const std::string& message) {
    CopyErr(errorBuffer, errorBufferSize, message.c_str());
    return result;
  };
  // The output is deleted before the existing movie is read, so the two must
  // never name one file; an empty output names nothing that may be deleted.
  // Nor may the output be the snapshot, which is read after the deletion.
  if (!existingPath || !outputPath || outputPath->empty() ||
      NameSameFile(*existingPath, *outputPath) || NameSameFile(jpegPath, *outputPath))
    return fail(0, "Invalid arguments to AppendJpeg.");
  EncoderSettings settings;
  if (!DeriveEncoderSettings(width, height, fps, bitRate, &settings))
    return fail(0, kBadSizeMessage);

  // The cheap tests on the existing movie come before any encoding.
  std::error_code ec;
  if (!std::filesystem::exists(*existingPath, ec)) return fail(-2, "Existing MP4 does not exist.");
  AssetOptions options;
  options.preferPreciseDurationAndTiming = true;
  Ref<Asset> asset = Asset::URLAssetWithPath(*existingPath, options);
  std::vector<Ref<AssetTrack>> videoTracks = asset->tracksWithMediaType(kMediaTypeVideo);
  if (videoTracks.size() != 1) return fail(-2, "Existing MP4 has no single video track.");
  Ref<AssetTrack> track = videoTracks.front();
  Size natural = track->naturalSize();
  if (std::lround(natural.width) != settings.width ||
      std::lround(natural.height) != settings.height)
    return fail(-2, "Existing MP4 dimensions differ from new frame.");
  if (track->formatDescriptions().empty())
    return fail(-2, "Existing MP4 track has no format description.");
  Ref<FormatDescription> existingFormat = track->formatDescriptions().front();

  // The new frame, with a session that ends before the remux starts.
  Ref<SampleBuffer> newSample;
  {
    SingleEncodeCtx ctx{};
    std::string error;
    Ref<CompressionSession> session = CreateH264Session(
        settings.width, settings.height, settings.fps, settings.bitRate, &ctx, &error);
    if (!session) return fail(0, error.empty() ? "unknown error" : error);
    Ref<ColorSpace> colorSpace = ColorSpace::CreateDeviceRGB();
    Ref<PixelBuffer> pixels =
        DecodeJpegToPixelBuffer(jpegPath, settings.width, settings.height, colorSpace, &error);
    colorSpace.reset();
    if (!pixels) {
      session->invalidate();
      return fail(0, error.empty() ? "JPEG decode failed." : error);
    }
    newSample =
        EncodeOnePixelBuffer(session, &ctx, pixels, kTimeZero, Time::Make(1, settings.fps), &error);
    pixels.reset();
    session->invalidate();
    session.reset();
    ctx.sample = nullptr;
    if (!newSample) return fail(0, error.empty() ? "H.264 encode failed." : error);
  }
  if (!SameCodecParameters(newSample->formatDescription(), existingFormat))
    return fail(-2, "Existing MP4 codec parameters differ from new frame; rebuilding.");

  // The remux.
  Ref<Error> readerError;
  Ref<AssetReader> reader = AssetReader::Create(asset, &readerError);
  if (!reader) return fail(-2, "AVAssetReader init failed: " + ErrorText(readerError));
  Ref<AssetReaderTrackOutput> output = AssetReaderTrackOutput::Create(track);
  output->setAlwaysCopiesSampleData(false);
  reader->addOutput(output);

  // From here on a failed call leaves no file at the output path.
  RemoveFileAt(*outputPath);
  AssetWriter::RemoveStalePartialFiles(*outputPath);
  Ref<Error> writerError;
  Ref<AssetWriter> writer = AssetWriter::Create(*outputPath, kFileTypeMPEG4, &writerError);
  if (!writer) return fail(0, "AVAssetWriter(remux) init failed: " + ErrorText(writerError));
  writer->setShouldOptimizeForNetworkUse(true);
  Ref<AssetWriterInput> input = MakePassthroughInput(existingFormat, settings.fps);
  // The index goes in front of the frames, in room kept for the existing
  // ones and the new one. A movie holding more than its index lists (more
  // fragments) fails the copy below and is built anew.
  input->setExpectedSampleCount(std::max<int64_t>(track->sampleCount(), expectedFrames) + 1);
  if (!writer->canAddInput(input))
    return fail(-2, "AVAssetWriter(remux) refused passthrough video input.");
  writer->addInput(input);
  if (!reader->startReading() || !writer->startWriting()) {
    RemoveFileAt(*outputPath);
    return fail(-2, "Could not start passthrough remux reader/writer.");
  }
  writer->startSessionAtSourceTime(kTimeZero);

  auto stamp = [&](const Ref<SampleBuffer>& sample, int32_t index) {
    SampleTimingInfo timing{Time::Make(1, settings.fps), Time::Make(index, settings.fps),
                            Time::Make(index, settings.fps)};
    Ref<SampleBuffer> copy;
    OSStatus status = SampleBuffer::CreateCopyWithNewTiming(sample, {&timing, 1}, &copy);
    return status == kNoErr ? copy : nullptr;
  };

  std::optional<RemuxFailure> failure;
  int32_t copied = 0;
  for (;;) {
    Ref<SampleBuffer> sample = output->copyNextSampleBuffer();
    if (!sample) break;
    if (!sample->dataBuffer() || sample->numSamples() == 0) continue;
    // Every frame of a timelapse is a key frame; a movie that says otherwise
    // (a damaged sync-sample table) cannot be extended into one.
    if (!sample->isKeyFrame()) {
      failure = RemuxFailure{-2, "Existing MP4 frame " + std::to_string(copied) +
                                     " is not a key frame; rebuilding."};
      break;
    }
    if (!WaitForReady(input, writer, kReadyTimeoutMs)) {
      failure = RemuxFailure{0, "Remux writer timed out copying existing samples."};
      break;
    }
    Ref<SampleBuffer> retimed = stamp(sample, copied);
    sample.reset();
    if (!retimed || !input->appendSampleBuffer(retimed)) {
      failure = RemuxFailure{-2, "Remux failed on existing frame " + std::to_string(copied) + ": " +
                                     ErrorText(writer->error())};
      break;
    }
    ++copied;
  }
  if (!failure && reader->status() != AssetReaderStatus::Completed)
    failure =
        RemuxFailure{-2, "Existing MP4 reader did not complete: " + ErrorText(reader->error())};
  // Counted only after every sample has been copied.
  if (!failure && expectedFrames > 0 && copied != expectedFrames)
    failure = RemuxFailure{-2, "Existing MP4 had " + std::to_string(copied) + " frames, expected " +
                                   std::to_string(expectedFrames) + "; rebuilding."};
  if (!failure && !WaitForReady(input, writer, kReadyTimeoutMs))
    failure = RemuxFailure{0, "Remux writer timed out appending new frame."};
  if (!failure) {
    Ref<SampleBuffer> retimed = stamp(newSample, copied);
    if (!retimed || !input->appendSampleBuffer(retimed))
      failure = RemuxFailure{-2, "Remux failed on new frame: " + ErrorText(writer->error())};
  }
  if (!failure) {
    switch (FinishMovieFile(writer, input, copied + 1, settings.fps)) {
      case FinishOutcome::Completed:
        return 1;
      case FinishOutcome::TimedOut:
        failure = RemuxFailure{-2, "Timed out finishing remuxed MP4."};
        break;
      case FinishOutcome::Failed:
        failure = RemuxFailure{-2, "Remux finishWriting failed: " + ErrorText(writer->error())};
        break;
    }
  }
  writer->cancelWriting();
  newSample.reset();
  RemoveFileAt(*outputPath);
  return fail(failure->result, failure->message);
}

}  // namespace timelapse
