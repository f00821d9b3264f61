// Graphics vocabulary: geometry, affine and 3D transforms, colour spaces,
// colours, paths, byte buffers and images.
//
// Models: points, sizes and rectangles in doubles; 4x4 transforms with
// row-vector convention (a point p maps to p * M, so Concat(a, b) applies a
// first, then b); colour spaces known by the platform's names, or made from
// an ICC profile, each with its model and whether it uses extended range;
// immutable images over a shared byte buffer (the image does not copy the
// bytes it is made over). Colour conversion between spaces happens where an
// image is drawn into a bitmap context (imaging.h); elsewhere pixel values
// are taken as they are. Leaves out: patterns, gradients, text.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base.h"

namespace platform {

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;
  friend bool operator==(const Rect&, const Rect&) = default;

  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  double width() const { return size.width; }
  double height() const { return size.height; }
  bool contains(Point p) const {
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
};

inline Rect MakeRect(double x, double y, double w, double h) {
  return Rect{{x, y}, {w, h}};
}
inline bool RectEqualToRect(const Rect& a, const Rect& b) {
  return a == b;
}
inline constexpr Rect kRectZero{};

// Maps (x, y) to (a x + c y + tx, b x + d y + ty).
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
};

// A 4x4 transform; a point (x, y, z, 1) maps to the row vector times this
// matrix. The affine (a, b, c, d, tx, ty) sits at m11, m12, m21, m22, m41, m42.
struct Transform3D {
  double m11 = 1, m12 = 0, m13 = 0, m14 = 0;
  double m21 = 0, m22 = 1, m23 = 0, m24 = 0;
  double m31 = 0, m32 = 0, m33 = 1, m34 = 0;
  double m41 = 0, m42 = 0, m43 = 0, m44 = 1;
  friend bool operator==(const Transform3D&, const Transform3D&) = default;
};

PLATFORM_API extern const Transform3D kTransform3DIdentity;
// Inline: the critter overlay makes tens of thousands of these a chunk.
inline Transform3D Transform3DMakeAffineTransform(const AffineTransform& t) {
  Transform3D m;
  m.m11 = t.a;
  m.m12 = t.b;
  m.m21 = t.c;
  m.m22 = t.d;
  m.m41 = t.tx;
  m.m42 = t.ty;
  return m;
}
PLATFORM_API Transform3D Transform3DMakeScale(double sx, double sy, double sz);
PLATFORM_API Transform3D Transform3DMakeTranslation(double tx, double ty, double tz);
// a first, then b.
PLATFORM_API Transform3D Transform3DConcat(const Transform3D& a, const Transform3D& b);
// t first, then the scale / translation.
PLATFORM_API Transform3D Transform3DScale(const Transform3D& t, double sx, double sy, double sz);
PLATFORM_API Transform3D Transform3DTranslate(const Transform3D& t, double tx, double ty,
                                              double tz);
PLATFORM_API bool Transform3DIsIdentity(const Transform3D& t);
// The 2D part (ignores z and perspective).
PLATFORM_API AffineTransform Transform3DGetAffineTransform(const Transform3D& t);

// ---- Colour spaces --------------------------------------------------------

class Data;

enum class ColorSpaceModel { Monochrome, RGB };

// Names accepted by ColorSpace::CreateWithName: the platform's own constant
// names, which is also what name() reports.
inline constexpr std::string_view kColorSpaceSRGB = "kCGColorSpaceSRGB";
inline constexpr std::string_view kColorSpaceLinearSRGB = "kCGColorSpaceLinearSRGB";
inline constexpr std::string_view kColorSpaceDisplayP3 = "kCGColorSpaceDisplayP3";
inline constexpr std::string_view kColorSpaceAdobeRGB1998 = "kCGColorSpaceAdobeRGB1998";
inline constexpr std::string_view kColorSpaceITUR_709 = "kCGColorSpaceITUR_709";
inline constexpr std::string_view kColorSpaceExtendedSRGB = "kCGColorSpaceExtendedSRGB";
inline constexpr std::string_view kColorSpaceExtendedLinearSRGB = "kCGColorSpaceExtendedLinearSRGB";
inline constexpr std::string_view kColorSpaceExtendedDisplayP3 = "kCGColorSpaceExtendedDisplayP3";
inline constexpr std::string_view kColorSpaceGenericGray = "kCGColorSpaceGenericGrayGamma2_2";
inline constexpr std::string_view kColorSpaceExtendedGray = "kCGColorSpaceExtendedGray";

class PLATFORM_API ColorSpace {
 public:
  // Null for a name that is not known.
  static Ref<ColorSpace> CreateWithName(std::string_view name);
  // Device RGB has no name.
  static Ref<ColorSpace> CreateDeviceRGB();
  static Ref<ColorSpace> CreateDeviceGray();
  // A colour space described by an ICC profile (an RGB or grey one); null
  // when the bytes are not such a profile. It has no name.
  static Ref<ColorSpace> CreateWithICCData(Ref<Data> profile);

  // Empty when the colour space has no name.
  const std::string& name() const { return name_; }
  ColorSpaceModel model() const { return model_; }
  bool usesExtendedRange() const { return extendedRange_; }
  int numberOfComponents() const { return model_ == ColorSpaceModel::RGB ? 3 : 1; }
  // The ICC profile the space was made from; null for named and device spaces.
  const Ref<Data>& iccData() const { return icc_; }
  bool operator==(const ColorSpace& o) const {
    return name_ == o.name_ && model_ == o.model_ && extendedRange_ == o.extendedRange_ &&
           icc_ == o.icc_;
  }

  ColorSpace(std::string name, ColorSpaceModel model, bool extendedRange, Ref<Data> icc = nullptr)
      : name_(std::move(name)), model_(model), extendedRange_(extendedRange), icc_(std::move(icc)) {}

 private:
  std::string name_;
  ColorSpaceModel model_;
  bool extendedRange_;
  Ref<Data> icc_;
};

// A colour: components in its colour space (grey spaces use red for the
// level), alpha not premultiplied.
struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  Ref<ColorSpace> space;  // null means sRGB
  bool operator==(const Color& o) const {
    return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
  }
  static Color RGBA(double r, double g, double b, double a) { return Color{r, g, b, a, nullptr}; }
};

// ---- Paths ------------------------------------------------------------------

class PLATFORM_API Path {
 public:
  enum class Op { MoveTo, LineTo, CurveTo, Close };
  struct Element {
    Op op;
    Point points[3];
  };

  static Ref<Path> Create() { return std::make_shared<Path>(); }
  void moveTo(Point p);
  void lineTo(Point p);
  void curveTo(Point c1, Point c2, Point end);
  void closeSubpath();
  void addRect(const Rect& r);
  // Corners of radius (rx, ry), clamped to half the rectangle's size.
  void addRoundedRect(const Rect& r, double cornerWidth, double cornerHeight);
  const std::vector<Element>& elements() const { return elements_; }
  bool isEmpty() const { return elements_.empty(); }

 private:
  std::vector<Element> elements_;
};

// ---- Bytes and images ---------------------------------------------------------

// A growable byte buffer, shared by reference (the stand-in for a data
// object). An image made over it reads its bytes, it does not copy them.
class PLATFORM_API Data {
 public:
  static Ref<Data> Create(size_t length);  // zero-filled; null when it cannot be allocated
  // For a writer that fills every byte: the bytes are left as they come.
  static Ref<Data> CreateUninitialized(size_t length);
  static Ref<Data> CreateCopy(const void* bytes, size_t length);
  // Zero-filled memory for a large picture that will be written whole: in
  // large pages where the system has them, so writing it faults a few
  // hundred times instead of once every 4 KiB. Null as Create.
  static Ref<Data> CreateForPixels(size_t length);
  // Takes over bytes from std::malloc or std::calloc; frees them with std::free.
  Data(uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}
  ~Data();
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
  uint8_t* mutableBytes() { return bytes_; }
  const uint8_t* bytes() const { return bytes_; }
  size_t length() const { return length_; }

 private:
  uint8_t* bytes_;  // owned; zeroed pages come from the system lazily
  size_t length_;
  bool mapped_ = false;  // a mapping of its own (CreateForPixels), not std::malloc's
};

enum class AlphaInfo {
  None = 0,
  PremultipliedLast = 1,   // RGBA, colour premultiplied
  PremultipliedFirst = 2,  // ARGB, colour premultiplied
  Last = 3,                // RGBA, not premultiplied
  First = 4,               // ARGB, not premultiplied
  NoneSkipLast = 5,
  NoneSkipFirst = 6,
  Only = 7,
};

enum class ByteOrder { Default = 0, Little16 = 1, Little32 = 2, Big16 = 3, Big32 = 4 };

// Bitmap info: alpha info in the low 5 bits, byte order in bits 12 to 14.
inline uint32_t BitmapInfo(AlphaInfo a, ByteOrder o = ByteOrder::Default) {
  return static_cast<uint32_t>(a) | (static_cast<uint32_t>(o) << 12);
}
inline AlphaInfo BitmapAlphaInfo(uint32_t info) {
  return static_cast<AlphaInfo>(info & 0x1f);
}
inline ByteOrder BitmapByteOrder(uint32_t info) {
  return static_cast<ByteOrder>((info >> 12) & 0x7);
}

struct YCbCrPlanes;  // inside the stand-in
namespace detail {
class DeferredPixels;  // inside the stand-in: pixels a decoder makes when first needed
}  // namespace detail

// An immutable bitmap image over a byte buffer. Rows run top to bottom: row 0
// is the image's top row.
class PLATFORM_API Image {
 public:
  // Returns null when the description does not fit the data (too short, a
  // layout that is not supported: 8 bits per component with 8, 16, 24 or 32
  // bits per pixel).
  static Ref<Image> Create(size_t width, size_t height, size_t bitsPerComponent,
                           size_t bitsPerPixel, size_t bytesPerRow, Ref<ColorSpace> space,
                           uint32_t bitmapInfo, Ref<Data> data, bool shouldInterpolate = false);
  // The same pixels labelled with another colour space (not converted).
  static Ref<Image> CreateCopyWithColorSpace(const Ref<Image>& image, Ref<ColorSpace> space);

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t bitsPerComponent() const { return bitsPerComponent_; }
  size_t bitsPerPixel() const { return bitsPerPixel_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  const Ref<ColorSpace>& colorSpace() const { return space_; }
  uint32_t bitmapInfo() const { return bitmapInfo_; }
  AlphaInfo alphaInfo() const { return BitmapAlphaInfo(bitmapInfo_); }
  bool shouldInterpolate() const { return interpolate_; }
  // An image made from a JPEG's planes, or left undecoded, makes its pixels
  // the first time they are read here (it throws std::bad_alloc when there
  // is no memory for them or the decode fails).
  const Ref<Data>& data() const { return data_ ? data_ : PixelsFromPlanes(); }
  const uint8_t* bytes() const { return data()->bytes(); }
  // Reads one pixel as straight (not premultiplied) RGBA, 8 bits each.
  void readRGBA(size_t x, size_t y, uint8_t out[4]) const;
  // Writes every pixel as premultiplied B, G, R, A bytes (cairo's ARGB32 on
  // a little-endian machine), rows outBytesPerRow apart.
  void copyPremultipliedBGRA(uint8_t* out, size_t outBytesPerRow) const;
  // The same for rows firstRow to firstRow + rows - 1 only (out holds row
  // firstRow first).
  void copyPremultipliedBGRARows(size_t firstRow, size_t rows, uint8_t* out,
                                 size_t outBytesPerRow) const;

  // Inside the stand-in: an opaque B, G, R, X image of a JPEG's 4:2:0
  // planes (an image source's), its pixels made from them when first read;
  // until then, drawing it whole at its own size converts the planes
  // straight into the destination.
  static Ref<Image> CreateFromPlanes(std::shared_ptr<const YCbCrPlanes> planes,
                                     Ref<ColorSpace> space);
  // The planes the pixels come from, or null.
  const std::shared_ptr<const YCbCrPlanes>& storedPlanes() const { return planes_; }
  // True while the pixels are still only planes.
  bool pixelsPending() const;

  // Inside the stand-in: an opaque B, G, R, X image whose pixels a decoder
  // makes when they are first read, or straight into a context's memory
  // when the image is drawn there whole at its own size.
  static Ref<Image> CreateDeferred(size_t width, size_t height, Ref<ColorSpace> space,
                                   std::shared_ptr<const detail::DeferredPixels> pixels);
  // The decoder while the pixels have not been made, else null.
  const detail::DeferredPixels* undecodedPixels() const;

  Image(size_t w, size_t h, size_t bpc, size_t bpp, size_t bpr, Ref<ColorSpace> s, uint32_t info,
        Ref<Data> d, bool interp)
      : width_(w),
        height_(h),
        bitsPerComponent_(bpc),
        bitsPerPixel_(bpp),
        bytesPerRow_(bpr),
        space_(std::move(s)),
        bitmapInfo_(info),
        data_(std::move(d)),
        interpolate_(interp) {}

 private:
  size_t width_, height_, bitsPerComponent_, bitsPerPixel_, bytesPerRow_;
  Ref<ColorSpace> space_;
  uint32_t bitmapInfo_;
  Ref<Data> data_;
  bool interpolate_;
  std::shared_ptr<const YCbCrPlanes> planes_;
  std::shared_ptr<const detail::DeferredPixels> deferred_;
  struct PixelsOnce;  // the pixels of an image made from planes or a decoder, once made
  std::shared_ptr<PixelsOnce> once_;
  const Ref<Data>& PixelsFromPlanes() const;
};

}  // namespace platform
