// Bitmap drawing contexts over caller memory, drawing with cairo.
//
// The context's BGRA memory is cairo's native ARGB32 (premultiplied) or RGB24
// (skip-first) format, so cairo draws straight into it. An image drawn at its
// own size onto whole pixels is copied (or composited) without a filter; any
// other rectangle is filled through cairo's filters with the image's edges
// clamped. Images in other layouts are first converted to premultiplied BGRA,
// and images larger than cairo can sample are first box-averaged down.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/imaging.h"

namespace platform {

namespace {

constexpr uint32_t kPremultipliedBGRA = 0x2002;
constexpr uint32_t kOpaqueBGRA = 0x2006;

// One row of opaque BGRA with its skipped byte set to full alpha, four
// pixels at a time.
void CopyOpaqueRow(const uint8_t* src, uint8_t* dst, size_t pixels) {
  using Pixels4 = uint32_t __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 4 <= pixels; i += 4) {
    Pixels4 v;
    std::memcpy(&v, src + i * 4, sizeof v);
    v |= 0xFF000000u;
    std::memcpy(dst + i * 4, &v, sizeof v);
  }
  for (; i < pixels; ++i) {
    uint32_t p;
    std::memcpy(&p, src + i * 4, 4);
    p |= 0xFF000000u;
    std::memcpy(dst + i * 4, &p, 4);
  }
}

bool IsOpaque(AlphaInfo a) {
  return a == AlphaInfo::None || a == AlphaInfo::NoneSkipFirst || a == AlphaInfo::NoneSkipLast;
}

// The image as premultiplied BGRA rows (4 * width apart), whatever its
// layout: each pixel read through the image's own accessor.
cairo_filter_t FilterFor(InterpolationQuality q) {
  switch (q) {
    case InterpolationQuality::None:
      return CAIRO_FILTER_NEAREST;
    case InterpolationQuality::Low:
      return CAIRO_FILTER_BILINEAR;
    case InterpolationQuality::High:
      return CAIRO_FILTER_BEST;
    case InterpolationQuality::Medium:
    case InterpolationQuality::Default:
      return CAIRO_FILTER_GOOD;
  }
  return CAIRO_FILTER_GOOD;
}

bool IsBGRA(uint32_t info) {
  return info == kPremultipliedBGRA || info == kOpaqueBGRA;
}

// Pixman, under cairo, silently draws nothing from a source whose sampled
// extent leaves its 16-bit coordinate range: measured, a 28000-pixel side
// fails at every filter when shrunk far, a 32744-pixel one even when shrunk
// a little, while 16384 draws everywhere. Larger images are first reduced
// by a whole factor with a box filter (an exact area average), so what cairo
// sees is at most this many pixels on a side.
constexpr size_t kLargestCairoSource = 8192;

// rows (premultiplied or opaque BGRA, stride bytes apart) averaged over
// boxes of kx by ky pixels into a new premultiplied BGRA buffer of
// ceil(w / kx) by ceil(h / ky) pixels, rows 4 * width apart.
std::vector<uint8_t> BoxShrink(const uint8_t* rows, size_t stride, size_t w, size_t h, size_t kx,
                               size_t ky, bool opaque, size_t* outW, size_t* outH) {
  const size_t ow = (w + kx - 1) / kx, oh = (h + ky - 1) / ky;
  std::vector<uint8_t> out(ow * oh * 4);
  std::vector<uint32_t> sums(ow * 4);
  for (size_t oy = 0; oy < oh; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    const size_t y0 = oy * ky, y1 = std::min(h, y0 + ky);
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* p = rows + y * stride;
      for (size_t x = 0; x < w; ++x, p += 4) {
        uint32_t* s = &sums[(x / kx) * 4];
        s[0] += p[0], s[1] += p[1], s[2] += p[2], s[3] += opaque ? 255 : p[3];
      }
    }
    for (size_t ox = 0; ox < ow; ++ox) {
      const uint32_t n = uint32_t((std::min(w, (ox + 1) * kx) - ox * kx) * (y1 - y0));
      for (int c = 0; c < 4; ++c)
        out[(oy * ow + ox) * 4 + size_t(c)] = uint8_t((sums[ox * 4 + size_t(c)] + n / 2) / n);
    }
  }
  *outW = ow, *outH = oh;
  return out;
}

}  // namespace

Ref<BitmapContext> BitmapContext::Create(void* data, size_t width, size_t height,
                                         size_t bitsPerComponent, size_t bytesPerRow,
                                         const Ref<ColorSpace>& space, uint32_t bitmapInfo) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767) return nullptr;
  if (bitsPerComponent != 8 || !IsBGRA(bitmapInfo)) return nullptr;
  if (space && space->model() != ColorSpaceModel::RGB) return nullptr;
  if (bytesPerRow == 0 && !data) bytesPerRow = width * 4;
  if (bytesPerRow < width * 4 || bytesPerRow % 4 != 0) return nullptr;
  std::vector<uint8_t> own;
  if (!data) own.assign(bytesPerRow * height, 0);
  return std::make_shared<BitmapContext>(static_cast<uint8_t*>(data), std::move(own), width, height,
                                         bytesPerRow, space ? space : ColorSpace::CreateDeviceRGB(),
                                         bitmapInfo);
}

bool BitmapContext::drawImage(const Rect& rect, const Ref<Image>& image) {
  if (!image || image->width() == 0 || image->height() == 0) return false;
  if (!(rect.width() > 0) || !(rect.height() > 0)) return true;  // nothing to cover
  // Cairo's y runs down from the first memory row, user space's y runs up.
  double left = rect.minX();
  double top = double(height_) - rect.maxY();
  const bool sourceOpaque = IsOpaque(image->alphaInfo());
  const bool sourceBGRA = image->bitsPerPixel() == 32 && IsBGRA(image->bitmapInfo());

  // At its own size on whole pixels: no filter, a plain copy when opaque.
  if (sourceBGRA && sourceOpaque && rect.width() == double(image->width()) &&
      rect.height() == double(image->height()) && left == std::floor(left) &&
      top == std::floor(top)) {
    long x0 = long(left), y0 = long(top);
    long x1 = std::min<long>(long(width_), x0 + long(image->width()));
    long y1 = std::min<long>(long(height_), y0 + long(image->height()));
    long cx = std::max<long>(0, x0), cy = std::max<long>(0, y0);
    for (long y = cy; y < y1 && cx < x1; ++y) {
      const uint8_t* src = image->bytes() + size_t(y - y0) * image->bytesPerRow() + (cx - x0) * 4;
      CopyOpaqueRow(src, data_ + size_t(y) * bytesPerRow_ + cx * 4, size_t(x1 - cx));
    }
    return true;
  }

  std::vector<uint8_t> converted, shrunk;
  const uint8_t* srcBytes = image->bytes();
  size_t srcStride = image->bytesPerRow();
  size_t srcWidth = image->width(), srcHeight = image->height();
  cairo_format_t srcFormat = sourceOpaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
  if (!sourceBGRA || srcStride % 4 != 0) {
    converted.resize(image->width() * image->height() * 4);
    image->copyPremultipliedBGRA(converted.data(), image->width() * 4);
    srcBytes = converted.data();
    srcStride = image->width() * 4;
    srcFormat = CAIRO_FORMAT_ARGB32;
  }
  if (srcWidth > kLargestCairoSource || srcHeight > kLargestCairoSource) {
    const size_t kx = (srcWidth + kLargestCairoSource - 1) / kLargestCairoSource;
    const size_t ky = (srcHeight + kLargestCairoSource - 1) / kLargestCairoSource;
    shrunk = BoxShrink(srcBytes, srcStride, srcWidth, srcHeight, kx, ky,
                       srcFormat == CAIRO_FORMAT_RGB24, &srcWidth, &srcHeight);
    converted = {};
    srcBytes = shrunk.data();
    srcStride = srcWidth * 4;
    srcFormat = CAIRO_FORMAT_ARGB32;
  }
  cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<uint8_t*>(srcBytes),
                                                             srcFormat, int(srcWidth),
                                                             int(srcHeight), int(srcStride));
  cairo_surface_t* dst = cairo_image_surface_create_for_data(
      data_, bitmapInfo_ == kOpaqueBGRA ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, int(width_),
      int(height_), int(bytesPerRow_));
  cairo_t* cr = cairo_create(dst);
  cairo_rectangle(cr, left, top, rect.width(), rect.height());
  cairo_clip(cr);
  cairo_translate(cr, left, top);
  cairo_scale(cr, rect.width() / double(srcWidth), rect.height() / double(srcHeight));
  cairo_set_source_surface(cr, src, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_filter(pattern, FilterFor(quality_));
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_paint(cr);
  // A source or target that cairo could not take shows in its status.
  const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS &&
                     cairo_surface_status(src) == CAIRO_STATUS_SUCCESS &&
                     cairo_surface_status(dst) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_flush(dst);
  cairo_surface_destroy(dst);
  cairo_surface_destroy(src);
  return drawn;
}

Ref<Image> BitmapContext::createImage() const {
  Ref<Data> data = Data::CreateCopy(data_, bytesPerRow_ * height_);
  if (!data) return nullptr;
  return Image::Create(width_, height_, 8, 32, bytesPerRow_, space_, bitmapInfo_, std::move(data));
}

}  // namespace platform
