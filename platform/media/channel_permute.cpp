// Channel permutation of 8-bit four-channel images, as the platform's image
// library does it: output channel i of each pixel takes input channel
// permuteMap[i]. Works row by row on dest's size, honouring each image's own
// row bytes; only 4 x width bytes of a row are written, so padding past them
// stays as it was. Each pixel is read whole before it is written, so src and
// dest may be the same image.
// Leaves out: the flags other than none, tiling and threads.
#include <emmintrin.h>

#include <cstring>

#include "platform/media.h"

namespace platform {

namespace {

// The RGBA <-> BGRA map as word operations, four pixels at a time.
void SwapRedBlue(const uint8_t* s, uint8_t* d, size_t width) {
  const __m128i keep = _mm_set1_epi32(int(0xFF00FF00u));
  const __m128i low = _mm_set1_epi32(0xFF);
  size_t x = 0;
  for (; x + 4 <= width; x += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
    __m128i r = _mm_or_si128(_mm_and_si128(v, keep),
                             _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                          _mm_slli_epi32(_mm_and_si128(v, low), 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), r);
  }
  for (; x < width; ++x) {
    uint32_t v;
    std::memcpy(&v, s + 4 * x, 4);
    v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    std::memcpy(d + 4 * x, &v, 4);
  }
}

void Generic(const uint8_t* s, uint8_t* d, size_t width, const uint8_t map[4]) {
  for (size_t x = 0; x < width; ++x) {
    uint8_t p[4] = {s[4 * x], s[4 * x + 1], s[4 * x + 2], s[4 * x + 3]};
    d[4 * x] = p[map[0]];
    d[4 * x + 1] = p[map[1]];
    d[4 * x + 2] = p[map[2]];
    d[4 * x + 3] = p[map[3]];
  }
}

}  // namespace

ImageError PermuteChannelsARGB8888(const ImageBuffer* src, const ImageBuffer* dest,
                                   const uint8_t permuteMap[4], uint32_t flags) {
  if (!src || !dest || !permuteMap || !src->data || !dest->data) return kImageNullPointerArgument;
  if (flags != 0) return kImageUnknownFlagsBit;
  for (int i = 0; i < 4; ++i)
    if (permuteMap[i] > 3) return kImageInvalidParameter;
  const size_t width = dest->width, height = dest->height;
  if (src->width < width || src->height < height) return kImageRoiLargerThanInputBuffer;
  if (width > SIZE_MAX / 4) return kImageInvalidParameter;
  if (src->rowBytes < 4 * width || dest->rowBytes < 4 * width) return kImageBufferSizeMismatch;
  const bool swap = permuteMap[0] == 2 && permuteMap[1] == 1 && permuteMap[2] == 0 &&
                    permuteMap[3] == 3;
  const bool identity = permuteMap[0] == 0 && permuteMap[1] == 1 && permuteMap[2] == 2 &&
                        permuteMap[3] == 3;
  const auto* s = static_cast<const uint8_t*>(src->data);
  auto* d = static_cast<uint8_t*>(dest->data);
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* sr = s + y * src->rowBytes;
    uint8_t* dr = d + y * dest->rowBytes;
    if (identity) {
      if (sr != dr) std::memmove(dr, sr, 4 * width);
    } else if (swap) {
      SwapRedBlue(sr, dr, width);
    } else {
      Generic(sr, dr, width, permuteMap);
    }
  }
  return kImageNoError;
}

}  // namespace platform
