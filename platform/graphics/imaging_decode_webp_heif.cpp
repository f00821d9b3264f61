// Image decoding for ImageSource, the newer formats: WebP with libwebp (the
// still image, or an animation's first frame on its canvas),
// HEIC and AVIF with libheif (the primary image, its transformations such
// as rotation applied as libheif applies them).
//
// Both check the declared size against the pixel budget before allocating
// pixel memory, and take an embedded ICC profile (WebP's ICCP chunk, the
// HEIF colour profile) as the image's colour space; a HEIF colour
// description without a profile (nclx) names sRGB, Display P3, BT.709 or
// linear sRGB when it is one of those. Leaves out: other nclx spaces (their
// pixels are taken as they are), depth and auxiliary images, image
// sequences; WebP animation beyond the first frame.
#include <libheif/heif.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "decoders.h"
#include "platform/imaging.h"

namespace platform::detail {

namespace {

Ref<Image> Finish(size_t w, size_t h, Ref<Data> data, bool alpha, Ref<ColorSpace> space) {
  const bool opaque = !alpha || Premultiply(data->mutableBytes(), w * h);
  return BGRAImage(w, h, std::move(data), opaque ? kOpaqueBGRA : kPremultipliedBGRA,
                   std::move(space));
}

}  // namespace

Ref<ColorSpace> SpaceOfProfile(const uint8_t* profile, size_t length) {
  if (profile && length >= 128) {
    Ref<Data> bytes = Data::CreateCopy(profile, length);
    if (bytes) {
      Ref<ColorSpace> space = ColorSpace::CreateWithICCData(std::move(bytes));
      if (space && space->model() == ColorSpaceModel::RGB) return space;
    }
  }
  return ColorSpace::CreateDeviceRGB();
}

std::string SniffWebPOrHeif(const uint8_t* p, size_t n) {
  if (n >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0)
    return "org.webmproject.webp";
  if (n >= 12 && std::memcmp(p + 4, "ftyp", 4) == 0) {
    const std::string brand(reinterpret_cast<const char*>(p + 8), 4);
    if (brand == "avif" || brand == "avis") return "public.avif";
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" ||
        brand == "hevc" || brand == "hevx")
      return "public.heic";
    if (brand == "mif1" || brand == "msf1") return "public.heif";
  }
  return {};
}

// ---- WebP ----------------------------------------------------------------------

namespace {

// An animation's first frame on its canvas, straight B, G, R, A; false
// when it does not decode or its canvas is beyond the budget.
bool FirstFrame(const WebPData& whole, Ref<Data>& data, size_t* w, size_t* h) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return false;
  options.color_mode = MODE_BGRA;
  options.use_threads = 0;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&whole, &options);
  if (!decoder) return false;
  WebPAnimInfo info;
  uint8_t* frame = nullptr;
  int timestamp = 0;
  bool ok = WebPAnimDecoderGetInfo(decoder, &info) &&
            ImageSizeWithinBudget(info.canvas_width, info.canvas_height) &&
            WebPAnimDecoderGetNext(decoder, &frame, &timestamp) && frame;
  if (ok) {
    *w = info.canvas_width;
    *h = info.canvas_height;
    data = Data::CreateCopy(frame, *w * *h * 4);
    ok = data != nullptr;
  }
  WebPAnimDecoderDelete(decoder);
  return ok;
}

}  // namespace

Ref<Image> DecodeWebP(const uint8_t* bytes, size_t length) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes, length, &features) != VP8_STATUS_OK) return nullptr;
  WebPData whole{bytes, length};
  Ref<Data> data;
  size_t w = 0, h = 0;
  if (features.has_animation) {
    if (!FirstFrame(whole, data, &w, &h)) return nullptr;
  } else {
    w = size_t(features.width), h = size_t(features.height);
    data = PixelData(w, h, /*zeroFilled=*/false);  // null beyond the budget
    if (!data) return nullptr;
    if (!WebPDecodeBGRAInto(bytes, length, data->mutableBytes(), data->length(), int(w * 4)))
      return nullptr;
  }
  Ref<ColorSpace> space;
  if (WebPDemuxer* demux = WebPDemux(&whole)) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
      space = SpaceOfProfile(chunk.chunk.bytes, chunk.chunk.size);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
  }
  return Finish(w, h, std::move(data), features.has_alpha != 0 || features.has_animation != 0,
                std::move(space));
}

// ---- HEIF and AVIF -----------------------------------------------------------------

namespace {

// The named space that a colour description without a profile (primaries
// and transfer by their ITU-T H.273 codes) stands for; null for the others
// (BT.2020, PQ and HLG among them), whose pixels are taken as they are.
Ref<ColorSpace> SpaceOfNclx(int primaries, int transfer) {
  constexpr int kBT709 = 1, kP3D65 = 12;  // primaries
  constexpr int kTransfer709 = 1, kTransfer601 = 6, kLinear = 8, kTransferSRGB = 13;
  std::string_view name;
  if (primaries == kBT709 && transfer == kTransferSRGB) name = kColorSpaceSRGB;
  if (primaries == kBT709 && (transfer == kTransfer709 || transfer == kTransfer601))
    name = kColorSpaceITUR_709;
  if (primaries == kBT709 && transfer == kLinear) name = kColorSpaceLinearSRGB;
  if (primaries == kP3D65 && transfer == kTransferSRGB) name = kColorSpaceDisplayP3;
  return name.empty() ? nullptr : ColorSpace::CreateWithName(name);
}

struct HeifContextCloser {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleCloser {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifImageCloser {
  void operator()(heif_image* i) const { heif_image_release(i); }
};

}  // namespace

Ref<Image> DecodeHeif(const uint8_t* bytes, size_t length) {
  std::unique_ptr<heif_context, HeifContextCloser> context(heif_context_alloc());
  if (!context) return nullptr;
  heif_context_set_maximum_image_size_limit(context.get(), int(kImageMaxSide));
  if (heif_context_read_from_memory_without_copy(context.get(), bytes, length, nullptr).code !=
      heif_error_Ok)
    return nullptr;
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
    return nullptr;
  std::unique_ptr<heif_image_handle, HeifHandleCloser> handle(rawHandle);
  const int declaredW = heif_image_handle_get_width(handle.get());
  const int declaredH = heif_image_handle_get_height(handle.get());
  if (declaredW <= 0 || declaredH <= 0 ||
      !ImageSizeWithinBudget(uint64_t(declaredW), uint64_t(declaredH)))
    return nullptr;
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  Ref<ColorSpace> space;
  const heif_color_profile_type profileType =
      heif_image_handle_get_color_profile_type(handle.get());
  if (profileType == heif_color_profile_type_prof || profileType == heif_color_profile_type_rICC) {
    const size_t size = heif_image_handle_get_raw_color_profile_size(handle.get());
    std::vector<uint8_t> profile(size);
    if (size > 0 &&
        heif_image_handle_get_raw_color_profile(handle.get(), profile.data()).code == heif_error_Ok)
      space = SpaceOfProfile(profile.data(), profile.size());
  }
  if (!space) {
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle.get(), &nclx).code == heif_error_Ok &&
        nclx) {
      space = SpaceOfNclx(nclx->color_primaries, nclx->transfer_characteristics);
      heif_nclx_color_profile_free(nclx);
    }
  }

  heif_image* rawImage = nullptr;
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
          .code != heif_error_Ok)
    return nullptr;
  std::unique_ptr<heif_image, HeifImageCloser> image(rawImage);
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane) return nullptr;  // PixelData refuses sizes past the budget, negative ones too
  Ref<Data> data = PixelData(size_t(w), size_t(h), /*zeroFilled=*/false);
  if (!data) return nullptr;
  const size_t in = alpha ? 4 : 3;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = plane + size_t(y) * size_t(stride);
    uint8_t* d = data->mutableBytes() + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x, s += in, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = alpha ? s[3] : 255;
    }
  }
  // A premultiplied source is undone first so Finish premultiplies once.
  if (alpha && heif_image_handle_is_premultiplied_alpha(handle.get())) {
    uint8_t* p = data->mutableBytes();
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i, p += 4) {
      const unsigned a = p[3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::min(255u, (p[c] * 255u + a / 2) / a));
    }
  }
  return Finish(size_t(w), size_t(h), std::move(data), alpha, std::move(space));
}

}  // namespace platform::detail
