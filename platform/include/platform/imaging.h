// Image decoding from files and bitmap drawing contexts over caller memory.
//
// Models:
// - ImageSource: JPEG, PNG, GIF and TIFF files (known by their first bytes,
//   not by the name). Images come out as stored: no orientation is applied.
//   A GIF's image 0 is its first frame placed on the logical screen (the rest
//   transparent); a TIFF's images are its directories.
// - BitmapContext: 8 bits per component, 32 bits per pixel, RGB, in the
//   layouts premultiplied-first or skip-first with 32-bit little-endian byte
//   order (bitmap info 0x2002 or 0x2006), that is B, G, R, A in memory. The
//   first row in memory is the top of the picture; user space has its origin
//   at the bottom left with y growing up. drawImage composites the image
//   (source over), stretched to fill the rectangle, scaled with the filter
//   that the interpolation quality selects (high: a windowed-sinc filter with
//   proper area sampling when shrinking; edges are clamped, not faded).
// Leaves out: colour management (pixel values are taken as they are), other
// context layouts, clipping paths, transforms, text.
#pragma once

#include <cstddef>
#include <cstdint>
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

class PLATFORM_API ImageSource {
 public:
  // Null when the path names no readable regular file (a folder, a device).
  // A file of a kind not known here gives a source without images (empty
  // type, count 0).
  static Ref<ImageSource> CreateWithPath(const std::string& path);
  static Ref<ImageSource> CreateWithBytes(const void* bytes, size_t length);

  // A uniform type name: "public.jpeg", "public.png", "com.compuserve.gif",
  // "public.tiff".
  const std::string& type() const { return type_; }
  // How many images the file holds (0 when it cannot be parsed).
  size_t count() const;
  // Null when the image cannot be decoded, declares a size beyond the pixel
  // budget, or index is out of range.
  Ref<Image> createImageAtIndex(size_t index) const;

  ImageSource(std::vector<uint8_t> bytes, std::string type)
      : bytes_(std::move(bytes)), type_(std::move(type)) {}

 private:
  std::vector<uint8_t> bytes_;
  std::string type_;
};

enum class InterpolationQuality { Default = 0, None = 1, Low = 2, High = 3, Medium = 4 };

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
  uint8_t* data() const { return data_; }
  const Ref<ColorSpace>& colorSpace() const { return space_; }

  void setInterpolationQuality(InterpolationQuality q) { quality_ = q; }
  InterpolationQuality interpolationQuality() const { return quality_; }
  // Draws the image stretched into rect (user space, origin bottom left).
  // False when it could not be drawn (no image, or one too large to scale);
  // the context's pixels may then be partly drawn.
  bool drawImage(const Rect& rect, const Ref<Image>& image);
  // A new image holding a copy of the context's pixels.
  Ref<Image> createImage() const;

  BitmapContext(uint8_t* data, std::vector<uint8_t> own, size_t w, size_t h, size_t bpr,
                Ref<ColorSpace> space, uint32_t info)
      : data_(data),
        own_(std::move(own)),
        width_(w),
        height_(h),
        bytesPerRow_(bpr),
        space_(std::move(space)),
        bitmapInfo_(info) {
    if (!data_) data_ = own_.data();
  }

 private:
  uint8_t* data_;
  std::vector<uint8_t> own_;
  size_t width_, height_, bytesPerRow_;
  Ref<ColorSpace> space_;
  uint32_t bitmapInfo_;
  InterpolationQuality quality_ = InterpolationQuality::Default;
};

}  // namespace platform
