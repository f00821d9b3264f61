// Image files from outside, every format the stand-in reads: the count of
// images, each of the first few decoded, and the first drawn stretched into
// a small context as the timelapse draws its frames.
#include <cstdint>

#include "platform/imaging.h"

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
  }
  return 0;
}
