// Picture files made in memory for the picture tests: PNGs and JPEGs of
// given pixels, optionally with an embedded ICC profile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image_bytes.h"  // WriteFile

using Bytes = std::vector<uint8_t>;

// Straight RGBA of pixel (x, y), row 0 at the top, as 0xRRGGBBAA.
using PixelFn = std::function<uint32_t(int x, int y)>;

// An RGBA PNG (RGB when every pixel is opaque); with a profile, an iCCP
// chunk stands where the writer's sRGB chunk would.
Bytes PngOf(int width, int height, const PixelFn& pixel, const Bytes& iccProfile = {});
// An uncompressed RGB TIFF, the profile in its ICC tag when one is given.
Bytes TiffOf(int width, int height, const PixelFn& pixel, const Bytes& iccProfile = {});
// A JPEG at quality 100 without chroma subsampling, alpha ignored, with
// the profile embedded (APP2) when one is given.
Bytes JpegOf(int width, int height, const PixelFn& pixel, const Bytes& iccProfile = {});
// Serialized ICC profiles made with Little CMS: Display P3 and Adobe RGB
// (1998), both with their standard white point, primaries and curves.
Bytes DisplayP3Profile();
Bytes AdobeRGBProfile();
// A CMYK input profile (to Lab, one table) of presses that gain dots: each
// ink covers its share of white to the power 1 / 1.4, and black darkens
// the three a little less than fully.
Bytes CmykProfile();

// Ink values of pixel (x, y): C, M, Y, K, 0 for no ink.
using InkFn = std::function<void(int x, int y, uint8_t ink[4])>;
// A CMYK JPEG at quality 100, the profile embedded when one is given. As
// Adobe writes them (an Adobe marker, the values stored inverted, 255 for no
// ink), or plain (no Adobe marker, the ink values as they are).
Bytes CmykJpegOf(int width, int height, const InkFn& ink, bool adobe, const Bytes& iccProfile);

// One colour everywhere.
inline PixelFn Solid(uint32_t rgba) {
  return [rgba](int, int) { return rgba; };
}

Bytes ReadFile(const std::string& path);
