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

// The byte offsets of B, G, R and A in one 32-bit pixel (A is -1 when the
// pixel has no alpha), and whether alpha is premultiplied.
struct Layout32 {
  int b, g, r, a;
  bool premultiplied;
};

Layout32 LayoutOf(uint32_t info) {
  AlphaInfo alpha = BitmapAlphaInfo(info);
  bool little = BitmapByteOrder(info) == ByteOrder::Little32;
  bool first = alpha == AlphaInfo::First || alpha == AlphaInfo::PremultipliedFirst ||
               alpha == AlphaInfo::NoneSkipFirst;
  bool hasAlpha = !IsOpaque(alpha);
  bool pre = alpha == AlphaInfo::PremultipliedFirst || alpha == AlphaInfo::PremultipliedLast;
  // Big-endian order as named: ARGB (first) or RGBA (last).
  int aPos = first ? 0 : 3, rPos = first ? 1 : 0, gPos = first ? 2 : 1, bPos = first ? 3 : 2;
  if (little) aPos = 3 - aPos, rPos = 3 - rPos, gPos = 3 - gPos, bPos = 3 - bPos;
  return {bPos, gPos, rPos, hasAlpha ? aPos : -1, pre};
}

// The image as premultiplied BGRA rows (4 * width apart).
std::vector<uint8_t> ToPremultipliedBGRA(const Image& image) {
  size_t w = image.width(), h = image.height(), bpp = image.bitsPerPixel();
  std::vector<uint8_t> out(w * h * 4);
  AlphaInfo alpha = image.alphaInfo();
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* src = image.bytes() + y * image.bytesPerRow();
    uint8_t* dst = out.data() + y * w * 4;
    for (size_t x = 0; x < w; ++x, dst += 4) {
      unsigned r = 0, g = 0, b = 0, a = 255;
      bool pre = false;
      if (bpp == 32) {
        Layout32 l = LayoutOf(image.bitmapInfo());
        const uint8_t* p = src + x * 4;
        r = p[l.r], g = p[l.g], b = p[l.b];
        if (l.a >= 0) a = p[l.a];
        pre = l.premultiplied;
      } else if (bpp == 24) {
        const uint8_t* p = src + x * 3;
        r = p[0], g = p[1], b = p[2];
      } else if (bpp == 16) {
        const uint8_t* p = src + x * 2;
        bool first = alpha == AlphaInfo::First || alpha == AlphaInfo::PremultipliedFirst;
        r = g = b = first ? p[1] : p[0];
        if (!IsOpaque(alpha)) a = first ? p[0] : p[1];
        pre = alpha == AlphaInfo::PremultipliedFirst || alpha == AlphaInfo::PremultipliedLast;
      } else if (bpp == 8) {
        if (alpha == AlphaInfo::Only) {
          a = src[x];
          r = g = b = 0;
          pre = true;
        } else {
          r = g = b = src[x];
        }
      }
      if (!pre && a != 255) {
        r = (r * a + 127) / 255;
        g = (g * a + 127) / 255;
        b = (b * a + 127) / 255;
      }
      dst[0] = uint8_t(b), dst[1] = uint8_t(g), dst[2] = uint8_t(r), dst[3] = uint8_t(a);
    }
  }
  return out;
}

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
    converted = ToPremultipliedBGRA(*image);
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
