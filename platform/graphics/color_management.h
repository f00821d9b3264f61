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

// Converts rows of B, G, R, A pixels (alpha premultiplied unless opaque, in
// which case the fourth byte is left as it is) from one space to the other,
// in place. A conversion between spaces that cannot be converted changes
// nothing. Returns false only when the conversion could not be made.
class ColorConversion {
 public:
  ColorConversion(const ColorSpace& from, const ColorSpace& to, bool opaque);
  ~ColorConversion();
  ColorConversion(const ColorConversion&) = delete;
  ColorConversion& operator=(const ColorConversion&) = delete;
  bool valid() const { return transform_ != nullptr; }
  // rows rows of width pixels, stride bytes apart.
  void convert(uint8_t* bgra, size_t width, size_t rows, size_t stride) const;

 private:
  void* transform_ = nullptr;
};

// A serialized ICC profile for an RGB space with these primaries and white
// point (CIE xy) and a pure gamma curve; null when it cannot be made. For
// the PNG chunks that describe a space without a profile.
Ref<Data> MakeRGBProfile(double whiteX, double whiteY, const double primaries[6], double gamma);

// True when the bytes are an RGB or grey ICC profile.
bool IsUsableProfile(const Data& profile, ColorSpaceModel* model);

}  // namespace platform::detail
