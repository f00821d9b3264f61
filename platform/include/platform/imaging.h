// Image decoding from files and bitmap drawing contexts over caller memory.
//
// Models:
// - ImageSource: JPEG, PNG, GIF, TIFF, WebP, HEIC and AVIF files (known by
//   their first bytes, not by the name), from a file, a copy of bytes, or a
//   data object it reads without copying. Images come out as stored: no
//   orientation is applied (HEIF's own transformations are). A GIF's image 0
//   is its first frame placed on the logical screen (the rest transparent); a
//   TIFF's images are its directories. An image's colour space is that of
//   its embedded RGB ICC profile (JPEG APP2, PNG iCCP, TIFF, WebP ICCP, HEIF),
//   else the one PNG's sRGB or gAMA and cHRM chunks describe, else device RGB;
//   a CMYK JPEG (plain, or Adobe's with inverted values) is converted to sRGB
//   through its embedded CMYK profile as it is decoded (without one, by the
//   inks' shares of white). A profile's colour-space field may hold any
//   value: one that is not RGB, grey or CMYK leaves the profile aside. An
//   image may be left undecoded until drawn (ImageDecodeOptions), and a
//   decode can be asked to stop on the way.
// - BitmapContext: 8 bits per component, 32 bits per pixel, RGB, in three
//   layouts: premultiplied-first or skip-first with 32-bit little-endian byte
//   order (bitmap info 0x2002 or 0x2006), that is B, G, R, A in memory; and
//   skip-last in the default (or big-endian) order (bitmap info 5 or 0x4005),
//   R, G, B and an unused byte in memory. The first row in memory is the top
//   of the picture; user space has its origin at the bottom left with y
//   growing up. drawImage converts the image from its colour space to the
//   context's (Little CMS; device spaces are taken as they are), then
//   composites it by the blend mode (normal: source over; copy: the source
//   replaces what is under it, and in a context without alpha a pixel of
//   alpha a keeps its colour times a), stretched to fill the rectangle,
//   scaled with the filter that the interpolation quality selects (high: a
//   windowed-sinc filter with proper area sampling when shrinking; edges are
//   clamped, not faded). A context that cannot get its memory is null.
//   createImage shares the context's own memory until the context draws
//   again (then the context copies it first).
// Leaves out: other context layouts and blend modes, clipping paths,
// transforms, text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/graphics.h"

namespace platform {

// The pixel budget of every decoded image. The size a file declares is checked
// against it before any pixel memory is allocated, and a decoder's own working
// memory is bounded by a small multiple of the budgeted frame (kImageMaxPixels
// 4-byte pixels), so a few hundred bytes can never demand gigabytes.
inline constexpr size_t kImageMaxPixels = size_t(1) << 27;
inline constexpr size_t kImageMaxSide = 32767;
inline constexpr bool ImageSizeWithinBudget(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= kImageMaxSide && height <= kImageMaxSide &&
         width * height <= kImageMaxPixels;
}

// How createImageAtIndex decodes.
struct ImageDecodeOptions {
  // Leave the pixels undecoded until the image is first drawn or read (the
  // platform's "should cache immediately" turned off). A JPEG drawn whole at
  // its own size into a context is then decoded straight into the context's
  // memory, in its layout and colour space, in one pass: no copy of its own
  // is ever made. Other formats decode at once. A decode that fails when
  // drawn fails the draw.
  bool decodeWhenDrawn = false;
  // Asked now and then while the pixels are decoded (between rows and scans
  // of a JPEG or GIF, between the stages of the other formats), on the
  // decoding thread; true stops the decode, which then gives no image (or
  // fails the draw). It must be safe to call from any thread.
  std::function<bool()> shouldStop;
};

class PLATFORM_API ImageSource {
 public:
  // Null when the path names no readable regular file (a folder, a device).
  // A file of a kind not known here gives a source without images (empty
  // type, count 0).
  static Ref<ImageSource> CreateWithPath(const std::string& path);
  // A copy of the bytes; null for bytes of a kind not known here.
  static Ref<ImageSource> CreateWithBytes(const void* bytes, size_t length);
  // Over the data itself, without copying it; null as CreateWithBytes.
  static Ref<ImageSource> CreateWithData(Ref<Data> data);

  // A uniform type name: "public.jpeg", "public.png", "com.compuserve.gif",
  // "public.tiff", "org.webmproject.webp", "public.heic", "public.heif",
  // "public.avif".
  const std::string& type() const { return type_; }
  // How many images the file holds (0 when it cannot be parsed).
  size_t count() const;
  // Null when the image cannot be decoded, declares a size beyond the pixel
  // budget, or index is out of range (or the decode was stopped).
  Ref<Image> createImageAtIndex(size_t index, const ImageDecodeOptions& options = {}) const;

  ImageSource(Ref<Data> data, std::string type) : data_(std::move(data)), type_(std::move(type)) {}

 private:
  const uint8_t* bytes() const { return data_->bytes(); }
  size_t length() const { return data_->length(); }

  Ref<Data> data_;  // never null
  std::string type_;
};

enum class InterpolationQuality { Default = 0, None = 1, Low = 2, High = 3, Medium = 4 };
enum class BlendMode { Normal = 0, Copy = 17 };

namespace detail {
class PixelPlanesSlot;  // inside the stand-in
}  // namespace detail

class PLATFORM_API BitmapContext {
 public:
  // Over data (rows bytesPerRow apart, the caller's memory, which must
  // outlive the context), or over memory of its own when data is null.
  // Null when the layout is not one listed above or bytesPerRow is too small.
  static Ref<BitmapContext> Create(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, const Ref<ColorSpace>& space,
                                   uint32_t bitmapInfo);

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  uint32_t bitmapInfo() const { return bitmapInfo_; }
  // The pixels, for reading and writing (an image made from the context
  // keeps what it had).
  uint8_t* data();
  const Ref<ColorSpace>& colorSpace() const { return space_; }

  void setInterpolationQuality(InterpolationQuality q) { quality_ = q; }
  InterpolationQuality interpolationQuality() const { return quality_; }
  void setBlendMode(BlendMode m) { blendMode_ = m; }
  BlendMode blendMode() const { return blendMode_; }
  // Draws the image stretched into rect (user space, origin bottom left).
  // False when it could not be drawn (no image, or cairo refused it); the
  // context's pixels may then be partly drawn.
  bool drawImage(const Rect& rect, const Ref<Image>& image);
  // A new image of the context's pixels as they are now; null when there is
  // no memory for it.
  Ref<Image> createImage();

  BitmapContext(uint8_t* data, Ref<Data> own, size_t w, size_t h, size_t bpr,
                Ref<ColorSpace> space, uint32_t info)
      : data_(data),
        own_(std::move(own)),
        width_(w),
        height_(h),
        bytesPerRow_(bpr),
        space_(std::move(space)),
        bitmapInfo_(info) {
    if (!data_) data_ = own_->mutableBytes();
  }

 private:
  // Gives the context memory of its own again when an image shares it;
  // false when it cannot.
  bool unshare();
  bool drawAtOwnSize(long x0, long y0, const Image& image, bool convert);
  bool drawScaled(double left, double top, const Rect& rect, const Ref<Image>& image,
                  bool convert);

  uint8_t* data_;
  Ref<Data> own_;  // the context's own memory, or null over the caller's
  // Over a locked pixel buffer's memory: what its pixels were drawn from.
  std::shared_ptr<detail::PixelPlanesSlot> planesSlot_;
  size_t width_, height_, bytesPerRow_;
  Ref<ColorSpace> space_;
  uint32_t bitmapInfo_;
  InterpolationQuality quality_ = InterpolationQuality::Default;
  BlendMode blendMode_ = BlendMode::Normal;
};

}  // namespace platform
