// The movie reader behind the timelapse append: a file of any bytes opened
// as an asset, its video tracks, sizes and format descriptions read, and
// every sample copied out through a track output as the remux does.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform;
  const std::string path = fuzz::TempFolder() + "/existing.mp4";
  fuzz::WriteFile(path, data, size);
  AssetOptions options;
  options.preferPreciseDurationAndTiming = true;
  Ref<Asset> asset = Asset::URLAssetWithPath(path, options);
  for (const Ref<AssetTrack>& track : asset->tracksWithMediaType(kMediaTypeVideo)) {
    (void)track->naturalSize();
    for (const Ref<FormatDescription>& format : track->formatDescriptions()) {
      (void)format->mediaSubType();
      (void)format->dimensions();
      if (const ExtensionAtoms* atoms = format->sampleDescriptionExtensionAtoms())
        (void)atoms->count("avcC");
    }
    Ref<AssetReader> reader = AssetReader::Create(asset, nullptr);
    if (!reader) continue;
    Ref<AssetReaderTrackOutput> output = AssetReaderTrackOutput::Create(track);
    output->setAlwaysCopiesSampleData(false);
    reader->addOutput(output);
    if (!reader->startReading()) continue;
    size_t bytes = 0;
    for (int n = 0; n < 100000; ++n) {
      Ref<SampleBuffer> sample = output->copyNextSampleBuffer();
      if (!sample) break;
      if (const Ref<BlockBuffer>& block = sample->dataBuffer()) {
        // Touch the first and last byte: the data must be there.
        if (block->length()) bytes += block->data()[0] + block->data()[block->length() - 1];
      }
      SampleTimingInfo timing{Time::Make(1, 30), Time::Make(n, 30), Time::Make(n, 30)};
      Ref<SampleBuffer> retimed;
      SampleBuffer::CreateCopyWithNewTiming(sample, {&timing, 1}, &retimed);
    }
    (void)bytes;
    (void)reader->status();
  }
  return 0;
}
