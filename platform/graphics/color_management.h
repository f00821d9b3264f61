// Inside the graphics area: colour conversion between colour spaces with
// Little CMS, and the profiles behind the named spaces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/graphics.h"

namespace platform::detail {

// Whether pixels must be converted to go from one space to the other. Device
// spaces (no name, no profile) take pixels as they are, and so do two spaces
// that share their profile (sRGB and extended sRGB at 8 bits, say).
bool NeedsConversion(const ColorSpace& from, const ColorSpace& to);

// Converts rows of B, G, R, A pixels (or, with rgbx, R, G, B, A; alpha
// premultiplied unless opaque, in which case the fourth byte is left as it
// is) from one space to the other, in place. A conversion between spaces
// that cannot be converted changes nothing.
class ColorConversion {
 public:
  ColorConversion(const ColorSpace& from, const ColorSpace& to, bool opaque, bool rgbx = false);
  ~ColorConversion();
  ColorConversion(const ColorConversion&) = delete;
  ColorConversion& operator=(const ColorConversion&) = delete;
  bool valid() const { return transform_ != nullptr; }
  // rows rows of width pixels, stride bytes apart.
  void convert(uint8_t* bgra, size_t width, size_t rows, size_t stride) const;

 private:
  void* transform_ = nullptr;
};

// Converts rows of CMYK ink values through a CMYK ICC profile to opaque
// sRGB pixels: B, G, R, X or, with rgbx, R, G, B, X in memory (the fourth
// byte 255). Inverted stores 255 for no ink, as Adobe's CMYK JPEGs do.
class CmykConversion {
 public:
  CmykConversion(const Data& profile, bool inverted, bool rgbx);
  ~CmykConversion();
  CmykConversion(const CmykConversion&) = delete;
  CmykConversion& operator=(const CmykConversion&) = delete;
  // False when the profile is not a CMYK one Little CMS can convert from.
  bool valid() const { return transform_ != nullptr; }
  void convert(const uint8_t* cmyk, uint8_t* out, size_t pixels) const;

 private:
  void* transform_ = nullptr;
};

// True when the bytes are a CMYK ICC profile.
bool IsCmykProfile(const uint8_t* profile, size_t length);

// A serialized ICC profile for an RGB space with these primaries and white
// point (CIE xy) and a pure gamma curve; null when it cannot be made. For
// the PNG chunks that describe a space without a profile.
Ref<Data> MakeRGBProfile(double whiteX, double whiteY, const double primaries[6], double gamma);

// True when the bytes are an RGB or grey ICC profile.
bool IsUsableProfile(const Data& profile, ColorSpaceModel* model);

}  // namespace platform::detail
