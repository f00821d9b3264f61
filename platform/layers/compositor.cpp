// The compositor: renders a window at a media time from the render tree
// into an RGBA image with cairo, and the PNG and pixel helpers around it.
//
// Models: the content view's own frame (the colour or the stretched image
// that the host set), then the view hierarchy, each view's subviews in order,
// placed by frame in the superview's coordinates (honouring its isFlipped);
// a view that hosts a layer shows that layer tree at its presentation values
// at the given time. Per layer: bounds, position, anchor point and transform
// (its 2D part: m11 m12 m21 m22 m41 m42), geometry flipped, masks to bounds
// (clip to bounds), a mask (only its alpha counts), background colour,
// contents with contents rectangle and gravity, the path of a shape layer
// with its fill colour and rule, opacity (applied to the layer together with
// its sublayers), hidden, sublayer order (first at the bottom). A Metal
// layer's contents stand for the game's frame and are not drawn; the host's
// content colour or image of the view is drawn in their place.
// Contents scale with a linear filter (averaging over the covered pixels
// when shrinking), as layers do by default; colour components are clamped to
// 0 to 1 (NaN as 0) when drawn. Whatever finite geometry a layer holds, the
// window renders: fills and clips go to cairo in device pixels, clipped
// first to the window (device_geometry.h), and a layer whose map is nearly
// singular, or whose contents cairo cannot sample, draws nothing.
// Leaves out: perspective and z, colour management (pixel values are taken
// as they are), shadows, borders, corner radii, other scaling filters.
//
// The vertical axis. Device pixels have row 0 at the top. Windows and
// unflipped views have their origin at the bottom left, y up; a flipped view
// has it at the top left, y down. The root of a hosted layer tree fills its
// view, and the root's own space is y-up like an unflipped view whatever the
// view's isFlipped. A geometry-flipped layer flips the space of its
// sublayers (origin at the top left of its bounds, y down); every flip
// toggles whether a layer's space is y-down. Contents always show upright:
// in a y-down space the unit square's corner (0, 0) shows the contents
// rectangle's top-left corner and the rectangle's y runs down from the
// image's top row; in a y-up space (0, 0) shows the bottom-left corner and y
// runs up from the image's bottom row. Transforms and contents rectangles
// follow this one convention.
//
// Converted images are cached per Image object (weakly: an entry goes when
// its image does), so layers that share an atlas convert it once; so are the
// smaller levels that shrunk contents sample (each made straight from the
// image's pixels), until a render no longer samples them, and the linear
// samples of small regions drawn again at the same scale and pixel phase
// (sprites of one cell), until a render no longer draws them. Groups,
// masks and the drawing of such samples use working surfaces of the frame's
// size that are kept from render to render, so a steady frame takes no
// fresh memory. Main thread only.

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "device_geometry.h"
#include "layer_node.h"
#include "platform/host.h"

namespace platform {

namespace {

// ---- Images as cairo surfaces -----------------------------------------------------

// Pixels of the frame being drawn are kept in the order the finished image
// has (R, G, B, A in memory), so no pass over the frame reorders them at the
// end: on a little-endian machine cairo's ARGB32 word is B, G, R, A in
// memory, and since every operation the compositor uses (source over, alpha,
// masks by alpha, filters) treats red and blue alike, handing cairo colours
// and images with red and blue exchanged yields R, G, B, A. A big-endian
// machine keeps cairo's order and reorders once at the end.
constexpr bool kDrawInRGBAOrder = std::endian::native == std::endian::little;

// Exchanges the first and third byte of every pixel of a surface.
void ExchangeRedAndBlue(cairo_surface_t* s) {
  uint8_t* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  for (int y = 0; y < h; ++y) {
    auto* words = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const uint32_t v = words[x];
      words[x] = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
    }
  }
}

// A new ARGB32 (premultiplied, native order) surface with the image's
// pixels, red and blue exchanged when asked; null when cairo cannot make one.
cairo_surface_t* ConvertImage(const Image& image, bool exchangeRedAndBlue = false) {
  const int w = static_cast<int>(image.width()), h = static_cast<int>(image.height());
  if (w <= 0 || h <= 0 || image.width() > 32767 || image.height() > 32767) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_surface_flush(s);
  image.copyPremultipliedBGRA(cairo_image_surface_get_data(s),
                              static_cast<size_t>(cairo_image_surface_get_stride(s)));
  if (exchangeRedAndBlue) ExchangeRedAndBlue(s);
  cairo_surface_mark_dirty(s);
  return s;
}

// A small region of an image as sampled onto whole device pixels: which
// level, and the map from the region's pixels to the level's (axis-aligned,
// so the region's row y samples the level at yy (y + 0.5) + y0).
struct SampledKey {
  cairo_surface_t* level;
  double xx, yy, x0, y0;
  int width, height;
  bool operator==(const SampledKey&) const = default;
};
struct SampledKeyHash {
  size_t operator()(const SampledKey& k) const {
    size_t h = std::hash<const void*>()(k.level);
    for (double v : {k.xx, k.yy, k.x0, k.y0}) h = h * 1000003u ^ std::hash<double>()(v);
    return h * 1000003u ^ size_t(k.width) << 16 ^ size_t(k.height);
  }
};
// The filtered samples of such a region, made once it is drawn a second
// time (sprites of one cell at one scale and pixel phase, drawn in many
// places or frames); null until then.
struct Sampled {
  cairo_surface_t* surface = nullptr;
  uint64_t lastRender = 0;
};

// A smaller level of an image: level k is 2^k times smaller along each axis
// (sizes rounded up), as k halvings would make it.
struct Level {
  cairo_surface_t* surface = nullptr;  // null while no render samples it
  uint64_t lastRender = 0;             // the last render that sampled it
};

// An image as cairo surfaces: its own pixels (level 0), the smaller levels
// that renders sample (each made straight from level 0 when first needed,
// and dropped at the start of a render once the one before did not sample
// it), for shrinking without sampling every pixel of a large picture in every
// frame, and its sampled regions. Only the levels in use take memory: a
// picture shown at an eighth of its size keeps one sixty-fourth of its
// pixels' bytes, not the levels in between.
struct CachedSurface {
  std::weak_ptr<Image> image;
  cairo_surface_t* surface = nullptr;
  Ref<Data> pixels;           // what surface reads when it wraps the image's own bytes
  std::vector<Level> levels;  // levels[k - 1]: level k
  std::unordered_map<SampledKey, Sampled, SampledKeyHash> sampled;
};

// Renders so far, and the bytes of every sampled region kept.
uint64_t gRenders = 0;
size_t gSampledBytes = 0;
constexpr size_t kMaxSampledBytes = size_t{32} << 20;
constexpr int kMaxSampledPixels = 256 * 256;  // per region: sprites, not pictures

void DropSampled(CachedSurface& c,
                 std::unordered_map<SampledKey, Sampled, SampledKeyHash>::iterator it) {
  if (it->second.surface) {
    gSampledBytes -= size_t(it->first.width) * size_t(it->first.height) * 4;
    cairo_surface_destroy(it->second.surface);
  }
  c.sampled.erase(it);
}

// Never destroyed (layers held by module state may outlive statics).
std::unordered_map<const Image*, CachedSurface>& SurfaceCache() {
  static auto* cache = new std::unordered_map<const Image*, CachedSurface>;
  return *cache;
}

// Releases a level, with the regions sampled from it (a level made later may
// be given the same address).
void DropLevel(CachedSurface& c, Level& level) {
  for (auto s = c.sampled.begin(); s != c.sampled.end();) {
    auto next = std::next(s);
    if (s->first.level == level.surface) DropSampled(c, s);
    s = next;
  }
  cairo_surface_destroy(level.surface);
  level.surface = nullptr;
}

void Destroy(CachedSurface& c) {
  while (!c.sampled.empty()) DropSampled(c, c.sampled.begin());
  cairo_surface_destroy(c.surface);
  for (Level& level : c.levels) cairo_surface_destroy(level.surface);
}

// ---- Working surfaces kept across renders ---------------------------------------

// A group (a layer drawn with its sublayers before its opacity or mask
// applies), the mask it applies, and the samples of a region are drawn on
// working surfaces of the frame's size, in the frame's device pixels. They
// are kept from one render to the next instead of being made for each: at a
// full HD frame a masked, fading picture needs three of up to 8 MB, and
// memory freed and taken again every frame is handed back to the system and
// faulted in afresh, page by page, which costs more than drawing. A surface
// that no render used for kKeptRenders renders is released. Each use clears
// only the area it draws on. Main thread only, as the compositor is.
struct WorkingSurface {
  cairo_surface_t* surface;
  uint64_t lastRender;
};
constexpr uint64_t kKeptRenders = 60;
// Tags the working surfaces, so a fill can tell them from the frame.
const cairo_user_data_key_t kWorkingSurfaceKey{};

// The free working surfaces; never destroyed (as SurfaceCache).
std::vector<WorkingSurface>& FreeWorkingSurfaces() {
  static auto* free = new std::vector<WorkingSurface>;
  return *free;
}

// A w by h ARGB32 surface whose pixels are left as its last use left them;
// null when cairo cannot make one. Hand it back with ReleaseWorkingSurface.
cairo_surface_t* AcquireWorkingSurface(int w, int h) {
  auto& free = FreeWorkingSurfaces();
  for (auto it = free.begin(); it != free.end(); ++it) {
    if (cairo_image_surface_get_width(it->surface) == w &&
        cairo_image_surface_get_height(it->surface) == h) {
      cairo_surface_t* s = it->surface;
      free.erase(it);
      return s;
    }
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_set_user_data(s, &kWorkingSurfaceKey, s, nullptr) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

void ReleaseWorkingSurface(cairo_surface_t* s) {
  if (s) FreeWorkingSurfaces().push_back({s, gRenders});
}

bool IsWorkingSurface(cairo_surface_t* s) {
  return cairo_surface_get_user_data(s, &kWorkingSurfaceKey) != nullptr;
}

// Releases the working surfaces that the last kKeptRenders renders did not
// use (a window resized, closed, or drawn without groups for a while).
void DropUnusedWorkingSurfaces() {
  std::erase_if(FreeWorkingSurfaces(), [](const WorkingSurface& s) {
    if (s.lastRender + kKeptRenders >= gRenders) return false;
    cairo_surface_destroy(s.surface);
    return true;
  });
}

// At the start of a render: drops the surfaces of images that are gone, and
// the levels and sampled regions that the last render did not use.
void DropExpiredSurfaces() {
  ++gRenders;
  DropUnusedWorkingSurfaces();
  auto& cache = SurfaceCache();
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->second.image.expired()) {
      Destroy(it->second);
      it = cache.erase(it);
    } else {
      auto& sampled = it->second.sampled;
      for (auto s = sampled.begin(); s != sampled.end();) {
        auto next = std::next(s);
        if (s->second.lastRender + 1 < gRenders) DropSampled(it->second, s);
        s = next;
      }
      auto& levels = it->second.levels;
      for (Level& level : levels)
        if (level.surface && level.lastRender + 1 < gRenders) DropLevel(it->second, level);
      while (!levels.empty() && !levels.back().surface) levels.pop_back();
      ++it;
    }
  }
}

// An opaque R, G, B, X image in memory is already cairo's RGB24 in the
// drawing order (kDrawInRGBAOrder): the surface reads its bytes in place.
bool WrapsInPlace(const Image& image) {
  const uint32_t order = image.bitmapInfo() & 0x7000;
  return kDrawInRGBAOrder && image.bitsPerPixel() == 32 &&
         image.alphaInfo() == AlphaInfo::NoneSkipLast &&
         image.colorSpace()->model() == ColorSpaceModel::RGB &&
         (order == 0 || order == (uint32_t(ByteOrder::Big32) << 12)) &&
         image.bytesPerRow() % 4 == 0 && image.width() <= 32767 && image.height() <= 32767;
}

// The cached surfaces of image (owned by the cache), in the drawing order
// (kDrawInRGBAOrder); null when it cannot be converted.
CachedSurface* SurfacesFor(const Ref<Image>& image) {
  auto& cache = SurfaceCache();
  auto it = cache.find(image.get());
  if (it != cache.end()) {
    // The same address may belong to a newer image once the old one died.
    if (it->second.image.lock() == image) return &it->second;
    Destroy(it->second);
    cache.erase(it);
  }
  CachedSurface entry;
  entry.image = image;
  if (WrapsInPlace(*image)) {
    entry.surface = cairo_image_surface_create_for_data(
        const_cast<uint8_t*>(image->bytes()), CAIRO_FORMAT_RGB24, int(image->width()),
        int(image->height()), int(image->bytesPerRow()));
    entry.pixels = image->data();
    if (cairo_surface_status(entry.surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(entry.surface);
      return nullptr;
    }
  } else {
    entry.surface = ConvertImage(*image, kDrawInRGBAOrder);
    if (!entry.surface) return nullptr;
  }
  return &(cache[image.get()] = std::move(entry));
}

// ---- Smaller levels ---------------------------------------------------------------

// A level being made: its new surface (width x height, of src's format) and
// both surfaces' pixels, flushed for direct access. Done() marks the level's
// pixels as written and hands it over.
struct LevelInProgress {
  cairo_surface_t* dst = nullptr;
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  size_t si = 0, so = 0;  // strides
  bool opaque = false;    // RGB24: its fourth byte is kept at 255

  cairo_surface_t* done() const {
    cairo_surface_mark_dirty(dst);
    return dst;
  }
};

// Null `dst` when cairo cannot make the surface.
LevelInProgress StartLevel(cairo_surface_t* src, int width, int height) {
  LevelInProgress l;
  const cairo_format_t format = cairo_image_surface_get_format(src);
  l.dst = cairo_image_surface_create(format, width, height);
  if (cairo_surface_status(l.dst) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(l.dst);
    l.dst = nullptr;
    return l;
  }
  cairo_surface_flush(src);
  cairo_surface_flush(l.dst);
  l.in = cairo_image_surface_get_data(src);
  l.out = cairo_image_surface_get_data(l.dst);
  l.si = size_t(cairo_image_surface_get_stride(src));
  l.so = size_t(cairo_image_surface_get_stride(l.dst));
  l.opaque = format == CAIRO_FORMAT_RGB24;
  return l;
}

// Level 1 of src: a surface of half the size (rounded up), each pixel the
// mean of the two by two it covers (edges repeated); null when cairo cannot
// make one.
cairo_surface_t* Halve(cairo_surface_t* src) {
  const int w = cairo_image_surface_get_width(src), h = cairo_image_surface_get_height(src);
  const int hw = (w + 1) / 2, hh = (h + 1) / 2;
  const LevelInProgress level = StartLevel(src, hw, hh);
  if (!level.dst) return nullptr;
  const auto& [dst, in, out, si, so, opaque] = level;
  const int pairs = w / 2;  // output pixels with two source columns
  for (int y = 0; y < hh; ++y) {
    const uint8_t* r0 = in + size_t(2 * y) * si;
    const uint8_t* r1 = in + size_t(std::min(2 * y + 1, h - 1)) * si;
    uint8_t* o = out + size_t(y) * so;
    // Two source pixels of each row at a time, in 16-bit lanes.
    using U8x8 = uint8_t __attribute__((vector_size(8)));
    using U16x8 = uint16_t __attribute__((vector_size(16)));
    using U16x4 = uint16_t __attribute__((vector_size(8)));
    using U8x4 = uint8_t __attribute__((vector_size(4)));
    for (int x = 0; x < pairs; ++x) {
      U8x8 top, bottom;
      std::memcpy(&top, r0 + size_t(x) * 8, 8);
      std::memcpy(&bottom, r1 + size_t(x) * 8, 8);
      const U16x8 sum =
          __builtin_convertvector(top, U16x8) + __builtin_convertvector(bottom, U16x8);
      const U16x4 four = __builtin_shufflevector(sum, sum, 0, 1, 2, 3) +
                         __builtin_shufflevector(sum, sum, 4, 5, 6, 7) + 2;
      const U8x4 mean = __builtin_convertvector(four >> 2, U8x4);
      std::memcpy(o + size_t(x) * 4, &mean, 4);
    }
    if (w % 2)  // the last column alone
      for (int c = 0; c < 4; ++c) {
        const int x = (w - 1) * 4 + c;
        o[pairs * 4 + c] = uint8_t((r0[x] + r1[x] + 1) >> 1);
      }
    if (opaque)
      for (int x = 0; x < hw; ++x) o[x * 4 + 3] = 255;
  }
  return level.done();
}

// A level-0 index along one axis and how many times the halvings to a level
// take it.
struct Tap {
  int index;
  int weight;
};

// The level-0 indices that the last index of level k takes along an axis of
// n pixels, with their weights (adding up to 2^k). Index i of level j
// averages 2i and min(2i + 1, size - 1) of level j - 1, so every other index
// of level k takes its 2^k level-0 pixels once each; only the last, where a
// size on the way is odd, takes the edge pixels more than once.
std::vector<Tap> LastTaps(int n, int k) {
  std::vector<int> sizes{n};
  for (int j = 1; j <= k; ++j) sizes.push_back((sizes.back() + 1) / 2);
  std::vector<Tap> taps{{sizes[k] - 1, 1}}, below;
  for (int j = k; j > 0; --j) {
    below.clear();
    for (const Tap& t : taps)
      for (int i : {2 * t.index, std::min(2 * t.index + 1, sizes[j - 1] - 1)}) {
        if (!below.empty() && below.back().index == i) {
          below.back().weight += t.weight;
        } else {
          below.push_back({i, t.weight});
        }
      }
    std::swap(taps, below);
  }
  return taps;
}

// A row of level 0 that a row of the level takes, and how many times.
struct SourceRow {
  const uint8_t* pixels;
  int weight;
};

// Four pixels' channels in 16-bit lanes, and one pixel's.
using U8x16 = uint8_t __attribute__((vector_size(16)));
using U8x4 = uint8_t __attribute__((vector_size(4)));
using U16x16 = uint16_t __attribute__((vector_size(32)));
using U16x8 = uint16_t __attribute__((vector_size(16)));
using U16x4 = uint16_t __attribute__((vector_size(8)));
using U64x4 = uint64_t __attribute__((vector_size(32)));

// Adds the four pixels at p to sum (passed by reference: without AVX a
// 32-byte vector has no register to travel in).
inline void AddFourPixels(U16x16& sum, const uint8_t* p) {
  U8x16 v;
  std::memcpy(&v, p, 16);
  sum += __builtin_convertvector(v, U16x16);
}

// The four pixels' sums of s as one pixel's.
inline U16x4 FoldFour(const U16x16& s) {
  const U16x8 two = __builtin_shufflevector(s, s, 0, 1, 2, 3, 4, 5, 6, 7) +
                    __builtin_shufflevector(s, s, 8, 9, 10, 11, 12, 13, 14, 15);
  return __builtin_shufflevector(two, two, 0, 1, 2, 3) +
         __builtin_shufflevector(two, two, 4, 5, 6, 7);
}

// As FoldFour, into 64-bit sums, and clears s.
inline void FoldFourInto(U16x16& s, U64x4& sum) {
  using U32x16 = uint32_t __attribute__((vector_size(64)));
  using U32x8 = uint32_t __attribute__((vector_size(32)));
  using U32x4 = uint32_t __attribute__((vector_size(16)));
  const U32x16 wide = __builtin_convertvector(s, U32x16);
  const U32x8 two = __builtin_shufflevector(wide, wide, 0, 1, 2, 3, 4, 5, 6, 7) +
                    __builtin_shufflevector(wide, wide, 8, 9, 10, 11, 12, 13, 14, 15);
  const U32x4 one = __builtin_shufflevector(two, two, 0, 1, 2, 3) +
                    __builtin_shufflevector(two, two, 4, 5, 6, 7);
  sum += __builtin_convertvector(one, U64x4);
  s = U16x16{};
}

// One row of level K (2 to 4), its first `whole` pixels (those that take
// 2^K level-0 columns once each) from rows, which take 2^K level-0 rows once
// each unless weighted. A pixel's sums (at most 256 values of 255) fit
// 16-bit lanes, and each pixel's rows are read side by side.
template <int K>
void ShrinkRow(const SourceRow* rows, int count, bool weighted, int whole, uint8_t* out) {
  constexpr int kSpan = 1 << K, kChunks = kSpan / 4;
  const U16x4 round = U16x4{} + uint16_t(1 << (2 * K - 1));
  for (int x = 0; x < whole; ++x) {
    const size_t at = size_t(x) * kSpan * 4;
    U16x16 sum{};
    if (!weighted) {
      for (int r = 0; r < kSpan; ++r)
        for (int c = 0; c < kChunks; ++c) AddFourPixels(sum, rows[r].pixels + at + c * 16);
    } else {
      for (int r = 0; r < count; ++r) {
        U16x16 s{};
        for (int c = 0; c < kChunks; ++c) AddFourPixels(s, rows[r].pixels + at + c * 16);
        sum += s * uint16_t(rows[r].weight);
      }
    }
    const U8x4 mean = __builtin_convertvector((FoldFour(sum) + round) >> (2 * K), U8x4);
    std::memcpy(out + size_t(x) * 4, &mean, 4);
  }
}

// As ShrinkRow, for a level k of 5 or more: one level-0 row after another
// (so 32 or more rows are not read at once), the pixels' running sums in
// partial (16-bit lanes, folded into sums before they could overflow).
void ShrinkRowFar(int k, const SourceRow* rows, int count, bool weighted, int whole, uint8_t* out,
                  std::vector<U16x16>& partial, std::vector<U64x4>& sums) {
  const int chunks = 1 << (k - 2);  // of four pixels, in a level-0 row of a pixel
  const U64x4 round = U64x4{} + (uint64_t{1} << (2 * k - 1));
  partial.assign(size_t(whole), U16x16{});
  sums.assign(size_t(whole), U64x4{});
  int added = 0;  // values of up to 255 in each lane of partial
  for (int r = 0; r < count; ++r) {
    const bool once = !weighted || rows[r].weight == 1;
    for (int c0 = 0; c0 < chunks; c0 += 256) {
      const int c1 = std::min(chunks, c0 + 256);
      if (!once || added + (c1 - c0) > 256) {
        for (int x = 0; x < whole; ++x) FoldFourInto(partial[size_t(x)], sums[size_t(x)]);
        added = 0;
      }
      for (int x = 0; x < whole; ++x) {
        const uint8_t* at = rows[r].pixels + (size_t(x) << (k + 2));
        U16x16 s = partial[size_t(x)];
        for (int c = c0; c < c1; ++c) AddFourPixels(s, at + size_t(c) * 16);
        partial[size_t(x)] = s;
      }
      added += c1 - c0;
      if (!once) {
        for (int x = 0; x < whole; ++x) {
          U64x4 row{};
          FoldFourInto(partial[size_t(x)], row);
          sums[size_t(x)] += row * uint64_t(rows[r].weight);
        }
        added = 0;
      }
    }
  }
  for (int x = 0; x < whole; ++x) {
    FoldFourInto(partial[size_t(x)], sums[size_t(x)]);
    const U8x4 mean = __builtin_convertvector((sums[size_t(x)] + round) >> (2 * k), U8x4);
    std::memcpy(out + size_t(x) * 4, &mean, 4);
  }
}

// Level k (2 or more) of src, straight from it in one pass: each pixel the
// mean of the level-0 pixels that k halvings would average into it, with the
// same weights, rounded once instead of at each halving (so within 1 of
// them, whose roundings add up). Null when cairo cannot make one.
cairo_surface_t* ShrinkStraight(cairo_surface_t* src, int k) {
  const int w = cairo_image_surface_get_width(src), h = cairo_image_surface_get_height(src);
  const int lw = ((w - 1) >> k) + 1, lh = ((h - 1) >> k) + 1;
  const LevelInProgress level = StartLevel(src, lw, lh);
  if (!level.dst) return nullptr;
  const auto& [dst, in, out, si, so, opaque] = level;
  const int span = 1 << k;
  const uint64_t half = uint64_t{1} << (2 * k - 1);
  const std::vector<Tap> lastColumn = LastTaps(w, k), lastRow = LastTaps(h, k);
  // Pixels whose 2^k columns are each taken once; the last column's weights
  // are its own.
  const int whole = int(lastColumn.size()) == span ? lw : lw - 1;
  std::vector<SourceRow> rows;
  std::vector<U16x16> partial;
  std::vector<U64x4> sums;
  for (int y = 0; y < lh; ++y) {
    rows.clear();
    if (y < lh - 1) {
      for (int j = 0; j < span; ++j) rows.push_back({in + size_t((y << k) + j) * si, 1});
    } else {
      for (const Tap& t : lastRow) rows.push_back({in + size_t(t.index) * si, t.weight});
    }
    const bool weighted = int(rows.size()) != span;
    uint8_t* o = out + size_t(y) * so;
    const int count = int(rows.size());
    switch (k) {
      case 2: ShrinkRow<2>(rows.data(), count, weighted, whole, o); break;
      case 3: ShrinkRow<3>(rows.data(), count, weighted, whole, o); break;
      case 4: ShrinkRow<4>(rows.data(), count, weighted, whole, o); break;
      default: ShrinkRowFar(k, rows.data(), count, weighted, whole, o, partial, sums); break;
    }
    if (whole < lw) {
      uint64_t sum[4] = {};
      for (const SourceRow& r : rows)
        for (const Tap& t : lastColumn) {
          const uint8_t* p = r.pixels + size_t(t.index) * 4;
          const uint64_t weight = uint64_t(r.weight) * uint64_t(t.weight);
          for (int c = 0; c < 4; ++c) sum[c] += p[c] * weight;
        }
      for (int c = 0; c < 4; ++c) o[size_t(lw - 1) * 4 + c] = uint8_t((sum[c] + half) >> (2 * k));
    }
    if (opaque)
      for (int x = 0; x < lw; ++x) o[x * 4 + 3] = 255;
  }
  return level.done();
}

// A level that the last render sampled is kept sampling while it needs
// enlarging by less than this, rather than the next larger level being made:
// a pinch that wavers about the size where the larger level takes over does
// not make it and drop it again frame after frame. (The other way round,
// keeping the larger level and shrinking it by more than 2, would cost every
// such frame far more: cairo's filter averages boxes of pixels when
// shrinking by 4/3 or more, and takes bilinear samples below that.)
constexpr double kInUseLevelEnlarging = 1.1;

// The level to sample at pixelsPerDevicePixel image pixels per device pixel
// (along the axis that shrinks least): the smallest one still at least as
// large as the device's sampling, so the filter then shrinks by less than 2;
// or the one below it while that is in use (kInUseLevelEnlarging). Level 0
// is the image itself; a level that cannot be made leaves level 0.
cairo_surface_t* LevelFor(CachedSurface& c, double pixelsPerDevicePixel) {
  int w = cairo_image_surface_get_width(c.surface), h = cairo_image_surface_get_height(c.surface);
  size_t k = 0;
  for (; pixelsPerDevicePixel >= 2 && w >= 2 && h >= 2; pixelsPerDevicePixel /= 2) {
    w = (w + 1) / 2, h = (h + 1) / 2;
    ++k;
  }
  // Levels that no render since the last one sampled are gone already.
  const auto kept = [&c](size_t level) {
    return level >= 1 && level <= c.levels.size() && c.levels[level - 1].surface;
  };
  if (!kept(k) && kept(k + 1) && pixelsPerDevicePixel * kInUseLevelEnlarging >= 2) ++k;
  if (k == 0) return c.surface;
  if (c.levels.size() < k) c.levels.resize(k);
  Level& level = c.levels[k - 1];
  if (!level.surface) level.surface = k == 1 ? Halve(c.surface) : ShrinkStraight(c.surface, int(k));
  if (!level.surface) return c.surface;
  level.lastRender = gRenders;
  return level.surface;
}

// ---- Drawing ----------------------------------------------------------------------

// Whether m (a layer's space to device pixels) maps onto something drawn:
// finite, and not so nearly singular that what it shows is nothing. A map
// whose unit square covers less than 1e-12 of a pixel, or that squeezes it to
// a sliver a trillionth as thick as it is long, is empty: its inverse, which
// the sampling of contents needs, would be out of all proportion.
bool Usable(const cairo_matrix_t& m) {
  if (!std::isfinite(m.xx) || !std::isfinite(m.yx) || !std::isfinite(m.xy) ||
      !std::isfinite(m.yy) || !std::isfinite(m.x0) || !std::isfinite(m.y0))
    return false;
  const double det = std::fabs(m.xx * m.yy - m.xy * m.yx);
  const double largest = std::max({std::fabs(m.xx), std::fabs(m.yx), std::fabs(m.xy), std::fabs(m.yy)});
  return std::isfinite(det) && det > 1e-12 && det > 1e-12 * largest * largest;
}

// The map from device pixels to image pixels of an image drawn through
// toPixels (user space to image pixels) under the user-to-device matrix m;
// false when m has no inverse.
bool DeviceToPixels(const cairo_matrix_t& m, const cairo_matrix_t& toPixels,
                    cairo_matrix_t* deviceToPixels) {
  cairo_matrix_t toUser = m;
  if (cairo_matrix_invert(&toUser) != CAIRO_STATUS_SUCCESS) return false;
  cairo_matrix_multiply(deviceToPixels, &toUser, &toPixels);
  return true;
}

// Whether cairo can sample an image through deviceToPixels. Pixman holds the
// device-to-image step in 16.16 fixed point; a near-singular transform (a
// sliver thinner than a thousandth of a pixel) needs steps beyond that, and
// cairo's failure would end the whole render. Such contents cover no visible
// area: they are left out. cairo also inverts every pattern's matrix, so an
// image pixel magnified past 1e50 device pixels a side (whose inverse would
// overflow) is left out too.
bool Samplable(const cairo_matrix_t& deviceToPixels) {
  constexpr double kMaxImageStep = 8192;  // image pixels per device pixel
  const cairo_matrix_t& d = deviceToPixels;
  for (double v : {d.xx, d.xy, d.yx, d.yy})
    if (!(std::fabs(v) <= kMaxImageStep)) return false;
  return std::fabs(d.xx * d.yy - d.xy * d.yx) > 1e-100;
}

bool Finite(const Rect& r) {
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height);
}

// A colour component as drawn: NaN as 0, the rest clamped to 0 to 1.
double Component(double v) {
  return v > 0 ? (v < 1 ? v : 1) : 0;
}

// In the drawing order (kDrawInRGBAOrder).
void SetColor(cairo_t* cr, const Color& c, double alpha) {
  const double a = Component(c.alpha) * alpha;
  if (kDrawInRGBAOrder) {
    cairo_set_source_rgba(cr, Component(c.blue), Component(c.green), Component(c.red), a);
  } else {
    cairo_set_source_rgba(cr, Component(c.red), Component(c.green), Component(c.blue), a);
  }
}

// An image's level as a source, through toLevel from the space drawn in (the
// compositor draws in device pixels), its edge pixels extended. Linear: bilinear when enlarging, averaging when shrinking.
// The sampled cache draws through this too, so its sprites are the pixels a
// direct fill gives.
cairo_pattern_t* ImagePattern(cairo_surface_t* level, const cairo_matrix_t& toLevel, bool nearest) {
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(level);
  cairo_pattern_set_matrix(pattern, &toLevel);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(pattern, nearest ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
  return pattern;
}

// Fills the current path with the current source at alpha.
void FillWithAlpha(cairo_t* cr, double alpha) {
  if (alpha >= 1) {
    cairo_fill(cr);
  } else {
    cairo_save(cr);
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, alpha);
    cairo_restore(cr);
  }
}

// The rectangle in layer coordinates that a contents region of rw by rh
// pixels covers inside bounds under gravity.
Rect ContentsDestination(const Rect& b, double rw, double rh, ContentsGravity g) {
  double s;
  switch (g) {
    case ContentsGravity::ResizeAspectFill:
      s = std::max(b.width() / rw, b.height() / rh);
      break;
    case ContentsGravity::ResizeAspect:
      s = std::min(b.width() / rw, b.height() / rh);
      break;
    case ContentsGravity::Center:
      s = 1;
      break;
    case ContentsGravity::Resize:
    default:
      return b;
  }
  const double w = rw * s, h = rh * s;
  return {{b.origin.x + (b.width() - w) / 2, b.origin.y + (b.height() - h) / 2}, {w, h}};
}

// The device pixels that lo to hi touches, first to last + 1 (cairo keeps
// coordinates to 1/256 of a pixel).
bool PixelSpan(double lo, double hi, int* first, int* end) {
  constexpr double kSnap = 1.0 / 1024;
  if (!(lo > -32768 && hi < 32768)) return false;
  *first = int(std::floor(lo + kSnap));
  *end = int(std::ceil(hi - kSnap));
  return true;
}

// The linear fill of FillWithImage from the level surface through toLevel
// (user space to level pixels), laid from the region's samples kept in c:
// for a fill drawn straight onto the frame, in a y-down space along the
// device axes. The samples are made once, when a region (the same level,
// scale, pixel phase and size) is drawn a second time: cairo draws the fill
// at its own place, so it samples exactly as a direct fill would; then they
// go over the frame with no filter, under the fill's own rectangle and
// alpha, which gives the direct fill's pixels. False (nothing drawn) when
// the fill must be drawn directly: another case, the region's first
// sighting, or too many samples kept. m maps rect's space to device pixels,
// deviceToLevel device pixels to level pixels; both fills draw in device
// pixels, through deviceToLevel.
bool FillWithSampled(cairo_t* cr, CachedSurface& c, cairo_surface_t* level, const cairo_matrix_t& m,
                     const cairo_matrix_t& deviceToLevel, const Rect& rect, double alpha) {
  if (m.xy != 0 || m.yx != 0 || !(m.xx > 0) || !(m.yy > 0)) return false;  // y down, unturned
  if (deviceToLevel.xy != 0 || deviceToLevel.yx != 0) return false;
  // The rectangle in device space as cairo makes it: its first corner
  // through m, the sides as distances.
  double ax = rect.minX(), ay = rect.minY();
  cairo_matrix_transform_point(&m, &ax, &ay);
  const double dw = m.xx * rect.width(), dh = m.yy * rect.height();
  int x0, y0, x1, y1;
  if (!PixelSpan(std::min(ax, ax + dw), std::max(ax, ax + dw), &x0, &x1) ||
      !PixelSpan(std::min(ay, ay + dh), std::max(ay, ay + dh), &y0, &y1))
    return false;
  // Only the pixels of the frame itself (drawn straight onto it, not into
  // a group's working surface).
  cairo_surface_t* target = cairo_get_target(cr);
  if (IsWorkingSurface(target)) return false;
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, cairo_image_surface_get_width(target));
  y1 = std::min(y1, cairo_image_surface_get_height(target));
  const int w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0 || w > kMaxSampledPixels / h) return false;
  // The region's pixel (0, 0) is device pixel (x0, y0).
  const SampledKey key{level,
                       deviceToLevel.xx,
                       deviceToLevel.yy,
                       deviceToLevel.x0 + deviceToLevel.xx * x0,
                       deviceToLevel.y0 + deviceToLevel.yy * y0,
                       w,
                       h};
  auto [it, first] = c.sampled.try_emplace(key);
  it->second.lastRender = gRenders;
  if (first) return false;
  if (!it->second.surface) {
    const size_t bytes = size_t(w) * size_t(h) * 4;
    if (gSampledBytes + bytes > kMaxSampledBytes) return false;
    // Drawn where the frame has it, on a working surface of the frame's
    // size (only the region's pixels are written), so cairo samples at the
    // very same positions; then copied out.
    cairo_surface_t* scratch = AcquireWorkingSurface(cairo_image_surface_get_width(target),
                                                     cairo_image_surface_get_height(target));
    if (!scratch) return false;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* rc = cairo_create(scratch);
    cairo_rectangle(rc, x0, y0, w, h);
    cairo_clip(rc);
    cairo_pattern_t* pattern = ImagePattern(level, deviceToLevel, /*nearest=*/false);
    cairo_set_operator(rc, CAIRO_OPERATOR_SOURCE);
    cairo_set_source(rc, pattern);
    cairo_paint(rc);
    cairo_pattern_destroy(pattern);
    const bool ok =
        cairo_status(rc) == CAIRO_STATUS_SUCCESS && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(rc);
    if (ok) {
      cairo_surface_flush(scratch);
      cairo_surface_flush(s);
      const size_t from = size_t(cairo_image_surface_get_stride(scratch));
      const size_t to = size_t(cairo_image_surface_get_stride(s));
      const uint8_t* in = cairo_image_surface_get_data(scratch);
      uint8_t* out = cairo_image_surface_get_data(s);
      for (int y = 0; y < h; ++y)
        std::memcpy(out + size_t(y) * to, in + size_t(y0 + y) * from + size_t(x0) * 4,
                    size_t(w) * 4);
      cairo_surface_mark_dirty(s);
    }
    ReleaseWorkingSurface(scratch);
    if (!ok) {
      cairo_surface_destroy(s);
      return false;
    }
    it->second.surface = s;
    gSampledBytes += bytes;
  }
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, it->second.surface, x0, y0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr, ax, ay, dw, dh);
  FillWithAlpha(cr, alpha);
  cairo_restore(cr);
  return true;
}

// Where the pixels that outline (device pixels) shows all lie far beyond one
// edge of a w by h level, moves them nearer along that axis, staying beyond
// it: with the edges extended they show the same pixels, and pixman, which
// holds the place sampled in fixed point, cannot reach a contents rectangle
// a billion image widths away.
void BringNear(cairo_matrix_t& deviceToLevel, const Outline& outline, int w, int h) {
  const cairo_matrix_t& d = deviceToLevel;
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const Point& p : outline) {
    double x = p.x, y = p.y;
    cairo_matrix_transform_point(&d, &x, &y);
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  // Beyond the filter's reach of the edge (a step of at most 8192 level
  // pixels per device pixel, Samplable) every sample is the edge pixel.
  const double reach = 4 + 2 * std::max({std::fabs(d.xx), std::fabs(d.xy), std::fabs(d.yx),
                                         std::fabs(d.yy)});
  const auto near = [reach](double lo, double hi, double size, double& offset) {
    if (lo > size + reach) {
      offset -= lo - (size + reach);
    } else if (hi < -reach) {
      offset += -reach - hi;
    }
  };
  near(x0, x1, w, deviceToLevel.x0);
  near(y0, y1, h, deviceToLevel.y0);
}

// Fills rect (in user space, which m maps to device pixels) with the image,
// its edges clamped, filtered linearly, at alpha, where box lets it reach.
// deviceToPixels is the map from device pixels to image pixels (row 0 at the
// top) that m and the image's place in user space make (DeviceToPixels).
// Drawn in device pixels: cr's matrix is left the identity.
void FillWithImage(cairo_t* cr, const Ref<Image>& image, const cairo_matrix_t& m,
                   const cairo_matrix_t& deviceToPixels, const Rect& rect, const DeviceBox& box,
                   double alpha, bool nearest, Outline& outline, Outline& scratch) {
  CachedSurface* surfaces = SurfacesFor(image);
  if (!surfaces) return;
  cairo_surface_t* surface = surfaces->surface;
  cairo_matrix_t deviceToLevel = deviceToPixels;
  cairo_identity_matrix(cr);
  if (!nearest) {
    // Image pixels per device pixel, along each device axis.
    const double along = std::min(std::hypot(deviceToPixels.xx, deviceToPixels.yx),
                                  std::hypot(deviceToPixels.xy, deviceToPixels.yy));
    surface = LevelFor(*surfaces, along);
    cairo_matrix_t scale;
    cairo_matrix_init_scale(&scale, cairo_image_surface_get_width(surface) / double(image->width()),
                            cairo_image_surface_get_height(surface) / double(image->height()));
    cairo_matrix_multiply(&deviceToLevel, &deviceToPixels, &scale);
    if (FillWithSampled(cr, *surfaces, surface, m, deviceToLevel, rect, alpha)) return;
  }
  if (!ClippedRect(rect, m, box, outline, scratch)) return;
  BringNear(deviceToLevel, outline, cairo_image_surface_get_width(surface),
            cairo_image_surface_get_height(surface));
  cairo_pattern_t* pattern = ImagePattern(surface, deviceToLevel, nearest);
  cairo_new_path(cr);
  AddOutline(cr, outline);
  cairo_set_source(cr, pattern);
  FillWithAlpha(cr, alpha);
  cairo_pattern_destroy(pattern);
}

void DrawContents(cairo_t* cr, const PresentedProps& p, const cairo_matrix_t& m, bool yDown,
                  const DeviceBox& box, double alpha, Outline& outline, Outline& scratch) {
  const double W = static_cast<double>(p.contents->width());
  const double H = static_cast<double>(p.contents->height());
  const Rect& cr0 = p.contentsRect;
  const double rw = cr0.width() * W, rh = cr0.height() * H;
  const Rect& b = p.bounds;
  if (!Finite(cr0) || !(std::fabs(rw) > 1e-9) || !(std::fabs(rh) > 1e-9)) return;
  if (!(b.width() > 0) || !(b.height() > 0)) return;
  const Rect d = ContentsDestination(b, std::fabs(rw), std::fabs(rh), p.contentsGravity);
  if (!(d.width() > 0) || !(d.height() > 0) || !Finite(d)) return;
  // Layer coordinates to image pixels (row 0 at the image's top).
  const double sx = rw / d.width(), sy = rh / d.height();
  cairo_matrix_t pm;
  if (yDown) {
    cairo_matrix_init(&pm, sx, 0, 0, sy, cr0.minX() * W - d.minX() * sx,
                      cr0.minY() * H - d.minY() * sy);
  } else {
    cairo_matrix_init(&pm, sx, 0, 0, -sy, cr0.minX() * W - d.minX() * sx,
                      H - cr0.minY() * H + d.minY() * sy);
  }
  cairo_matrix_t deviceToPixels;
  if (!Usable(pm) || !DeviceToPixels(m, pm, &deviceToPixels) || !Samplable(deviceToPixels)) return;
  // Shown smaller than its pixels (more than one image pixel per device
  // pixel) the minification filter decides, else the magnification one.
  const double devScale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
  const double pixelsPerPoint = std::sqrt(std::fabs(sx * sy));
  const bool shrinking = devScale > 0 && pixelsPerPoint / devScale > 1;
  const ContentsFilter filter = shrinking ? p.minificationFilter : p.magnificationFilter;
  FillWithImage(cr, p.contents, m, deviceToPixels, d, box, alpha,
                filter == ContentsFilter::Nearest, outline, scratch);
}

// Where a hosted root's geometry comes from the view it fills.
struct RootFill {
  Rect viewBounds;
};

class Drawer {
 public:
  // box: where the target can be drawn on, in device pixels.
  Drawer(cairo_t* cr, double t, const DeviceBox& box) : cr_(cr), t_(t), box_(box) {}

  // v's frame covers device rectangle dev.
  void drawView(const View& v, const Rect& dev) {
    if (v.isHidden()) return;
    const Rect b = v.bounds();
    const double sx = b.width() > 0 ? dev.width() / b.width() : 1;
    const double sy = b.height() > 0 ? dev.height() / b.height() : 1;
    cairo_matrix_t up, local;
    cairo_matrix_init(&up, sx, 0, 0, -sy, dev.minX() - b.minX() * sx, dev.maxY() + b.minY() * sy);
    if (v.isFlipped()) {
      cairo_matrix_init(&local, sx, 0, 0, sy, dev.minX() - b.minX() * sx,
                        dev.minY() - b.minY() * sy);
    } else {
      local = up;
    }
    if (!Usable(local)) return;

    drawViewContent(v, dev);
    const Ref<Layer>& root = v.layer();
    if (root && v.wantsLayer()) {
      RootFill fill{b};
      drawLayer(*root, up, false, &fill, box_);
    }
    for (const Ref<View>& sub : v.subviews()) {
      const Rect f = sub->frame();
      double x0 = f.minX(), y0 = f.minY(), x1 = f.maxX(), y1 = f.maxY();
      cairo_matrix_transform_point(&local, &x0, &y0);
      cairo_matrix_transform_point(&local, &x1, &y1);
      drawView(*sub,
               {{std::min(x0, x1), std::min(y0, y1)}, {std::fabs(x1 - x0), std::fabs(y1 - y0)}});
    }
  }

 private:
  void drawViewContent(const View& v, const Rect& dev) {
    cairo_identity_matrix(cr_);
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    if (auto color = host::ViewContentColor(v)) {
      if (!ClippedRect(dev, identity, box_, outline_, scratch_)) return;
      cairo_new_path(cr_);
      AddOutline(cr_, outline_);
      SetColor(cr_, *color, 1);
      cairo_fill(cr_);
    } else if (Ref<Image> image = host::ViewContentImage(v)) {
      if (!(dev.width() > 0) || !(dev.height() > 0)) return;
      cairo_matrix_t pm;
      const double kx = static_cast<double>(image->width()) / dev.width();
      const double ky = static_cast<double>(image->height()) / dev.height();
      cairo_matrix_init(&pm, kx, 0, 0, ky, -dev.minX() * kx, -dev.minY() * ky);
      if (!Usable(pm) || !Samplable(pm)) return;
      // User space is device space here.
      FillWithImage(cr_, image, identity, pm, dev, box_, 1, false, outline_, scratch_);
    }
  }

  // parent maps the superlayer's sublayer space (for a root, its view's
  // y-up space) to device pixels; yDown tells whether that space is y-down.
  // Geometry is clipped to box (device pixels) before cairo sees it.
  void drawLayer(const Layer& layer, const cairo_matrix_t& parent, bool yDown,
                 const RootFill* fill, DeviceBox box) {
    const LayerNode& n = layer.node();
    PresentedProps p = Present(n.render, t_);
    if (fill) {
      // The root fills its view: its frame is the view's bounds.
      const Rect& vb = fill->viewBounds;
      p.bounds.size = vb.size;
      p.position = {vb.minX() + p.anchorPoint.x * vb.width(),
                    vb.minY() + p.anchorPoint.y * vb.height()};
    }
    if (p.hidden || !(p.opacity > 0)) return;
    if (!Finite(p.bounds)) return;
    const double opacity = std::min(p.opacity, 1.0);
    const Rect& b = p.bounds;

    // Layer coordinates to the parent space: about the anchor point, through
    // the transform, to the position.
    cairo_matrix_t m, step;
    cairo_matrix_init_translate(&m, -(b.minX() + p.anchorPoint.x * b.width()),
                                -(b.minY() + p.anchorPoint.y * b.height()));
    const AffineTransform a = Transform3DGetAffineTransform(p.transform);
    cairo_matrix_init(&step, a.a, a.b, a.c, a.d, a.tx, a.ty);
    cairo_matrix_multiply(&m, &m, &step);
    cairo_matrix_init_translate(&step, p.position.x, p.position.y);
    cairo_matrix_multiply(&m, &m, &step);
    cairo_matrix_multiply(&m, &m, &parent);
    if (!Usable(m)) return;  // collapsed to nothing

    const bool isShape = n.kind == LayerKind::Shape;
    const bool drawsContents = p.contents && n.kind != LayerKind::Metal;
    const bool drawsPath = isShape && p.path && p.fillColor && !p.path->isEmpty();
    const bool drawsBackground = p.backgroundColor.has_value();
    const int pieces = int(drawsContents) + int(drawsPath) + int(drawsBackground);
    const auto& sublayers = n.render.sublayers;
    const Layer* mask = n.render.mask.get();
    if (pieces == 0 && sublayers.empty()) return;

    // Opacity applies to the layer with its sublayers, so it needs a group,
    // unless one piece alone is drawn (then alpha on that piece is the same).
    const bool group = mask || (opacity < 1 && (pieces > 1 || !sublayers.empty()));
    const double alpha = group ? 1.0 : opacity;

    if (p.masksToBounds) {
      // Nothing of it, nor of its sublayers, is where it could show.
      if (!ClippedRect(b, m, box, outline_, scratch_)) return;
      const DeviceBox clip = BoundsOf(outline_);
      box = Intersect(box, DrawableBox(clip.x0, clip.y0, clip.x1, clip.y1));
    }
    cairo_save(cr_);
    cairo_identity_matrix(cr_);  // everything below is drawn in device pixels
    const size_t clipsBefore = clips_.size();
    if (p.masksToBounds) {
      cairo_new_path(cr_);
      AddOutline(cr_, outline_);
      cairo_clip(cr_);  // before the group: the group is drawn within the clip
      clips_.push_back(outline_);
    }
    Group content;
    if (group) content = beginGroup();

    if (drawsBackground && ClippedRect(b, m, box, outline_, scratch_)) {
      cairo_new_path(cr_);
      AddOutline(cr_, outline_);
      SetColor(cr_, *p.backgroundColor, alpha);
      cairo_fill(cr_);
    }
    if (drawsContents) DrawContents(cr_, p, m, yDown, box, alpha, outline_, scratch_);
    if (drawsPath) {
      cairo_new_path(cr_);
      AddDevicePath(cr_, *p.path, m, box);
      cairo_set_fill_rule(cr_, p.fillRule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD
                                                               : CAIRO_FILL_RULE_WINDING);
      SetColor(cr_, *p.fillColor, alpha);
      cairo_fill(cr_);
    }
    if (!sublayers.empty()) {
      cairo_matrix_t sub = m;
      if (p.geometryFlipped) {
        // Origin at the top left of the bounds, y down.
        cairo_matrix_t flip;
        cairo_matrix_init(&flip, 1, 0, 0, -1, 0, 2 * b.minY() + b.height());
        cairo_matrix_multiply(&sub, &flip, &m);
      }
      const bool subYDown = yDown != p.geometryFlipped;
      for (const Ref<Layer>& s : sublayers) drawLayer(*s, sub, subYDown, nullptr, box);
    }

    if (group) {
      endGroup(content);
      if (mask) {
        // The mask is laid out in this layer's coordinates; only its alpha
        // counts.
        Group maskGroup = beginGroup();
        drawLayer(*mask, m, yDown, nullptr, box);
        endGroup(maskGroup);
        if (opacity < 1) {
          Group masked = beginGroup();
          cairo_set_source_surface(cr_, content.surface, 0, 0);
          cairo_mask_surface(cr_, maskGroup.surface, 0, 0);
          endGroup(masked);
          cairo_set_source_surface(cr_, masked.surface, 0, 0);
          cairo_paint_with_alpha(cr_, opacity);
          releaseGroup(masked);
        } else {
          cairo_set_source_surface(cr_, content.surface, 0, 0);
          cairo_mask_surface(cr_, maskGroup.surface, 0, 0);
        }
        releaseGroup(maskGroup);
      } else {
        cairo_set_source_surface(cr_, content.surface, 0, 0);
        cairo_paint_with_alpha(cr_, opacity);
      }
      releaseGroup(content);
    }
    clips_.resize(clipsBefore);
    cairo_restore(cr_);
  }

  // A group: what is drawn between beginGroup and endGroup goes onto a
  // working surface instead of the target, to be composited as one. As
  // cairo_push_group it is the clip's extents in size and placed there by a
  // device offset (so cairo samples at the very same positions), starts
  // transparent, and is clipped as the target is now (the clips replayed in
  // the same device pixels).
  struct Group {
    cairo_surface_t* backing = nullptr;  // the working surface
    cairo_surface_t* surface = nullptr;  // the clip's extents of it
    cairo_t* parent = nullptr;
  };

  Group beginGroup() {
    Group g{nullptr, nullptr, cr_};
    cairo_surface_t* target = cairo_get_target(cr_);
    // The clip's extents in the frame's pixels (whole pixels: a group's
    // device offset keeps user space in the frame's pixels too).
    cairo_identity_matrix(cr_);
    double x0, y0, x1, y1;
    cairo_clip_extents(cr_, &x0, &y0, &x1, &y1);
    const int ex = int(std::floor(x0)), ey = int(std::floor(y0));
    const int ew = std::max(0, int(std::ceil(x1)) - ex), eh = std::max(0, int(std::ceil(y1)) - ey);
    int fw = cairo_image_surface_get_width(target), fh = cairo_image_surface_get_height(target);
    if (cairo_surface_t* b = static_cast<cairo_surface_t*>(
            cairo_surface_get_user_data(target, &kWorkingSurfaceKey))) {
      fw = cairo_image_surface_get_width(b), fh = cairo_image_surface_get_height(b);
    }
    g.backing = AcquireWorkingSurface(fw, fh);
    if (g.backing && ex >= 0 && ey >= 0 && ex + ew <= fw && ey + eh <= fh) {
      cairo_surface_flush(g.backing);
      const int stride = cairo_image_surface_get_stride(g.backing);
      uint8_t* at = cairo_image_surface_get_data(g.backing) + size_t(ey) * size_t(stride) +
                    size_t(ex) * 4;
      g.surface = cairo_image_surface_create_for_data(at, CAIRO_FORMAT_ARGB32, ew, eh, stride);
      cairo_surface_set_device_offset(g.surface, -ex, -ey);
      cairo_surface_set_user_data(g.surface, &kWorkingSurfaceKey, g.backing, nullptr);
      for (int y = 0; y < eh; ++y) std::memset(at + size_t(y) * size_t(stride), 0, size_t(ew) * 4);
      cairo_surface_mark_dirty(g.surface);
    }
    // Without a surface the group's context is in an error state: it draws
    // nothing, and the render reports the failure.
    cairo_t* gc = cairo_create(g.surface);
    for (const Outline& clip : clips_) {
      cairo_new_path(gc);
      AddOutline(gc, clip);
      cairo_clip(gc);
    }
    cr_ = gc;
    return g;
  }

  // Hands a group's working surface back once its pixels are composited.
  static void releaseGroup(Group& g) {
    cairo_surface_destroy(g.surface);
    ReleaseWorkingSurface(g.backing);
  }

  // Draws on the target again; g's surface stays held until released.
  void endGroup(Group& g) {
    const bool ok = cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr_);
    cr_ = g.parent;
    if (!ok) failed_ = true;
  }

 public:
  bool failed() const { return failed_; }

 private:

  cairo_t* cr_;  // the frame's context, or a group's (beginGroup)
  double t_;
  DeviceBox box_;
  Outline outline_, scratch_;  // working space for the outlines handed to cairo
  std::vector<Outline> clips_;  // the clips in force, outermost first (device pixels)
  bool failed_ = false;         // a group could not be drawn
};

// On a big-endian machine: cairo's ARGB words (A, R, G, B in memory) to
// bytes in the order R, G, B, A.
void RotateToRGBA(uint8_t* bytes, size_t length) {
  auto* words = reinterpret_cast<uint32_t*>(bytes);
  for (size_t i = 0; i < length / 4; ++i) words[i] = (words[i] << 8) | (words[i] >> 24);
}

// Whether the content view's own frame paints every pixel of a w by h
// window opaquely, whatever was there before: then the frame need not be
// cleared first. dev is the view's frame in device pixels.
bool PaintsWholeWindow(const View& content, const Rect& dev, long w, long h) {
  if (content.isHidden()) return false;
  if (!(dev.minX() <= 0 && dev.minY() <= 0 && dev.maxX() >= double(w) && dev.maxY() >= double(h)))
    return false;
  if (auto color = host::ViewContentColor(content)) return color->alpha >= 1;
  if (Ref<Image> image = host::ViewContentImage(content)) {
    const AlphaInfo a = image->alphaInfo();
    return a == AlphaInfo::None || a == AlphaInfo::NoneSkipFirst || a == AlphaInfo::NoneSkipLast;
  }
  return false;
}

}  // namespace

namespace host {

Ref<Image> RenderWindow(const Window& window, double mediaTime) {
  const Rect frame = window.frame();
  const long w = std::lround(frame.width()), h = std::lround(frame.height());
  if (w <= 0 || h <= 0 || w > 32767 || h > 32767) return nullptr;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(w));
  if (stride <= 0) return nullptr;
  const Ref<View>& content = window.contentView();
  Rect contentDev;
  if (content) {
    // The content view's frame is in window coordinates, origin bottom left.
    const Rect f = content->frame();
    contentDev = {{f.minX(), static_cast<double>(h) - f.maxY()}, f.size};
  }
  // Pixels that the game's own frame paints over are not cleared first.
  const size_t length = static_cast<size_t>(stride) * static_cast<size_t>(h);
  Ref<Data> data = content && PaintsWholeWindow(*content, contentDev, w, h)
                       ? Data::CreateUninitialized(length)
                       : Data::Create(length);
  if (!data) return nullptr;
  cairo_surface_t* target = cairo_image_surface_create_for_data(
      data->mutableBytes(), CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h), stride);
  cairo_t* cr = cairo_create(target);
  DropExpiredSurfaces();
  bool failed = false;
  if (content) {
    Drawer drawer(cr, mediaTime, DrawableBox(0, 0, double(w), double(h)));
    drawer.drawView(*content, contentDev);
    failed = drawer.failed();
  }
  const bool ok = !failed && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  if (!ok) return nullptr;
  if (!kDrawInRGBAOrder) RotateToRGBA(data->mutableBytes(), length);
  Ref<ColorSpace> space = window.colorSpace();
  if (!space || space->model() != ColorSpaceModel::RGB) {
    space = ColorSpace::CreateWithName(kColorSpaceSRGB);
  }
  return Image::Create(static_cast<size_t>(w), static_cast<size_t>(h), 8, 32,
                       static_cast<size_t>(stride), std::move(space),
                       BitmapInfo(AlphaInfo::PremultipliedLast), std::move(data), false);
}

bool WritePNG(const Image& image, const std::string& path) {
  if (path.empty()) return false;
  cairo_surface_t* s = ConvertImage(image);
  if (!s) return false;
  // Written beside the target and renamed into place, so a failed write
  // never leaves a partial file under the name asked for. The partial file's
  // name is this write's own (process and count), so writers of the same
  // name at once, in other processes too, each put a whole file in place.
  static std::atomic<unsigned long> writes{0};
  const std::string partial =
      path + ".partial-" + std::to_string(getpid()) + "-" + std::to_string(writes.fetch_add(1));
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  std::FILE* out = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (!out) {
    if (fd >= 0) {
      close(fd);
      std::remove(partial.c_str());
    }
    cairo_surface_destroy(s);
    return false;
  }
  const auto put = [](void* file, const unsigned char* data, unsigned int length) {
    return std::fwrite(data, 1, length, static_cast<std::FILE*>(file)) == length
               ? CAIRO_STATUS_SUCCESS
               : CAIRO_STATUS_WRITE_ERROR;
  };
  bool written = cairo_surface_write_to_png_stream(s, put, out) == CAIRO_STATUS_SUCCESS;
  written = std::fclose(out) == 0 && written;
  cairo_surface_destroy(s);
  if (!written) {
    std::remove(partial.c_str());
    return false;
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    return false;
  }
  return true;
}

void PixelAt(const Image& image, int x, int y, uint8_t rgba[4]) {
  rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
  if (x < 0 || y < 0 || static_cast<size_t>(x) >= image.width() ||
      static_cast<size_t>(y) >= image.height()) {
    return;
  }
  const ByteOrder order = BitmapByteOrder(image.bitmapInfo());
  if (image.bitsPerPixel() == 32 && image.alphaInfo() == AlphaInfo::PremultipliedLast &&
      (order == ByteOrder::Default || order == ByteOrder::Big32)) {
    const uint8_t* p =
        image.bytes() + static_cast<size_t>(y) * image.bytesPerRow() + static_cast<size_t>(x) * 4;
    const unsigned a = p[3];
    rgba[3] = p[3];
    if (a == 0) return;
    for (int i = 0; i < 3; ++i) {
      rgba[i] = static_cast<uint8_t>(std::min(255u, (p[i] * 255u + a / 2) / a));
    }
    return;
  }
  image.readRGBA(static_cast<size_t>(x), static_cast<size_t>(y), rgba);
}

}  // namespace host
}  // namespace platform
