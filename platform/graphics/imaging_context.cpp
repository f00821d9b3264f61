// Bitmap drawing contexts over caller memory, drawing with cairo.
//
// The context's BGRA memory is cairo's native ARGB32 (premultiplied) or RGB24
// (skip-first) format, so cairo draws straight into it. An image drawn at its
// own size onto whole pixels is copied (or composited) without a filter; any
// other rectangle is filled through cairo's filters with the image's edges
// clamped. Images in other layouts are first converted to premultiplied BGRA.
#include <cairo.h>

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

void BitmapContext::drawImage(const Rect& rect, const Ref<Image>& image) {
  if (!image || image->width() == 0 || image->height() == 0 || rect.width() <= 0 ||
      rect.height() <= 0)
    return;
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
    return;
  }

  std::vector<uint8_t> converted;
  const uint8_t* srcBytes = image->bytes();
  size_t srcStride = image->bytesPerRow();
  cairo_format_t srcFormat = sourceOpaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
  if (!sourceBGRA || srcStride % 4 != 0) {
    converted.resize(image->width() * image->height() * 4);
    image->copyPremultipliedBGRA(converted.data(), image->width() * 4);
    srcBytes = converted.data();
    srcStride = image->width() * 4;
    srcFormat = CAIRO_FORMAT_ARGB32;
  }
  cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<uint8_t*>(srcBytes),
                                                             srcFormat, int(image->width()),
                                                             int(image->height()), int(srcStride));
  cairo_surface_t* dst = cairo_image_surface_create_for_data(
      data_, bitmapInfo_ == kOpaqueBGRA ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, int(width_),
      int(height_), int(bytesPerRow_));
  cairo_t* cr = cairo_create(dst);
  cairo_rectangle(cr, left, top, rect.width(), rect.height());
  cairo_clip(cr);
  cairo_translate(cr, left, top);
  cairo_scale(cr, rect.width() / double(image->width()), rect.height() / double(image->height()));
  cairo_set_source_surface(cr, src, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_filter(pattern, FilterFor(quality_));
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(dst);
  cairo_surface_destroy(dst);
  cairo_surface_destroy(src);
}

Ref<Image> BitmapContext::createImage() const {
  Ref<Data> data = Data::CreateCopy(data_, bytesPerRow_ * height_);
  if (!data) return nullptr;
  return Image::Create(width_, height_, 8, 32, bytesPerRow_, space_, bitmapInfo_, std::move(data));
}

}  // namespace platform
