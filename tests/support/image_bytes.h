// Small image files made in memory, for the decoder tests and the fuzzers'
// seed corpora, and ways to make their headers declare another size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// How EncodeJpeg compresses; the defaults are libjpeg's own at quality 90.
struct JpegSettings {
  int quality = 90;
  bool grey = false;                // one channel, else RGB
  bool progressive = false;         // libjpeg's simple progression
  bool fullChroma = false;          // no chroma subsampling
  std::vector<uint8_t> iccProfile;  // embedded (APP2) when not empty
  bool cmyk = false;                // four channels of ink, stored as CMYK
  bool adobeMarker = false;         // with an Adobe marker (its readers take the ink inverted)
};
// Fills the samples of row y: width * 3 bytes of RGB, width of grey, or
// width * 4 of CMYK as stored.
using JpegRowFn = std::function<void(int y, uint8_t* samples)>;
// Writes the bytes to a new or emptied file; false if they are not all there.
bool WriteFile(const std::string& path, const Bytes& bytes);

// A width x height JPEG of the rows.
std::vector<uint8_t> EncodeJpeg(int width, int height, const JpegSettings& settings,
                                const JpegRowFn& row);

// A width x height JPEG of a colour gradient (baseline or progressive, RGB or
// greyscale).
Bytes JpegBytes(int width, int height, bool progressive = false, bool grey = false);
// A PNG, RGBA with a transparent left half when alpha is set, else RGB.
Bytes PngBytes(int width, int height, bool alpha);
// A GIF: a screen of screenW x screenH, one frame of frameW x frameH at
// (left, top) whose pixel (x, y) has palette index (x + y) % 4 (0 transparent,
// then red, green, blue), optionally interlaced;
// then `extraFrames` more 1 x 1 frames.
Bytes GifBytes(int screenW, int screenH, int left, int top, int frameW, int frameH,
               bool interlaced = false, int extraFrames = 0);
// An uncompressed 8-bit RGB (or RGBA) TIFF in one strip.
Bytes TiffBytes(int width, int height, bool alpha = false);

// Fills the RGB samples (width * 3 bytes) of row y of a page.
using TiffRowFn = std::function<void(int page, int y, uint8_t* samples)>;
// An 8-bit RGB TIFF file of `pages` pages, each in one strip and, when there
// are several, marked as a page; the ICC profile embedded when not empty.
// False when the file cannot be written.
bool WriteTiff(const std::string& path, int width, int height, int pages, const TiffRowFn& row,
               const Bytes& iccProfile = {});

// A WebP, lossy or lossless, with alpha (a transparent left half).
Bytes WebPBytes(int width, int height, bool lossless);
// A HEIF file (HEVC) or, with avif, an AVIF one (AV1); empty when libheif
// has no encoder for it.
Bytes HeifBytes(int width, int height, bool avif);
// The same of width x height straight RGBA pixels at a lossy quality, the
// ICC profile attached when given and, with nclxPrimaries, a colour
// description of those primaries (H.273 codes) with sRGB's curve.
Bytes EncodeHeif(const std::vector<uint8_t>& rgba, int width, int height, bool avif, int quality,
                 const Bytes& iccProfile = {}, int nclxPrimaries = 0);

// The same bytes with the header's declared size replaced (the image data
// is left as it is, so it no longer matches). JPEG: the frame header; PNG:
// IHDR with its checksum; GIF: the screen and the first frame; TIFF: the
// width and length tags.
Bytes WithDeclaredSize(Bytes bytes, uint32_t width, uint32_t height);
// Only the header of a JPEG: everything up to the first scan's data.
Bytes JpegHeaderOnly(const Bytes& jpeg);
