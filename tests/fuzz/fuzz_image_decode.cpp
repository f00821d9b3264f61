// Image files from outside, every format the stand-in reads: the count of
// images, each of the first few decoded, and the first drawn stretched into
// a small context, and (when small) at its own size into a locked pixel
// buffer, as the timelapse draws its frames.
#include <cstdint>

#include "platform/imaging.h"
#include "platform/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform;
  Ref<ImageSource> source = ImageSource::CreateWithBytes(data, size);
  if (!source) return 0;
  const size_t count = source->count();
  for (size_t i = 0; i < count && i < 3; ++i) {
    Ref<Image> image = source->createImageAtIndex(i);
    if (!image || i > 0) continue;
    // Every decoded image is within the budget.
    if (!ImageSizeWithinBudget(image->width(), image->height())) __builtin_trap();
    Ref<BitmapContext> context =
        BitmapContext::Create(nullptr, 24, 16, 8, 0, ColorSpace::CreateDeviceRGB(), 0x2002);
    context->setInterpolationQuality(InterpolationQuality::High);
    context->drawImage(MakeRect(0, 0, 24, 16), image);
    const size_t w = image->width(), h = image->height();
    if (w > 256 || h > 256) continue;
    PixelBufferAttributes attributes;
    attributes.imageCompatibility = true;
    attributes.bitmapContextCompatibility = true;
    Ref<PixelBuffer> buffer;
    if (PixelBuffer::Create(w, h, kPixelFormatType_32BGRA, attributes, &buffer) != kNoErr) continue;
    buffer->lockBaseAddress();
    Ref<BitmapContext> frame = BitmapContext::Create(buffer->baseAddress(), w, h, 8,
                                                     buffer->bytesPerRow(),
                                                     ColorSpace::CreateDeviceRGB(), 0x2002);
    if (frame) frame->drawImage(MakeRect(0, 0, double(w), double(h)), image);
    frame.reset();
    buffer->unlockBaseAddress();
  }
  return 0;
}
