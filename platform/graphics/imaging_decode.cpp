// Image decoding for ImageSource: JPEG with libjpeg-turbo (straight to BGRA),
// PNG with libpng's simplified reader, GIF with giflib (first frame on the
// logical screen), TIFF with libtiff's RGBA reader; WebP, HEIC and AVIF in
// imaging_decode_webp_heif.cpp.
//
// Images come out as 8-bit BGRA-in-memory (32-bit little-endian order):
// opaque formats as skip-first (0x2006), formats with alpha premultiplied
// (0x2002). Their colour space is that of an embedded RGB ICC profile (JPEG's
// APP2 markers, PNG's iCCP chunk), else what PNG's sRGB, or gAMA and cHRM,
// chunks describe, else device RGB; a CMYK JPEG with a CMYK profile comes
// out in sRGB, converted through it. No orientation tag is applied. A JPEG
// left undecoded until drawn is decoded straight into the context it is
// drawn into (JpegPixels); a plain 4:2:0 one decoded at once keeps its
// planes for the H.264 session. JPEG and GIF decodes ask the caller's
// shouldStop between rows.
//
// Files come from outside: every decoder checks the size the file declares
// against the pixel budget (imaging.h) before it allocates pixel memory,
// libjpeg's and libtiff's own allocations are bounded by kDecoderMemoryLimit,
// and a JPEG of more scans than any encoder writes is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libyuv/convert_argb.h>
#include <png.h>
#include <tiffio.h>

#include <zlib.h>

#include "color_management.h"
#include "decoders.h"
#include "platform/imaging.h"
#include "ycbcr_planes.h"

namespace platform {

namespace {

using detail::BGRAImage;
using detail::kOpaqueBGRA;
using detail::kPremultipliedBGRA;
using detail::PixelData;

// What a decoding library may allocate for its own work on one image (a
// progressive JPEG's coefficients, a TIFF strip): twice the budgeted frame,
// enough for four 16-bit components per pixel at the full budget.
constexpr size_t kDecoderMemoryLimit = 2 * 4 * kImageMaxPixels;

std::string SniffType(const uint8_t* p, size_t n) {
  if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return "public.jpeg";
  if (n >= 8 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) return "public.png";
  if (n >= 6 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0))
    return "com.compuserve.gif";
  if (n >= 4 && (std::memcmp(p, "II*\0", 4) == 0 || std::memcmp(p, "MM\0*", 4) == 0))
    return "public.tiff";
  return detail::SniffWebPOrHeif(p, n);
}

// ---- JPEG ----------------------------------------------------------------

// A progressive JPEG may hold any number of scans, and each scan passes over
// the whole image: a file of a few hundred kilobytes made of thousands of
// nearly empty scans keeps the decoder busy for minutes. Encoders write a
// dozen or so; past this many the file is refused.
constexpr int kMaxJpegScans = 256;

// The error manager and progress monitor of one decode. Errors jump to the
// caller's setjmp on jump and messages are dropped.
struct JpegGuard {
  jpeg_error_mgr mgr;  // first: error_exit finds the guard through info.err
  jmp_buf jump;
  jpeg_progress_mgr progress{};
  const std::function<bool()>* stop = nullptr;  // the caller's shouldStop, if any
};

// The progress monitor, called between row groups and while scans are read:
// ends the decode through error_exit past kMaxJpegScans scans, or when the
// caller asks it to stop.
void MonitorJpeg(j_common_ptr c) {
  const auto* guard = reinterpret_cast<const JpegGuard*>(c->err);
  if (reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxJpegScans ||
      (guard->stop && (*guard->stop)()))
    (*c->err->error_exit)(c);
}

// Puts guard in charge of info's errors; before setjmp and creating info.
void GuardJpeg(jpeg_decompress_struct& info, JpegGuard& guard,
               const std::function<bool()>* stop = nullptr) {
  info.err = jpeg_std_error(&guard.mgr);
  guard.mgr.error_exit = [](j_common_ptr c) {
    longjmp(reinterpret_cast<JpegGuard*>(c->err)->jump, 1);
  };
  guard.mgr.output_message = [](j_common_ptr) {};
  guard.progress.progress_monitor = MonitorJpeg;
  guard.stop = stop && *stop ? stop : nullptr;
}

// Creates info over the bytes and reads the header, keeping APP2 markers (an
// embedded ICC profile). False, info destroyed, when there is no header or
// the image is past the size budget. An error on the way jumps to the setjmp.
bool OpenJpeg(jpeg_decompress_struct& info, JpegGuard& guard, const uint8_t* bytes, size_t length) {
  jpeg_create_decompress(&info);
  info.progress = &guard.progress;
  jpeg_mem_src(&info, bytes, static_cast<unsigned long>(length));
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
      !ImageSizeWithinBudget(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Without a backing store, a request past this limit fails the decode
  // instead of being granted.
  info.mem->max_memory_to_use = long(kDecoderMemoryLimit);
  return true;
}

// A plain JFIF picture with 4:2:0 chroma and no colour profile (what a game's
// snapshots are): decoded to its own planes, which the image keeps (so a
// pixel buffer it fills can be encoded from them without a colour round
// trip), and converted to the same BGRA pixels, chroma replicated.
bool IsPlain420(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 2 && m->data_length >= 12 &&
        std::memcmp(m->data, "ICC_PROFILE", 12) == 0)
      return false;
  }
  const jpeg_component_info* c = info.comp_info;
  return info.num_components == 3 && info.jpeg_color_space == JCS_YCbCr &&
         c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 && c[1].h_samp_factor == 1 &&
         c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
}

// A decode's state on the heap, so that it can be finished later, by
// whichever thread first needs the rows: its error manager (which info
// points to) and the bytes its source reads.
struct JpegJob {
  jpeg_decompress_struct info;
  JpegGuard guard;
  Ref<Data> bytes;
  std::function<bool()> stop;  // guard.stop points here
};

// Starts a plain 4:2:0 picture whose header info has read: its planes are
// made here and the decoder told to write them raw. An error leaves by the
// caller's setjmp.
std::shared_ptr<YCbCrPlanes> StartPlanes(jpeg_decompress_struct& info) {
  const jpeg_component_info* c = info.comp_info;
  info.raw_data_out = TRUE;
  jpeg_start_decompress(&info);
  auto planes = std::make_shared<YCbCrPlanes>();
  planes->width = info.output_width;
  planes->height = info.output_height;
  // Whole blocks and whole rows of blocks: the decoder writes them all.
  planes->yStride = size_t(c[0].width_in_blocks) * DCTSIZE;
  planes->cStride = size_t(c[1].width_in_blocks) * DCTSIZE;
  const size_t lumaRows = (planes->height + 15) / 16 * 16;
  planes->y = std::make_unique_for_overwrite<uint8_t[]>(planes->yStride * lumaRows);
  planes->cb = std::make_unique_for_overwrite<uint8_t[]>(planes->cStride * lumaRows / 2);
  planes->cr = std::make_unique_for_overwrite<uint8_t[]>(planes->cStride * lumaRows / 2);
  return planes;
}

// Decodes the next sixteen rows of started planes (one row of blocks);
// false when the decoder gave none. An error leaves by the caller's setjmp,
// so nothing in this frame has a destructor.
bool ReadRowGroup(jpeg_decompress_struct& info, YCbCrPlanes& planes) {
  const size_t at = info.output_scanline;
  JSAMPROW yRows[16], cbRows[8], crRows[8];
  JSAMPARRAY rows[3] = {yRows, cbRows, crRows};
  for (size_t i = 0; i < 16; ++i) yRows[i] = planes.y.get() + (at + i) * planes.yStride;
  for (size_t i = 0; i < 8; ++i) {
    cbRows[i] = planes.cb.get() + (at / 2 + i) * planes.cStride;
    crRows[i] = planes.cr.get() + (at / 2 + i) * planes.cStride;
  }
  return jpeg_read_raw_data(&info, rows, 16) != 0;
}

// Decodes every row of started planes.
void ReadPlanes(jpeg_decompress_struct& info, YCbCrPlanes& planes) {
  while (info.output_scanline < info.output_height)
    if (!ReadRowGroup(info, planes)) break;
}

// Below this many pixels, decoding as rows are asked for saves less than
// it costs.
constexpr size_t kDecodeOnDemandFrom = size_t(1) << 16;

// The scan of a started plain 4:2:0 decode, one row of blocks (sixteen
// rows) at a time, for planes whose rows are decoded as they are needed.
class PlanesOnDemand final : public YCbCrPlanes::Decode {
 public:
  explicit PlanesOnDemand(std::unique_ptr<JpegJob> job) : job_(std::move(job)) {}
  ~PlanesOnDemand() override {
    if (job_) jpeg_destroy_decompress(&job_->info);
  }

  Step next(YCbCrPlanes& planes) override {
    jpeg_decompress_struct& info = job_->info;
    if (setjmp(job_->guard.jump)) {
      // A picture whose rows are all there stands even if what follows them
      // in the file is damaged.
      const bool whole = info.output_scanline >= info.output_height;
      if (!whole) FillGrey(planes, info.output_scanline);
      return {planes.height, true, !whole};
    }
    if (info.output_scanline < info.output_height) {
      if (!ReadRowGroup(info, planes)) {
        FillGrey(planes, info.output_scanline);  // the source ran dry
        return {planes.height, true, true};
      }
      if (info.output_scanline < info.output_height) return {info.output_scanline, false, false};
    }
    jpeg_finish_decompress(&info);
    return {planes.height, true, false};
  }

 private:
  // Rows from `from` on, which the decode did not reach.
  static void FillGrey(YCbCrPlanes& planes, size_t from) {
    from = std::min(from, planes.height) / 16 * 16;
    const size_t lumaRows = (planes.height + 15) / 16 * 16;
    std::memset(planes.y.get() + from * planes.yStride, 128, (lumaRows - from) * planes.yStride);
    std::memset(planes.cb.get() + from / 2 * planes.cStride, 128,
                (lumaRows - from) / 2 * planes.cStride);
    std::memset(planes.cr.get() + from / 2 * planes.cStride, 128,
                (lumaRows - from) / 2 * planes.cStride);
  }

  std::unique_ptr<JpegJob> job_;
};

// CMYK ink values (inverted: 255 for no ink) to opaque B, G, R, X or R, G,
// B, X pixels without a profile: each colour's share of white, times black's.
void NaiveCmykRow(const uint8_t* ink, uint8_t* out, size_t pixels, bool inverted, bool rgbx) {
  for (size_t x = 0; x < pixels; ++x, ink += 4, out += 4) {
    int c = ink[0], m = ink[1], y = ink[2], k = ink[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    const uint8_t r = uint8_t(c * k / 255), g = uint8_t(m * k / 255), b = uint8_t(y * k / 255);
    out[0] = rgbx ? r : b;
    out[1] = g;
    out[2] = rgbx ? b : r;
    out[3] = 255;
  }
}

// A JPEG decoded row by row straight into memory, in one pass: colour
// conversion by libjpeg into the layout asked for, then CMYK through its
// profile or the caller's conversion on each group of rows while it is
// still in the cache. Every JPEG but a plain 4:2:0 picture decoded at once
// is decoded this way, and so is an image left undecoded until drawn (a
// new decode each time its pixels are asked for).
class JpegPixels final : public detail::DeferredPixels {
 public:
  // cmykProfile: the embedded CMYK profile, when there is one.
  JpegPixels(Ref<Data> bytes, std::function<bool()> stop, Ref<Data> cmykProfile)
      : bytes_(std::move(bytes)), stop_(std::move(stop)), cmykProfile_(std::move(cmykProfile)) {}

  bool decodeInto(uint8_t* out, size_t stride, bool rgbx,
                  const detail::ColorConversion* conversion) const override {
    jpeg_decompress_struct info;
    JpegGuard guard;
    GuardJpeg(info, guard, &stop_);
    info.mem = nullptr;  // destroying before creating is harmless
    struct Destroyer {
      jpeg_decompress_struct& info;
      ~Destroyer() { jpeg_destroy_decompress(&info); }
    } destroyer{info};
    // Everything that must be released on a jump lives outside its reach.
    std::vector<JSAMPROW> rows;
    std::vector<uint8_t> ink;
    std::optional<detail::CmykConversion> cmyk;
    if (setjmp(guard.jump)) return false;
    if (!OpenJpeg(info, guard, bytes_->bytes(), bytes_->length())) return false;
    const bool isCmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = isCmyk ? JCS_CMYK : rgbx ? JCS_EXT_RGBX : JCS_EXT_BGRX;
    // Chroma is replicated rather than interpolated: faster, and a later
    // 4:2:0 conversion averages it back to the stored values.
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    const size_t w = info.output_width, h = info.output_height;
    if (isCmyk) {
      // Adobe's CMYK JPEGs store inverted ink values.
      const bool inverted = info.saw_Adobe_marker;
      if (cmykProfile_) cmyk.emplace(*cmykProfile_, inverted, rgbx);
      constexpr size_t kRows = 16;
      ink.resize(w * 4 * kRows);
      rows.resize(kRows);
      for (size_t i = 0; i < kRows; ++i) rows[i] = ink.data() + i * w * 4;
      while (info.output_scanline < h) {
        const size_t at = info.output_scanline;
        const size_t got = jpeg_read_scanlines(&info, rows.data(), JDIMENSION(kRows));
        if (got == 0) return false;
        for (size_t r = 0; r < got; ++r) {
          uint8_t* row = out + (at + r) * stride;
          if (cmyk && cmyk->valid()) {
            cmyk->convert(rows[r], row, w);
          } else {
            NaiveCmykRow(rows[r], row, w, inverted, rgbx);
          }
        }
        if (conversion) conversion->convert(out + at * stride, w, got, stride);
      }
    } else {
      // Straight into the rows, as many at a time as the decoder gives:
      // asked for one row, a merged upsampler makes two and copies the spare.
      rows.resize(h);
      for (size_t y = 0; y < h; ++y) rows[y] = out + y * stride;
      while (info.output_scanline < h) {
        const size_t at = info.output_scanline;
        const size_t got =
            jpeg_read_scanlines(&info, rows.data() + at, JDIMENSION(h - at));
        if (got == 0) return false;
        if (conversion) conversion->convert(out + at * stride, w, got, stride);
      }
    }
    jpeg_finish_decompress(&info);
    return true;
  }

 private:
  Ref<Data> bytes_;
  std::function<bool()> stop_;
  Ref<Data> cmykProfile_;
};

Ref<Image> DecodeJpeg(const Ref<Data>& source, const ImageDecodeOptions& options) {
  auto job = std::make_unique<JpegJob>();
  jpeg_decompress_struct& info = job->info;
  JpegGuard& guard = job->guard;
  job->stop = options.shouldStop;
  GuardJpeg(info, guard, &job->stop);
  // Destroyed however the decode ends here: by a jump, a return, or an
  // allocation that throws (destroying twice is harmless, and before it is
  // created there is no memory to free); unless a thread took the job over.
  info.mem = nullptr;
  struct Destroyer {
    std::unique_ptr<JpegJob>& job;
    ~Destroyer() {
      if (job) jpeg_destroy_decompress(&job->info);
    }
  } destroyer{job};
  // Everything that must be released on a jump lives outside the jump's reach.
  Ref<Data> data, cmykProfile;
  Ref<ColorSpace> space;
  std::shared_ptr<YCbCrPlanes> planes;
  std::shared_ptr<JpegPixels> pixels;
  if (setjmp(guard.jump)) return nullptr;
  if (!OpenJpeg(info, guard, source->bytes(), source->length())) return nullptr;
  if (!options.decodeWhenDrawn && IsPlain420(info)) {
    planes = StartPlanes(info);
    if (planes->width * planes->height >= kDecodeOnDemandFrom) {
      // The scan is decoded as its rows are first needed.
      job->bytes = source;
      auto decode = std::make_unique<PlanesOnDemand>(std::move(job));
      planes->defer(std::move(decode));
      return Image::CreateFromPlanes(std::move(planes), ColorSpace::CreateDeviceRGB());
    }
    ReadPlanes(info, *planes);
    jpeg_finish_decompress(&info);
    return Image::CreateFromPlanes(std::move(planes), ColorSpace::CreateDeviceRGB());
  }
  // The colour space of the pixels: an RGB profile's; sRGB for CMYK
  // converted through its profile; else device RGB.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  JOCTET* profile = nullptr;
  unsigned int profileLength = 0;
  if (jpeg_read_icc_profile(&info, &profile, &profileLength)) {
    if (!cmyk) {
      space = detail::SpaceOfProfile(profile, profileLength);
    } else if (detail::IsCmykProfile(profile, profileLength)) {
      cmykProfile = Data::CreateCopy(profile, profileLength);
      if (cmykProfile) space = ColorSpace::CreateWithName(kColorSpaceSRGB);
    }
    std::free(profile);
  }
  jpeg_calc_output_dimensions(&info);
  const size_t w = info.output_width, h = info.output_height;
  pixels = std::make_shared<JpegPixels>(source, options.shouldStop, std::move(cmykProfile));
  if (options.decodeWhenDrawn) return Image::CreateDeferred(w, h, std::move(space), pixels);
  data = PixelData(w, h, /*zeroFilled=*/false);
  if (!data || !pixels->decodeInto(data->mutableBytes(), w * 4, /*rgbx=*/false, nullptr))
    return nullptr;
  return BGRAImage(w, h, std::move(data), kOpaqueBGRA, std::move(space));
}

// ---- PNG -----------------------------------------------------------------

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The profile of an iCCP chunk's data (name, NUL, method, zlib stream);
// empty when it does not inflate within a bound.
std::vector<uint8_t> InflateProfile(const uint8_t* chunk, size_t length) {
  const auto* nul =
      static_cast<const uint8_t*>(std::memchr(chunk, 0, std::min<size_t>(length, 80)));
  if (!nul || size_t(nul - chunk) + 2 > length || nul[1] != 0) return {};
  const uint8_t* stream = nul + 2;
  constexpr size_t kMaxProfile = 4 << 20;
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  z.next_in = const_cast<Bytef*>(stream);
  z.avail_in = uInt(length - size_t(stream - chunk));
  uint8_t buffer[16384];
  int status = Z_OK;
  while (status == Z_OK && out.size() <= kMaxProfile) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END || out.size() > kMaxProfile) return {};
  return out;
}

// The colour space a PNG describes before its image data: an iCCP profile
// first, then sRGB, then gAMA and cHRM. libpng's simplified reader has
// already turned a gAMA curve into one of gamma 2.2, so a gAMA or cHRM space
// is made with that curve and the chunk's primaries (sRGB's without cHRM).
Ref<ColorSpace> PngColorSpace(const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> profile;
  bool srgb = false, described = false;
  double chrm[8] = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  for (size_t at = 8; at + 12 <= length;) {
    const size_t n = BigEndian32(bytes + at);
    const uint8_t* type = bytes + at + 4;
    if (n > length - at - 12) break;
    const uint8_t* data = bytes + at + 8;
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
    if (std::memcmp(type, "iCCP", 4) == 0 && profile.empty()) {
      profile = InflateProfile(data, n);
    } else if (std::memcmp(type, "sRGB", 4) == 0) {
      srgb = true;
    } else if (std::memcmp(type, "gAMA", 4) == 0 && n == 4) {
      described = true;
    } else if (std::memcmp(type, "cHRM", 4) == 0 && n == 32) {
      for (int i = 0; i < 8; ++i) chrm[i] = BigEndian32(data + 4 * i) / 100000.0;
      described = true;
    }
    at += 12 + n;
  }
  if (!profile.empty()) {
    Ref<ColorSpace> space = detail::SpaceOfProfile(profile.data(), profile.size());
    if (!space->name().empty() || space->iccData()) return space;
  }
  if (srgb) return ColorSpace::CreateWithName(kColorSpaceSRGB);
  if (described) {
    if (Ref<Data> made = detail::MakeRGBProfile(chrm[0], chrm[1], chrm + 2, 2.2))
      if (Ref<ColorSpace> space = ColorSpace::CreateWithICCData(std::move(made))) return space;
  }
  return nullptr;
}

Ref<Image> DecodePng(const uint8_t* bytes, size_t length) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes, length)) return nullptr;
  bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_BGRA;
  Ref<Data> data = PixelData(image.width, image.height);
  if (!data) {
    png_image_free(&image);
    return nullptr;
  }
  if (!png_image_finish_read(&image, nullptr, data->mutableBytes(), 0, nullptr)) {
    png_image_free(&image);
    return nullptr;
  }
  if (alpha) detail::Premultiply(data->mutableBytes(), size_t(image.width) * image.height);
  return BGRAImage(image.width, image.height, std::move(data),
                   alpha ? kPremultipliedBGRA : kOpaqueBGRA, PngColorSpace(bytes, length));
}

// ---- GIF -----------------------------------------------------------------

struct MemoryReader {
  const uint8_t* bytes;
  size_t length, at;
};

int GifRead(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  size_t take = std::min(size_t(n), r->length - r->at);
  std::memcpy(out, r->bytes + r->at, take);
  r->at += take;
  return int(take);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifFile = std::unique_ptr<GifFileType, GifCloser>;

GifFile OpenGif(MemoryReader& reader) {
  int error = 0;
  return GifFile(DGifOpen(&reader, GifRead, &error));
}

// Reads the file record by record rather than slurping it, so no frame's
// pixels are allocated before its declared size has passed the budget, and
// frames other than the one wanted are skipped undecoded. Calls frameFn with
// each image's descriptor and the graphics control block before it; frameFn
// returns 1 to stop, 0 to go on to the next (the caller has read or skipped
// the frame's data), or -1 on an error. Returns the number of complete frames
// read, or -1 when frameFn failed.
template <typename FrameFn>
long ForEachGifFrame(GifFileType* gif, FrameFn frameFn) {
  long frames = 0;
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return frames;
    if (type == TERMINATE_RECORD_TYPE) return frames;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) != GIF_OK) return frames;
      if (code == GRAPHICS_EXT_FUNC_CODE && block) DGifExtensionToGCB(block[0], block + 1, &gcb);
      while (block) {
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return frames;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return frames;
    if (DGifGetImageDesc(gif) != GIF_OK) return frames;
    const int result = frameFn(gif->Image, gcb);
    if (result < 0) return -1;
    if (result > 0) return frames + 1;
    ++frames;
    gcb = GraphicsControlBlock{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  }
}

bool SkipGifFrame(GifFileType* gif) {
  int codeSize = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(gif, &codeSize, &block) != GIF_OK) return false;
  while (block) {
    if (DGifGetCodeNext(gif, &block) != GIF_OK) return false;
  }
  return true;
}

Ref<Image> DecodeGif(const uint8_t* bytes, size_t length, size_t index,
                     const std::function<bool()>& stop) {
  MemoryReader reader{bytes, length, 0};
  GifFile gif = OpenGif(reader);
  if (!gif) return nullptr;
  Ref<Data> data;
  size_t w = 0, h = 0;
  size_t at = 0;
  auto frame = [&](const GifImageDesc& d, const GraphicsControlBlock& gcb) -> int {
    if (at++ < index) return SkipGifFrame(gif.get()) ? 0 : -1;
    if (!ImageSizeWithinBudget(size_t(std::max(d.Width, 0)), size_t(std::max(d.Height, 0))))
      return -1;
    w = gif->SWidth > 0 ? size_t(gif->SWidth) : size_t(d.Width);
    h = gif->SHeight > 0 ? size_t(gif->SHeight) : size_t(d.Height);
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map) return -1;
    data = PixelData(w, h);
    if (!data) return -1;
    // Rows come in file order; an interlaced image stores them in four passes.
    std::vector<int> order;
    order.reserve(size_t(d.Height));
    if (d.Interlace) {
      static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) order.push_back(y);
    } else {
      for (int y = 0; y < d.Height; ++y) order.push_back(y);
    }
    std::vector<GifPixelType> line(size_t(d.Width));
    uint8_t* base = data->mutableBytes();
    for (int y : order) {
      if (stop && y % 64 == 0 && stop()) return -1;
      if (DGifGetLine(gif.get(), line.data(), d.Width) != GIF_OK) return -1;
      long cy = long(d.Top) + y;
      if (cy < 0 || size_t(cy) >= h) continue;
      for (int x = 0; x < d.Width; ++x) {
        long cx = long(d.Left) + x;
        if (cx < 0 || size_t(cx) >= w) continue;
        int c = line[size_t(x)];
        if (c == gcb.TransparentColor || c >= map->ColorCount) continue;
        uint8_t* p = base + (size_t(cy) * w + size_t(cx)) * 4;
        p[0] = map->Colors[c].Blue;
        p[1] = map->Colors[c].Green;
        p[2] = map->Colors[c].Red;
        p[3] = 255;
      }
    }
    return 1;
  };
  if (ForEachGifFrame(gif.get(), frame) < 0 || at <= index || !data) return nullptr;
  return BGRAImage(w, h, std::move(data), kPremultipliedBGRA);
}

size_t GifCount(const uint8_t* bytes, size_t length) {
  MemoryReader reader{bytes, length, 0};
  GifFile gif = OpenGif(reader);
  if (!gif) return 0;
  GifFileType* g = gif.get();
  long n = ForEachGifFrame(g, [g](const GifImageDesc&, const GraphicsControlBlock&) {
    return SkipGifFrame(g) ? 0 : -1;
  });
  return n < 0 ? 0 : size_t(n);
}

// ---- TIFF ----------------------------------------------------------------

tsize_t TiffRead(thandle_t h, tdata_t out, tsize_t n) {
  auto* r = static_cast<MemoryReader*>(h);
  if (r->at >= r->length) return 0;
  size_t take = std::min(size_t(n), r->length - r->at);
  std::memcpy(out, r->bytes + r->at, take);
  r->at += take;
  return tsize_t(take);
}
tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) {
  return 0;
}
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* r = static_cast<MemoryReader*>(h);
  long long base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? (long long)r->at
                                        : (long long)r->length;
  long long to = base + (long long)off;
  if (to < 0) return toff_t(-1);
  r->at = size_t(to);
  return toff_t(to);
}
int TiffClose(thandle_t) {
  return 0;
}
toff_t TiffSize(thandle_t h) {
  return toff_t(static_cast<MemoryReader*>(h)->length);
}
int TiffMap(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void TiffUnmap(thandle_t, tdata_t, toff_t) {}
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

TIFF* OpenTiff(MemoryReader& reader) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, TiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, TiffQuiet, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kDecoderMemoryLimit));
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &reader, TiffRead, TiffWrite, TiffSeek, TiffClose,
                                TiffSize, TiffMap, TiffUnmap, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

Ref<Image> DecodeTiff(const uint8_t* bytes, size_t length, size_t index) {
  MemoryReader reader{bytes, length, 0};
  TIFF* tif = OpenTiff(reader);
  if (!tif) return nullptr;
  Ref<Image> result;
  if (TIFFSetDirectory(tif, tdir_t(index))) {
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    Ref<Data> data = PixelData(w, h);  // null beyond the budget
    if (data &&
        TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(data->mutableBytes()),
                                  ORIENTATION_TOPLEFT, 0)) {
      // Each pixel is R, G, B, A in memory, alpha premultiplied: swap to BGRA.
      uint8_t* p = data->mutableBytes();
      bool opaque = true;
      for (size_t i = 0; i < size_t(w) * h; ++i, p += 4) {
        std::swap(p[0], p[2]);
        if (p[3] != 255) opaque = false;
      }
      uint32_t profileLength = 0;
      void* profile = nullptr;
      Ref<ColorSpace> space;
      if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &profileLength, &profile) && profile)
        space = detail::SpaceOfProfile(static_cast<const uint8_t*>(profile), profileLength);
      result = BGRAImage(w, h, std::move(data), opaque ? kOpaqueBGRA : kPremultipliedBGRA,
                         std::move(space));
    }
  }
  TIFFClose(tif);
  return result;
}

size_t TiffCount(const uint8_t* bytes, size_t length) {
  MemoryReader reader{bytes, length, 0};
  TIFF* tif = OpenTiff(reader);
  if (!tif) return 0;
  size_t n = TIFFNumberOfDirectories(tif);
  TIFFClose(tif);
  return n;
}

}  // namespace

Ref<ImageSource> ImageSource::CreateWithPath(const std::string& path) {
  // Only a regular file: a folder or a device has no meaningful size and
  // must not be read as image bytes, and a FIFO must not block the open
  // until someone writes to it (O_NONBLOCK changes nothing for a file).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return nullptr;
  }
  Ref<Data> bytes = Data::CreateUninitialized(size_t(st.st_size));
  if (!bytes) {
    ::close(fd);
    return nullptr;
  }
  size_t got = 0;
  while (got < bytes->length()) {
    ssize_t n = ::read(fd, bytes->mutableBytes() + got, bytes->length() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return nullptr;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // A file that shrank while being read keeps what was there.
  if (got < bytes->length()) {
    bytes = Data::CreateCopy(bytes->bytes(), got);
    if (!bytes) return nullptr;
  }
  // A file of an unknown kind still makes a source; it just has no images.
  std::string type = SniffType(bytes->bytes(), bytes->length());
  return std::make_shared<ImageSource>(std::move(bytes), std::move(type));
}

Ref<ImageSource> ImageSource::CreateWithBytes(const void* bytes, size_t length) {
  if (!bytes || length == 0) return nullptr;
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string type = SniffType(p, length);
  if (type.empty()) return nullptr;
  Ref<Data> data = Data::CreateCopy(p, length);
  if (!data) return nullptr;
  return std::make_shared<ImageSource>(std::move(data), std::move(type));
}

Ref<ImageSource> ImageSource::CreateWithData(Ref<Data> data) {
  if (!data || data->length() == 0) return nullptr;
  std::string type = SniffType(data->bytes(), data->length());
  if (type.empty()) return nullptr;
  return std::make_shared<ImageSource>(std::move(data), std::move(type));
}

size_t ImageSource::count() const {
  if (type_.empty()) return 0;
  if (type_ == "com.compuserve.gif") return GifCount(bytes(), length());
  if (type_ == "public.tiff") return TiffCount(bytes(), length());
  return 1;
}

Ref<Image> ImageSource::createImageAtIndex(size_t index, const ImageDecodeOptions& options) const {
  const std::function<bool()>& stop = options.shouldStop;
  try {
    if (stop && stop()) return nullptr;
    Ref<Image> image;
    // JPEG and GIF stop between rows; the others between stages.
    if (type_ == "public.jpeg") {
      image = index == 0 ? DecodeJpeg(data_, options) : nullptr;
    } else if (type_ == "public.png") {
      image = index == 0 ? DecodePng(bytes(), length()) : nullptr;
    } else if (type_ == "com.compuserve.gif") {
      image = DecodeGif(bytes(), length(), index, stop);
    } else if (type_ == "public.tiff") {
      image = DecodeTiff(bytes(), length(), index);
    } else if (type_ == "org.webmproject.webp") {
      image = index == 0 ? detail::DecodeWebP(bytes(), length()) : nullptr;
    } else if (type_ == "public.heic" || type_ == "public.heif" || type_ == "public.avif") {
      image = index == 0 ? detail::DecodeHeif(bytes(), length()) : nullptr;
    }
    if (stop && stop()) return nullptr;
    return image;
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

namespace detail {

void PlanesToBGRA(const YCbCrPlanes& p, uint8_t* out, size_t bytesPerRow) {
  p.awaitAll();  // a failed decode's missing rows are grey
  // Full-range BT.601, as JFIF stores it, to B, G, R, A in memory.
  libyuv::J420ToARGB(p.y.get(), int(p.yStride), p.cb.get(), int(p.cStride), p.cr.get(),
                     int(p.cStride), out, int(bytesPerRow), int(p.width), int(p.height));
}

}  // namespace detail

YCbCrPlanes::~YCbCrPlanes() {
  awaitAll();
}

bool YCbCrPlanes::awaitRows(size_t rows, bool decode) const {
  std::unique_lock<std::mutex> lock(mutex_);
  while (ready_ < rows && decode_) {
    if (decoding_ || !decode) {
      wanted_ = std::min(wanted_, rows);
      changed_.wait(lock);
      continue;
    }
    // Nobody is decoding: the next rows are this caller's to decode (the
    // rows are the planes' contents still to come, not a change to them).
    decoding_ = true;
    lock.unlock();
    const Decode::Step step = decode_->next(const_cast<YCbCrPlanes&>(*this));
    lock.lock();
    decoding_ = false;
    ready_ = step.ended ? SIZE_MAX : step.rows;
    failed_ = step.failed;
    if (step.ended) decode_.reset();
    // Waiters are woken when the rows one of them waits for are there (each
    // says again what it waits for), and at the end.
    if (ready_ >= wanted_ || step.ended) {
      wanted_ = SIZE_MAX;
      changed_.notify_all();
    }
  }
  return !failed_;
}

void YCbCrPlanes::defer(std::unique_ptr<Decode> decode) {
  std::lock_guard<std::mutex> lock(mutex_);
  decode_ = std::move(decode);
  ready_ = 0;
}

}  // namespace platform
