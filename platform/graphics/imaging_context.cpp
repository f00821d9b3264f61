// Bitmap drawing contexts over caller memory or their own, drawing with
// cairo, converting colours with Little CMS.
//
// B, G, R, A memory is cairo's native ARGB32 (premultiplied) or RGB24
// (skip-first) format, so cairo draws straight into it; an R, G, B, X context
// is drawn through a B, G, R, X copy when an image is scaled into it. An
// image drawn at its own size onto whole pixels is composited row by row
// without a filter, a strip at a time, so no second copy of a large picture
// is ever made; any other rectangle is filled through cairo's filters with
// the image's edges clamped. Images in other layouts are first converted to
// premultiplied B, G, R, A, and images larger than cairo can sample are first
// box-averaged down.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "color_management.h"
#include "decoders.h"
#include "platform/imaging.h"
#include "ycbcr_planes.h"

namespace platform {

namespace {

constexpr uint32_t kPremultipliedBGRA = 0x2002;
constexpr uint32_t kOpaqueBGRA = 0x2006;
constexpr uint32_t kRGBX = 0x0005;
constexpr uint32_t kRGBXBig = 0x4005;

bool IsOpaque(AlphaInfo a) {
  return a == AlphaInfo::None || a == AlphaInfo::NoneSkipFirst || a == AlphaInfo::NoneSkipLast;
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

bool IsRGBX(uint32_t info) {
  return info == kRGBX || info == kRGBXBig;
}

// One row of opaque B, G, R, X pixels as B, G, R, A with full alpha, four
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

void SwapRedBlueRow(const uint8_t* s, uint8_t* d, size_t n) {
  for (size_t x = 0; x < n; ++x, s += 4, d += 4) {
    const uint8_t b = s[0], g = s[1], r = s[2];
    d[0] = r;
    d[1] = g;
    d[2] = b;
    d[3] = 255;
  }
}

// One row of premultiplied B, G, R, A source pixels onto a row of the
// context, by the blend mode. Without alpha in the context the colour keeps
// what the premultiplied source gives (colour times alpha under copy). An
// opaque source replaces what is under it in either mode.
void CompositeRow(const uint8_t* s, uint8_t* d, size_t n, BlendMode mode, uint32_t layout,
                  bool opaqueSource) {
  const bool rgbx = IsRGBX(layout);
  if (opaqueSource) {
    if (rgbx) {
      SwapRedBlueRow(s, d, n);
    } else {
      CopyOpaqueRow(s, d, n);
    }
    return;
  }
  const bool keepsAlpha = layout == kPremultipliedBGRA;
  for (size_t i = 0; i < n; ++i, s += 4, d += 4) {
    const unsigned a = s[3];
    unsigned b = s[0], g = s[1], r = s[2], outA = a;
    if (mode == BlendMode::Normal && a != 255) {
      if (a == 0) continue;
      const unsigned k = 255 - a;
      const unsigned db = rgbx ? d[2] : d[0], dr = rgbx ? d[0] : d[2];
      b += (db * k + 127) / 255;
      g += (d[1] * k + 127) / 255;
      r += (dr * k + 127) / 255;
      outA = keepsAlpha ? a + (d[3] * k + 127) / 255 : 255;
    }
    if (!keepsAlpha) outA = 255;
    if (rgbx) {
      d[0] = uint8_t(std::min(r, 255u));
      d[1] = uint8_t(std::min(g, 255u));
      d[2] = uint8_t(std::min(b, 255u));
    } else {
      d[0] = uint8_t(std::min(b, 255u));
      d[1] = uint8_t(std::min(g, 255u));
      d[2] = uint8_t(std::min(r, 255u));
    }
    d[3] = uint8_t(std::min(outA, 255u));
  }
}

// Rows of a B, G, R, X context copied to or from an R, G, B, X one.
void SwapRedBlue(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, size_t w,
                 size_t h) {
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* s = src + y * srcStride;
    uint8_t* d = dst + y * dstStride;
    SwapRedBlueRow(s, d, w);
  }
}

// Pixman, under cairo, silently draws nothing from a source whose sampled
// extent leaves its 16-bit coordinate range: measured, a 28000-pixel side
// fails at every filter when shrunk far, a 32744-pixel one even when shrunk
// a little, while 16384 draws everywhere. Larger images are first reduced
// by a whole factor with a box filter (an exact area average), so what cairo
// sees is at most this many pixels on a side.
constexpr size_t kLargestCairoSource = 8192;

// rows (premultiplied or opaque B, G, R, A, stride bytes apart) averaged over
// boxes of kx by ky pixels into a new premultiplied B, G, R, A buffer of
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
      for (size_t c = 0; c < 4; ++c)
        out[(oy * ow + ox) * 4 + c] = uint8_t((sums[ox * 4 + c] + n / 2) / n);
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
  if (bitsPerComponent != 8 || !(IsBGRA(bitmapInfo) || IsRGBX(bitmapInfo))) return nullptr;
  if (space && space->model() != ColorSpaceModel::RGB) return nullptr;
  if (bytesPerRow == 0 && !data) bytesPerRow = width * 4;
  if (bytesPerRow < width * 4 || bytesPerRow % 4 != 0) return nullptr;
  try {
    Ref<Data> own;
    if (!data) {
      own = Data::CreateForPixels(bytesPerRow * height);  // zeroed pages come lazily
      if (!own) return nullptr;
    }
    auto context = std::make_shared<BitmapContext>(
        static_cast<uint8_t*>(data), std::move(own), width, height, bytesPerRow,
        space ? space : ColorSpace::CreateDeviceRGB(), bitmapInfo);
    if (data) context->planesSlot_ = detail::SlotForMemory(static_cast<const uint8_t*>(data));
    return context;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

uint8_t* BitmapContext::data() {
  unshare();
  if (planesSlot_) planesSlot_->set(nullptr);  // the caller may write
  return data_;
}

bool BitmapContext::unshare() {
  if (!own_ || own_.use_count() == 1) return true;
  Ref<Data> copy = Data::CreateCopy(own_->bytes(), own_->length());
  if (!copy) return false;
  own_ = std::move(copy);
  data_ = own_->mutableBytes();
  return true;
}

bool BitmapContext::drawImage(const Rect& rect, const Ref<Image>& image) {
  if (!image || image->width() == 0 || image->height() == 0) return false;
  if (!(rect.width() > 0) || !(rect.height() > 0) || !std::isfinite(rect.minX()) ||
      !std::isfinite(rect.minY()) || !std::isfinite(rect.width()) || !std::isfinite(rect.height()))
    return true;  // nothing to cover
  if (!unshare()) return false;
  // Cairo's y runs down from the first memory row, user space's y runs up.
  const double left = rect.minX();
  const double top = double(height_) - rect.maxY();
  const bool convert = detail::NeedsConversion(*image->colorSpace(), *space_);
  if (planesSlot_) planesSlot_->set(nullptr);  // the pixels change
  try {
    if (rect.width() == double(image->width()) && rect.height() == double(image->height()) &&
        left == std::floor(left) && top == std::floor(top) && std::fabs(left) < 1e9 &&
        std::fabs(top) < 1e9) {
      // A pixel buffer's memory covered whole by the image as it is.
      const bool fillsBuffer = planesSlot_ && !convert && IsBGRA(bitmapInfo_) && left == 0 &&
                               top == 0 && image->width() == width_ &&
                               image->height() == height_;
      // A JPEG's planes over a whole pixel buffer: they stand for its pixels
      // until someone looks (the H.264 session encodes the planes).
      if (fillsBuffer && image->pixelsPending()) {
        planesSlot_->setUnwritten(image->storedPlanes());
        return true;
      }
      if (!drawAtOwnSize(long(left), long(top), *image, convert)) return false;
      // A pixel buffer filled whole with an opaque image as it is: the
      // image's stored planes say what its pixels are.
      if (fillsBuffer && image->storedPlanes() && IsOpaque(image->alphaInfo()))
        planesSlot_->set(image->storedPlanes());
      return true;
    }
    return drawScaled(left, top, rect, image, convert);
  } catch (const std::bad_alloc&) {
    return false;  // the memory for a scratch copy was not there
  }
}

bool BitmapContext::drawAtOwnSize(long x0, long y0, const Image& image, bool convert) {
  const long x1 = std::min<long>(long(width_), x0 + long(image.width()));
  const long y1 = std::min<long>(long(height_), y0 + long(image.height()));
  const long cx = std::max<long>(0, x0), cy = std::max<long>(0, y0);
  if (cx >= x1 || cy >= y1) return true;
  const bool opaque = IsOpaque(image.alphaInfo());
  const bool whole = cx == x0 && cy == y0 && x1 == x0 + long(image.width()) &&
                     y1 == y0 + long(image.height());
  uint8_t* const at = data_ + size_t(cy) * bytesPerRow_ + size_t(cx) * 4;
  // An image still undecoded, inside the context as it is: decoded straight
  // into this memory, in its layout and converted as it comes (it is
  // opaque, so it replaces what is under it in every blend mode).
  if (const detail::DeferredPixels* pixels = image.undecodedPixels(); pixels && whole) {
    std::optional<detail::ColorConversion> conversion;
    if (convert) conversion.emplace(*image.colorSpace(), *space_, true, IsRGBX(bitmapInfo_));
    return pixels->decodeInto(at, bytesPerRow_, IsRGBX(bitmapInfo_),
                              conversion ? &*conversion : nullptr);
  }
  // A JPEG's planes whose pixels nobody has read: converted straight into
  // this memory when they cover it as they are.
  if (image.pixelsPending() && !convert && IsBGRA(bitmapInfo_) && whole) {
    detail::PlanesToBGRA(*image.storedPlanes(), at, bytesPerRow_);
    return true;
  }
  const bool direct = !convert && image.bitsPerPixel() == 32 && IsBGRA(image.bitmapInfo());
  std::optional<detail::ColorConversion> conversion;
  if (convert) conversion.emplace(*image.colorSpace(), *space_, opaque);
  // A strip of rows at a time through a small buffer.
  constexpr size_t kStripRows = 32;
  const size_t w = image.width();
  std::vector<uint8_t> strip;
  if (!direct) strip.resize(w * 4 * kStripRows);
  for (long y = cy; y < y1; y += long(kStripRows)) {
    const size_t rows = std::min<size_t>(kStripRows, size_t(y1 - y));
    const size_t srcRow = size_t(y - y0);
    const uint8_t* src;
    size_t stride;
    if (direct) {
      src = image.bytes() + srcRow * image.bytesPerRow();
      stride = image.bytesPerRow();
    } else {
      image.copyPremultipliedBGRARows(srcRow, rows, strip.data(), w * 4);
      if (conversion) conversion->convert(strip.data(), w, rows, w * 4);
      src = strip.data();
      stride = w * 4;
    }
    for (size_t r = 0; r < rows; ++r) {
      CompositeRow(src + r * stride + size_t(cx - x0) * 4,
                   data_ + size_t(y + long(r)) * bytesPerRow_ + size_t(cx) * 4, size_t(x1 - cx),
                   blendMode_, bitmapInfo_, opaque);
    }
  }
  return true;
}

bool BitmapContext::drawScaled(double left, double top, const Rect& rect, const Ref<Image>& image,
                               bool convert) {
  const bool sourceOpaque = IsOpaque(image->alphaInfo());
  const bool sourceBGRA = image->bitsPerPixel() == 32 && IsBGRA(image->bitmapInfo());
  std::vector<uint8_t> converted;
  const uint8_t* srcBytes = image->bytes();
  size_t srcStride = image->bytesPerRow();
  cairo_format_t srcFormat = sourceOpaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
  if (!sourceBGRA || srcStride % 4 != 0 || convert) {
    converted.resize(image->width() * image->height() * 4);
    image->copyPremultipliedBGRA(converted.data(), image->width() * 4);
    if (convert) {
      detail::ColorConversion(*image->colorSpace(), *space_, sourceOpaque)
          .convert(converted.data(), image->width(), image->height(), image->width() * 4);
    }
    srcBytes = converted.data();
    srcStride = image->width() * 4;
    srcFormat = CAIRO_FORMAT_ARGB32;
  }
  size_t srcWidth = image->width(), srcHeight = image->height();
  std::vector<uint8_t> shrunk;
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
  // An R, G, B, X context is drawn through a B, G, R, X copy of itself.
  std::vector<uint8_t> scratch;
  uint8_t* target = data_;
  size_t targetStride = bytesPerRow_;
  if (IsRGBX(bitmapInfo_)) {
    scratch.resize(width_ * height_ * 4);
    targetStride = width_ * 4;
    SwapRedBlue(data_, bytesPerRow_, scratch.data(), targetStride, width_, height_);
    target = scratch.data();
  }
  cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<uint8_t*>(srcBytes),
                                                             srcFormat, int(srcWidth),
                                                             int(srcHeight), int(srcStride));
  cairo_surface_t* dst = cairo_image_surface_create_for_data(
      target, bitmapInfo_ == kPremultipliedBGRA ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
      int(width_), int(height_), int(targetStride));
  cairo_t* cr = cairo_create(dst);
  cairo_rectangle(cr, left, top, rect.width(), rect.height());
  cairo_clip(cr);
  cairo_translate(cr, left, top);
  cairo_scale(cr, rect.width() / double(srcWidth), rect.height() / double(srcHeight));
  cairo_set_source_surface(cr, src, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_filter(pattern, FilterFor(quality_));
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, blendMode_ == BlendMode::Copy ? CAIRO_OPERATOR_SOURCE
                                                       : CAIRO_OPERATOR_OVER);
  cairo_paint(cr);
  // A source or target that cairo could not take shows in its status.
  const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS &&
                     cairo_surface_status(src) == CAIRO_STATUS_SUCCESS &&
                     cairo_surface_status(dst) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_flush(dst);
  cairo_surface_destroy(dst);
  cairo_surface_destroy(src);
  if (target != data_) SwapRedBlue(target, targetStride, data_, bytesPerRow_, width_, height_);
  return drawn;
}

Ref<Image> BitmapContext::createImage() {
  if (planesSlot_) planesSlot_->writePixels();
  // The image shares the context's own memory; the next draw copies it.
  Ref<Data> data = own_ ? own_ : Data::CreateCopy(data_, bytesPerRow_ * height_);
  if (!data) return nullptr;
  return Image::Create(width_, height_, 8, 32, bytesPerRow_, space_, bitmapInfo_, std::move(data));
}

}  // namespace platform
