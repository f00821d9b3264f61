// Inside the graphics area: the decoders that live beside imaging_decode.cpp
// and what they share with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/graphics.h"
#include "platform/imaging.h"

namespace platform::detail {

class ColorConversion;

// The pixels of an image left undecoded (ImageDecodeOptions::decodeWhenDrawn),
// made by its decoder from the file's bytes as often as they are asked for.
class DeferredPixels {
 public:
  virtual ~DeferredPixels() = default;
  // Decodes the whole image into out, rows stride apart, as opaque pixels
  // (the fourth byte 255): B, G, R, X or, with rgbx, R, G, B, X in memory,
  // in the image's colour space or, with a conversion (made for that
  // layout), converted by it a few rows at a time as they come. False when
  // the decode failed or was stopped; out is then partly written.
  virtual bool decodeInto(uint8_t* out, size_t stride, bool rgbx,
                          const ColorConversion* conversion) const = 0;
};

// The uniform type of a WebP or HEIF / AVIF file by its first bytes; empty
// when it is neither.
std::string SniffWebPOrHeif(const uint8_t* bytes, size_t length);

inline constexpr uint32_t kOpaqueBGRA = 0x2006;         // skip-first, 32-bit little endian
inline constexpr uint32_t kPremultipliedBGRA = 0x2002;  // premultiplied-first, 32-bit little endian

// An image buffer of width x height BGRA pixels, rows 4*width apart, or null
// beyond the pixel budget: zero-filled, or (for a decoder that writes every
// byte) left as it comes.
inline Ref<Data> PixelData(size_t width, size_t height, bool zeroFilled = true) {
  if (!ImageSizeWithinBudget(width, height)) return nullptr;
  const size_t length = width * height * 4;
  return zeroFilled ? Data::Create(length) : Data::CreateUninitialized(length);
}

// An image of width x height BGRA pixels laid out as info says, in space
// (device RGB when null).
inline Ref<Image> BGRAImage(size_t width, size_t height, Ref<Data> data, uint32_t info,
                            Ref<ColorSpace> space = nullptr) {
  return Image::Create(width, height, 8, 32, width * 4,
                       space ? std::move(space) : ColorSpace::CreateDeviceRGB(), info,
                       std::move(data));
}

// Straight B, G, R, A to premultiplied, in place; whether every pixel was opaque.
inline bool Premultiply(uint8_t* p, size_t pixels) {
  bool opaque = true;
  for (size_t i = 0; i < pixels; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 255) continue;
    opaque = false;
    p[0] = uint8_t((p[0] * a + 127) / 255);
    p[1] = uint8_t((p[1] * a + 127) / 255);
    p[2] = uint8_t((p[2] * a + 127) / 255);
  }
  return opaque;
}

// Decoders: B, G, R, A images (opaque as skip-first 0x2006, with alpha
// premultiplied 0x2002) in the colour space of the file's embedded profile,
// or device RGB; null when the bytes do not decode or declare a size beyond
// the pixel budget.
Ref<Image> DecodeWebP(const uint8_t* bytes, size_t length);
Ref<Image> DecodeHeif(const uint8_t* bytes, size_t length);

// The colour space of an embedded ICC profile; device RGB when there is no
// profile or it is not an RGB one (the pixels are kept as they are).
Ref<ColorSpace> SpaceOfProfile(const uint8_t* profile, size_t length);

}  // namespace platform::detail
