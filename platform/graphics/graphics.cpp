// Geometry, transforms, colour spaces, paths, byte buffers and images.
//
// Models: what graphics.h states. A colour space is a label (name, model,
// extended range, profile); converting between spaces is color_management's.

#include "platform/graphics.h"

#include "color_management.h"
#include "decoders.h"
#include "ycbcr_planes.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace platform {

// Builds the values that drawing works with: 4x4 transforms, colour-space labels, lists of path
// elements, byte buffers and the images laid over them. An image either holds its bytes from the
// start, checked by Image::Create, or is created without them from YCbCr planes or a deferred
// decoder. In the second case PixelsFromPlanes makes opaque BGRA pixels once and keeps them in a
// PixelsOnce, which relabelled copies share, so one decode serves them all. ReadStored turns the
// stored layouts into one form, on which readRGBA and the slower path of copyPremultipliedBGRARows
// rely.
const Transform3D kTransform3DIdentity{};

Transform3D Transform3DMakeScale(double sx, double sy, double sz) {
  Transform3D m;
  m.m11 = sx;
  m.m22 = sy;
  m.m33 = sz;
  return m;
}

// The offsets sit in the fourth row because points are row vectors: (x, y, z, 1) times this matrix
// gives x + tx, y + ty, z + tz.
Transform3D Transform3DMakeTranslation(double tx, double ty, double tz) {
  Transform3D m;
  m.m41 = tx;
  m.m42 = ty;
  m.m43 = tz;
  return m;
}

// Row vectors: p * a * b applies a first, then b.
Transform3D Transform3DConcat(const Transform3D& a, const Transform3D& b) {
  const double A[4][4] = {{a.m11, a.m12, a.m13, a.m14},
                          {a.m21, a.m22, a.m23, a.m24},
                          {a.m31, a.m32, a.m33, a.m34},
                          {a.m41, a.m42, a.m43, a.m44}};
  const double B[4][4] = {{b.m11, b.m12, b.m13, b.m14},
                          {b.m21, b.m22, b.m23, b.m24},
                          {b.m31, b.m32, b.m33, b.m34},
                          {b.m41, b.m42, b.m43, b.m44}};
  double C[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      // Row i of a times column j of b. With a scaling by 2 and b moving x by 10, the product has
      // m11 = 2 and m41 = 10, so x = 3 becomes 16; with the two swapped, m41 is 20 and x = 3
      // becomes 26.
      for (int k = 0; k < 4; ++k) s += A[i][k] * B[k][j];
      C[i][j] = s;
    }
  }
  return Transform3D{C[0][0], C[0][1], C[0][2], C[0][3], C[1][0], C[1][1], C[1][2], C[1][3],
                     C[2][0], C[2][1], C[2][2], C[2][3], C[3][0], C[3][1], C[3][2], C[3][3]};
}

// The scale goes in front of t, so it acts in t's own coordinates and leaves t's translation
// unscaled: if t moves x by 10, scaling by 2 takes x = 3 to 16.
Transform3D Transform3DScale(const Transform3D& t, double sx, double sy, double sz) {
  return Transform3DConcat(Transform3DMakeScale(sx, sy, sz), t);
}

// The move is applied before t and so is itself transformed by t: if t scales by 2, a move of 10
// shifts the result by 20.
Transform3D Transform3DTranslate(const Transform3D& t, double tx, double ty, double tz) {
  return Transform3DConcat(Transform3DMakeTranslation(tx, ty, tz), t);
}

bool Transform3DIsIdentity(const Transform3D& t) {
  return t == kTransform3DIdentity;
}

// Keeps the x and y part and drops the z row and column and the perspective column (m14, m24,
// m44). The result therefore matches t just for transforms that stay flat and have no perspective.
AffineTransform Transform3DGetAffineTransform(const Transform3D& t) {
  return AffineTransform{t.m11, t.m12, t.m21, t.m22, t.m41, t.m42};
}

// ---- Colour spaces ------------------------------------------------------------

Ref<ColorSpace> ColorSpace::CreateWithName(std::string_view name) {
  struct Known {
    std::string_view name;
    ColorSpaceModel model;
    bool extended;
  };
  static constexpr Known kKnown[] = {
      {kColorSpaceSRGB, ColorSpaceModel::RGB, false},
      {kColorSpaceLinearSRGB, ColorSpaceModel::RGB, false},
      {kColorSpaceDisplayP3, ColorSpaceModel::RGB, false},
      {kColorSpaceAdobeRGB1998, ColorSpaceModel::RGB, false},
      {kColorSpaceITUR_709, ColorSpaceModel::RGB, false},
      {kColorSpaceExtendedSRGB, ColorSpaceModel::RGB, true},
      {kColorSpaceExtendedLinearSRGB, ColorSpaceModel::RGB, true},
      {kColorSpaceExtendedDisplayP3, ColorSpaceModel::RGB, true},
      {kColorSpaceGenericGray, ColorSpaceModel::Monochrome, false},
      {kColorSpaceExtendedGray, ColorSpaceModel::Monochrome, true},
  };
  for (const Known& k : kKnown) {
    if (k.name == name) {
      // Each call makes a new object, so two spaces of the same name have to be compared by what
      // they hold, not by pointer.
      return std::make_shared<ColorSpace>(std::string(k.name), k.model, k.extended);
    }
  }
  // An unknown name gives null, not a device space; a caller that wants a fallback has to choose
  // it.
  return nullptr;
}

// Has neither name nor profile, which detail::NeedsConversion takes as a device space: pixels go
// to and from it unchanged.
Ref<ColorSpace> ColorSpace::CreateDeviceRGB() {
  return std::make_shared<ColorSpace>(std::string(), ColorSpaceModel::RGB, false);
}

Ref<ColorSpace> ColorSpace::CreateDeviceGray() {
  return std::make_shared<ColorSpace>(std::string(), ColorSpaceModel::Monochrome, false);
}

Ref<ColorSpace> ColorSpace::CreateWithICCData(Ref<Data> profile) {
  ColorSpaceModel model;
  // IsUsableProfile writes model just when it returns true, so model must not be read on the
  // failing path. CMYK profiles are refused here, as are those shorter than 128 bytes.
  if (!profile || !detail::IsUsableProfile(*profile, &model)) return nullptr;
  return std::make_shared<ColorSpace>(std::string(), model, false, std::move(profile));
}

// ---- Paths --------------------------------------------------------------------

void Path::moveTo(Point p) {
  // An element has room for three points; the ones an operation has no use for stay at their
  // default.
  elements_.push_back({Op::MoveTo, {p, {}, {}}});
}
void Path::lineTo(Point p) {
  elements_.push_back({Op::LineTo, {p, {}, {}}});
}
void Path::curveTo(Point c1, Point c2, Point end) {
  // The end point is the third point here but the first in MoveTo and LineTo, so code that follows
  // the current point has to look at the operation first.
  elements_.push_back({Op::CurveTo, {c1, c2, end}});
}
void Path::closeSubpath() {
  elements_.push_back({Op::Close, {}});
}

void Path::addRect(const Rect& r) {
  moveTo({r.minX(), r.minY()});
  lineTo({r.maxX(), r.minY()});
  lineTo({r.maxX(), r.maxY()});
  lineTo({r.minX(), r.maxY()});
  // Closing supplies the fourth side, back to (minX, minY).
  closeSubpath();
}

void Path::addRoundedRect(const Rect& r, double cw, double ch) {
  // Limits each radius to half its side so that opposite corners cannot overlap: a 100 by 40
  // rectangle asked for radii of 30 gets cw = 30 and ch = 20, and its vertical straight edges
  // shrink to nothing.
  cw = std::clamp(cw, 0.0, r.width() / 2);
  ch = std::clamp(ch, 0.0, r.height() / 2);
  if (cw == 0 || ch == 0) {
    addRect(r);
    return;
  }
  // Quarter ellipses by cubic Béziers (control distance 0.5523 of the radius).
  const double k = 0.5522847498;
  const double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  moveTo({x0 + cw, y0});
  lineTo({x1 - cw, y0});
  // Each control point lies on the rectangle's edge, k of the radius beyond the arc's end towards
  // the corner. With cw = 10 the first one is at x1 - 10 + 5.52, about 4.48 short of the corner.
  curveTo({x1 - cw + k * cw, y0}, {x1, y0 + ch - k * ch}, {x1, y0 + ch});
  lineTo({x1, y1 - ch});
  curveTo({x1, y1 - ch + k * ch}, {x1 - cw + k * cw, y1}, {x1 - cw, y1});
  lineTo({x0 + cw, y1});
  curveTo({x0 + cw - k * cw, y1}, {x0, y1 - ch + k * ch}, {x0, y1 - ch});
  lineTo({x0, y0 + ch});
  curveTo({x0, y0 + ch - k * ch}, {x0 + cw - k * cw, y0}, {x0 + cw, y0});
  closeSubpath();
}

// ---- Data and images ----------------------------------------------------------

namespace {

// Takes ownership of a malloc or calloc block at once: the Data frees it later, or it is freed
// here when the Data itself cannot be allocated. A null block passes through as null, so callers
// need no check of their own.
Ref<Data> TakeOver(void* bytes, size_t length) {
  if (!bytes) return nullptr;
  try {
    return std::make_shared<Data>(static_cast<uint8_t*>(bytes), length);
  } catch (const std::bad_alloc&) {
    std::free(bytes);
    return nullptr;
  }
}

}  // namespace

Ref<Data> Data::Create(size_t length) {
  // calloc leaves large buffers to the system's zeroed pages, so a big
  // staging buffer costs nothing until it is written.
  return TakeOver(std::calloc(length ? length : 1, 1), length);
}

Ref<Data> Data::CreateUninitialized(size_t length) {
  // Asks for at least one byte, since malloc(0) may return null and would then look like a
  // failure. The bytes are indeterminate, so the caller must write all it will read.
  return TakeOver(std::malloc(length ? length : 1), length);
}

// Below this, the allocator's own memory serves as well.
constexpr size_t kLargePixelData = size_t(4) << 20;

// Zero-filled on both routes, as anonymous mappings start out as zeros. A 1024 by 1024 image of
// 4-byte pixels is exactly 4 MiB and is already mapped; anything smaller comes from Create.
Ref<Data> Data::CreateForPixels(size_t length) {
  if (length < kLargePixelData) return Create(length);
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Advice only: without transparent huge pages the mapping works as well.
  ::madvise(p, length, MADV_HUGEPAGE);
  try {
    auto data = std::make_shared<Data>(static_cast<uint8_t*>(p), length);
    // Tells the destructor to unmap. Without it the mapping would be handed to free, which accepts
    // just the allocator's own blocks.
    data->mapped_ = true;
    return data;
  } catch (const std::bad_alloc&) {
    ::munmap(p, length);
    return nullptr;
  }
}

// The release must match the way the bytes were obtained, and munmap needs the same length that
// was mapped, so bytes_, length_ and mapped_ have to stay in step.
Data::~Data() {
  if (mapped_) {
    ::munmap(bytes_, length_);
  } else {
    std::free(bytes_);
  }
}

Ref<Data> Data::CreateCopy(const void* bytes, size_t length) {
  Ref<Data> d = CreateUninitialized(length);
  // With length 0 the source may be null; the result is then an empty buffer, not null.
  if (d && length) std::copy_n(static_cast<const uint8_t*>(bytes), length, d->bytes_);
  return d;
}

// Returns null for a layout that does not fit its data or its colour space. The checks run in an
// order that lets each rely on the earlier ones for sizes that cannot overflow.
Ref<Image> Image::Create(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel,
                         size_t bytesPerRow, Ref<ColorSpace> space, uint32_t bitmapInfo,
                         Ref<Data> data, bool shouldInterpolate) {
  if (!data || width == 0 || height == 0 || bitsPerComponent != 8) return nullptr;
  if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32) {
    return nullptr;
  }
  const size_t pixelBytes = bitsPerPixel / 8;
  if (width > SIZE_MAX / pixelBytes || bytesPerRow < width * pixelBytes) return nullptr;
  // Ensures that the sum on the next line cannot wrap. bytesPerRow is at least one pixel here, so
  // the division is defined.
  if (height - 1 > (SIZE_MAX - width * pixelBytes) / bytesPerRow) return nullptr;
  // The last row needs its pixels but not its padding: 10 by 3 pixels of 4 bytes, rows 64 apart,
  // need 2 * 64 + 40 = 168 bytes, not 192.
  if (data->length() < (height - 1) * bytesPerRow + width * pixelBytes) return nullptr;
  if (!space) space = ColorSpace::CreateDeviceRGB();
  const int components = space->numberOfComponents();
  const AlphaInfo alpha = BitmapAlphaInfo(bitmapInfo);
  const int channels = static_cast<int>(pixelBytes);
  // A skipped byte takes up a slot just as real alpha does: RGB with NoneSkipLast is 3 + 1 = 4
  // channels, and grey with alpha is 2.
  const bool hasAlphaSlot = alpha != AlphaInfo::None;
  // A mask has one byte per pixel whatever its colour space, so the component count does not
  // apply.
  if (alpha == AlphaInfo::Only) {
    if (channels != 1) return nullptr;
  } else if (components + (hasAlphaSlot ? 1 : 0) != channels) {
    return nullptr;
  }
  return std::make_shared<Image>(width, height, bitsPerComponent, bitsPerPixel, bytesPerRow,
                                 std::move(space), bitmapInfo, std::move(data), shouldInterpolate);
}

// The pixels made on demand, held apart from the image so that copies can share them. The atomic
// flag lets others ask whether the pixels exist without entering call_once and waiting for a
// decode.
struct Image::PixelsOnce {
  std::once_flag once;
  std::atomic<bool> made{false};
  Ref<Data> data;
};

Ref<Image> Image::CreateFromPlanes(std::shared_ptr<const YCbCrPlanes> planes,
                                   Ref<ColorSpace> space) {
  if (!planes || planes->width == 0 || planes->height == 0) return nullptr;
  // Declares the layout that PixelsFromPlanes will write, opaque BGRA with rows 4 * width apart.
  // The two must change together. Constructed directly because Create refuses null data.
  auto image = std::make_shared<Image>(planes->width, planes->height, 8, 32, planes->width * 4,
                                       space ? std::move(space) : ColorSpace::CreateDeviceRGB(),
                                       0x2006, nullptr, false);
  image->planes_ = std::move(planes);
  image->once_ = std::make_shared<PixelsOnce>();
  return image;
}

// Answers for images made from planes; a deferred image gives false even while undecoded, and
// undecodedPixels covers that case.
bool Image::pixelsPending() const {
  return planes_ && once_ && !once_->made.load(std::memory_order_acquire);
}

Ref<Image> Image::CreateDeferred(size_t width, size_t height, Ref<ColorSpace> space,
                                 std::shared_ptr<const detail::DeferredPixels> pixels) {
  // The pixel source is kept, not run: a file that fails to decode shows up at the first use of
  // the pixels, not here.
  if (!pixels || width == 0 || height == 0) return nullptr;
  auto image = std::make_shared<Image>(width, height, 8, 32, width * 4,
                                       space ? std::move(space) : ColorSpace::CreateDeviceRGB(),
                                       0x2006, nullptr, false);
  image->deferred_ = std::move(pixels);
  image->once_ = std::make_shared<PixelsOnce>();
  return image;
}

const detail::DeferredPixels* Image::undecodedPixels() const {
  // Null once the pixels exist, so that a caller uses those instead of decoding again. once_ needs
  // no check, as it is set wherever deferred_ is.
  if (!deferred_ || once_->made.load(std::memory_order_acquire)) return nullptr;
  return deferred_.get();
}

// The first caller does the work while concurrent ones wait. The reference returned points into
// the shared PixelsOnce, so it is good as long as an image holding that lives.
const Ref<Data>& Image::PixelsFromPlanes() const {
  // call_once passes an exception on and tries again at the next call.
  std::call_once(once_->once, [this] {
    Ref<Data> d = Data::CreateUninitialized(width_ * height_ * 4);
    if (!d) throw std::bad_alloc();
    if (planes_) {
      detail::PlanesToBGRA(*planes_, d->mutableBytes(), width_ * 4);
    } else if (!deferred_->decodeInto(d->mutableBytes(), width_ * 4, /*rgbx=*/false, nullptr)) {
      throw std::bad_alloc();  // no pixels to be had
    }
    // Stored before the flag is released, so a thread that sees made as true through its acquire
    // load also sees the finished buffer.
    once_->data = std::move(d);
    once_->made.store(true, std::memory_order_release);
  });
  return once_->data;
}

// Relabels the pixels without converting their values. The models must agree because the channel
// count was checked against the old space and is not checked again.
Ref<Image> Image::CreateCopyWithColorSpace(const Ref<Image>& image, Ref<ColorSpace> space) {
  if (!image || !space || space->model() != image->colorSpace()->model()) return nullptr;
  auto copy = std::make_shared<Image>(image->width_, image->height_, image->bitsPerComponent_,
                                      image->bitsPerPixel_, image->bytesPerRow_, std::move(space),
                                      image->bitmapInfo_, image->data_, image->interpolate_);
  copy->planes_ = image->planes_;  // the same values, as the pixels are
  copy->deferred_ = image->deferred_;
  // Sharing this as well lets whichever image is read first make the pixels for both.
  copy->once_ = image->once_;
  return copy;
}

namespace {

// One pixel's channels as stored: colour (grey repeated) and alpha, with
// whether the colour is premultiplied.
struct StoredPixel {
  uint8_t r, g, b, a;
  bool premultiplied;
};

// Does no bounds check: x and y must lie inside the image. Alpha stays 255 for layouts that store
// none, so their skipped byte is ignored.
StoredPixel ReadStored(const Image& image, size_t x, size_t y) {
  const size_t pixelBytes = image.bitsPerPixel() / 8;
  const uint8_t* p = image.bytes() + y * image.bytesPerRow() + x * pixelBytes;
  uint8_t c[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < pixelBytes; ++i) c[i] = p[i];
  // 32-bit little-endian order stores the channels reversed in memory.
  if (pixelBytes == 4 && BitmapByteOrder(image.bitmapInfo()) == ByteOrder::Little32)
    std::reverse(c, c + 4);
  const AlphaInfo alpha = image.alphaInfo();
  StoredPixel px{0, 0, 0, 255,
                 alpha == AlphaInfo::PremultipliedLast || alpha == AlphaInfo::PremultipliedFirst};
  const bool gray = image.colorSpace()->model() == ColorSpaceModel::Monochrome;
  auto colour = [&](const uint8_t* v) {
    px.r = v[0];
    px.g = gray ? v[0] : v[1];
    px.b = gray ? v[0] : v[2];
  };
  switch (alpha) {
    case AlphaInfo::Only:
      // A mask has no colour, so the channels stay 0 and the pixel reads as black with the mask as
      // its alpha.
      px.a = c[0];
      break;
    case AlphaInfo::None:
    case AlphaInfo::NoneSkipLast:
      colour(c);
      break;
    case AlphaInfo::NoneSkipFirst:
      colour(c + 1);
      break;
    case AlphaInfo::Last:
    case AlphaInfo::PremultipliedLast:
      colour(c);
      // Grey with alpha is two bytes, so alpha comes right after the single grey value.
      px.a = c[gray ? 1 : 3];
      break;
    case AlphaInfo::First:
    case AlphaInfo::PremultipliedFirst:
      colour(c + 1);
      px.a = c[0];
      break;
  }
  return px;
}

// A colour channel premultiplied by alpha a. Premultiplied colour never
// exceeds alpha; input that does is clamped.
inline uint8_t PremultipliedChannel(unsigned c, unsigned a, bool premultiplied) {
  // Adding 127 rounds to the nearest value: 200 at alpha 128 gives (25600 + 127) / 255 = 100. At
  // alpha 255 the channel comes out unchanged either way.
  return premultiplied ? uint8_t(std::min(c, a)) : uint8_t((c * a + 127) / 255);
}

}  // namespace

void Image::readRGBA(size_t x, size_t y, uint8_t out[4]) const {
  StoredPixel px = ReadStored(*this, x, y);
  // Alpha 0 would divide by zero and its colour cannot be recovered, so it is returned as stored;
  // at 255 there is nothing to undo.
  if (px.premultiplied && px.a != 0 && px.a != 255) {
    const unsigned a = px.a;
    auto un = [a](uint8_t v) {
      // Rounded division: 100 at alpha 128 gives (25500 + 64) / 128 = 199. The limit catches
      // colour above its alpha, where 200 at alpha 100 would give 510 and wrap in a byte.
      return static_cast<uint8_t>(std::min(255u, (v * 255 + a / 2) / a));
    };
    px.r = un(px.r);
    px.g = un(px.g);
    px.b = un(px.b);
  }
  out[0] = px.r;
  out[1] = px.g;
  out[2] = px.b;
  out[3] = px.a;
}

void Image::copyPremultipliedBGRA(uint8_t* out, size_t outBytesPerRow) const {
  copyPremultipliedBGRARows(0, height_, out, outBytesPerRow);
}

void Image::copyPremultipliedBGRARows(size_t firstRow, size_t rows, uint8_t* out,
                                      size_t outBytesPerRow) const {
  // Keeps the byte-order bits in place, which is why the ByteOrder values below are shifted up by
  // 12 to compare.
  const uint32_t order = bitmapInfo_ & 0x7000;
  const AlphaInfo alpha = alphaInfo();
  const bool rgb = space_->model() == ColorSpaceModel::RGB;
  const bool bgraInMemory =
      rgb && bitsPerPixel_ == 32 && order == (uint32_t(ByteOrder::Little32) << 12) &&
      (alpha == AlphaInfo::PremultipliedFirst || alpha == AlphaInfo::NoneSkipFirst);
  const bool rgbOrderInMemory =
      rgb && bitsPerPixel_ == 32 && (order == 0 || order == (uint32_t(ByteOrder::Big32) << 12));
  const bool rgbxInMemory = rgbOrderInMemory && alpha == AlphaInfo::NoneSkipLast;
  // RGBA as a game hands its frames over, alpha straight or premultiplied.
  const bool rgbaInMemory =
      rgbOrderInMemory && (alpha == AlphaInfo::Last || alpha == AlphaInfo::PremultipliedLast);
  // Rows past the image's end are skipped and their part of out is left untouched. out begins with
  // firstRow, not with row 0, so a band can go into a buffer of its own.
  for (size_t y = firstRow; y < firstRow + rows && y < height_; ++y) {
    uint8_t* dst = out + (y - firstRow) * outBytesPerRow;
    const uint8_t* src = bytes() + y * bytesPerRow_;
    if (bgraInMemory) {
      // Already the layout asked for; an opaque image's skipped byte is set.
      std::copy_n(src, width_ * 4, dst);
      if (alpha == AlphaInfo::NoneSkipFirst)
        for (size_t x = 0; x < width_; ++x) dst[x * 4 + 3] = 255;
      continue;
    }
    if (rgbxInMemory) {
      for (size_t x = 0; x < width_; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
      continue;
    }
    if (rgbaInMemory) {
      // The same values as the pixel-by-pixel reading below, without it.
      const bool premultiplied = alpha == AlphaInfo::PremultipliedLast;
      for (size_t x = 0; x < width_; ++x, src += 4, dst += 4) {
        const unsigned a = src[3];
        // At full alpha both forms of PremultipliedChannel return the channel itself, so this
        // skips the arithmetic without changing the result.
        if (a == 255) {
          dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
        } else {
          dst[0] = PremultipliedChannel(src[2], a, premultiplied);
          dst[1] = PremultipliedChannel(src[1], a, premultiplied);
          dst[2] = PremultipliedChannel(src[0], a, premultiplied);
        }
        dst[3] = uint8_t(a);
      }
      continue;
    }
    // Handles the remaining layouts: grey, masks, 24-bit RGB, alpha-first in big-endian order and
    // straight alpha in little-endian order.
    for (size_t x = 0; x < width_; ++x, dst += 4) {
      const StoredPixel px = ReadStored(*this, x, y);
      dst[0] = PremultipliedChannel(px.b, px.a, px.premultiplied);
      dst[1] = PremultipliedChannel(px.g, px.a, px.premultiplied);
      dst[2] = PremultipliedChannel(px.r, px.a, px.premultiplied);
      dst[3] = px.a;
    }
  }
}

}  // namespace platform
