/*
 * Turns per-pixel callbacks into encoded PNG, TIFF and JPEG bytes and builds the ICC profiles that
 * can be embedded in them. Each encoder asks its callback for colour or ink values row by row and
 * repacks them into the byte layout its writer takes. The TIFF and JPEG paths hand the profile to
 * their writer, while a PNG has it spliced into the finished bytes. The RGB profiles come from
 * primaries and a tone curve, the CMYK one from a sampled table, and all pass through one
 * serializer that also closes the handle.
 */
#include "picture_images.h"

#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <iterator>

#include "image_bytes.h"

namespace {

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The PNG with its sRGB chunk replaced by an iCCP chunk of the profile.
Bytes WithProfile(Bytes png, const Bytes& profile) {
  // Starts past the 8-byte signature. A chunk takes 12 bytes (length, type, CRC) plus its n data
  // bytes, so IHDR with n = 13 leads from offset 8 to 33.
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t n = Be32(&png[at]);
    if (std::memcmp(&png[at + 4], "sRGB", 4) == 0) {
      png.erase(png.begin() + long(at), png.begin() + long(at + 12 + n));
      break;
    }
    at += 12 + n;
  }
  // The iCCP data opens with a profile name, its terminating zero and compression method 0
  // (deflate); the zlib stream follows.
  Bytes body{'I', 'C', 'C', 0, 0};
  uLongf size = compressBound(uLong(profile.size()));
  Bytes z(size);
  compress(z.data(), &size, profile.data(), uLong(profile.size()));
  body.insert(body.end(), z.begin(), z.begin() + long(size));
  Bytes chunk{uint8_t(body.size() >> 24), uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
              uint8_t(body.size()), 'i', 'C', 'C', 'P'};
  chunk.insert(chunk.end(), body.begin(), body.end());
  // A PNG CRC covers the type and data but not the length, hence the 4 bytes skipped.
  const uint32_t crc = uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4)));
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(uint8_t(crc >> s));
  // Offset 33 is the 8-byte signature plus the 25-byte IHDR chunk; iCCP has to come before the
  // image data.
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after IHDR
  return png;
}

}  // namespace

Bytes PngOf(int width, int height, const PixelFn& pixel, const Bytes& iccProfile) {
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  bool opaque = true;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t v = pixel(x, y);
      uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
      if (p[3] != 255) opaque = false;
    }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_RGBA;
  // One pixel with alpha below 255 keeps all four channels for the whole picture.
  if (opaque) {
    // Drop the alpha channel: RGB rows.
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < size_t(width) * height; ++i) std::memcpy(&rgb[i * 3], &rgba[i * 4], 3);
    rgba.swap(rgb);
    image.format = PNG_FORMAT_RGB;
  }
  // The first call, without a buffer, only reports the size needed; the second writes.
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  return iccProfile.empty() ? out : WithProfile(std::move(out), iccProfile);
}

Bytes TiffOf(int width, int height, const PixelFn& pixel, const Bytes& iccProfile) {
  char path[] = "/tmp/hm-picture-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  // mkstemp has created the file, which reserves the name; the writer opens it again by path.
  close(fd);
  const bool written = WriteTiff(
      path, width, height, 1,
      [&](int, int y, uint8_t* row) {
        for (int x = 0; x < width; ++x) {
          const uint32_t v = pixel(x, y);
          row[x * 3] = uint8_t(v >> 24), row[x * 3 + 1] = uint8_t(v >> 16),
                  row[x * 3 + 2] = uint8_t(v >> 8);
        }
      },
      iccProfile);
  Bytes bytes = written ? ReadFile(path) : Bytes{};
  std::remove(path);
  return bytes;
}

Bytes JpegOf(int width, int height, const PixelFn& pixel, const Bytes& iccProfile) {
  JpegSettings settings;
  settings.quality = 100;
  settings.fullChroma = true;
  settings.iccProfile = iccProfile;
  return EncodeJpeg(width, height, settings, [&](int y, uint8_t* row) {
    for (int x = 0; x < width; ++x) {
      const uint32_t v = pixel(x, y);
      row[x * 3] = uint8_t(v >> 24), row[x * 3 + 1] = uint8_t(v >> 16),
              row[x * 3 + 2] = uint8_t(v >> 8);
    }
  });
}

namespace {

// Takes ownership of p: the handle is closed here and must not be used afterwards.
Bytes Saved(cmsHPROFILE p) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  Bytes out(size);
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  return out;
}

// Takes ownership of curve, which serves all three channels and is freed once the profile holds
// its own copies. The caller closes the returned profile.
cmsHPROFILE Profile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve, const char* name) {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsMLU* description = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(description, "en", "US", name);
  cmsWriteTag(p, cmsSigProfileDescriptionTag, description);
  cmsMLUfree(description);
  return p;
}

}  // namespace

Bytes DisplayP3Profile() {
  // Gamma, a, b, c, d of parametric type 4: (a x + b)^gamma from d upwards, c x below. An input of
  // 0.5 gives (0.555 / 1.055)^2.4, about 0.214.
  const double srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return Saved(Profile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}},
                       cmsBuildParametricToneCurve(nullptr, 4, srgb), "Test Display P3"));
}

Bytes AdobeRGBProfile() {
  return Saved(Profile({{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
                       cmsBuildGamma(nullptr, 563.0 / 256.0), "Test Adobe RGB (1998)"));
}

// A file that can't be opened gives empty bytes, the same as an empty file.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

namespace {

// CMYK (16-bit) to Lab (16-bit encoding) through sRGB, for the profile's table.
cmsInt32Number SampleCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  auto* toLab = static_cast<cmsHTRANSFORM>(cargo);
  auto share = [](cmsUInt16Number ink) { return std::pow(1.0 - ink / 65535.0, 1 / 1.4); };
  // Full black ink alone has share 0, so k = 1 - 0.9 = 0.1 and each channel ends at 0.1, not 0.
  // Half cyan leaves red at 0.5^(1/1.4), about 0.61.
  const double k = 1.0 - 0.9 * (1.0 - share(in[3]));
  const double rgb[3] = {share(in[0]) * k, share(in[1]) * k, share(in[2]) * k};
  cmsCIELab lab;
  cmsDoTransform(toLab, rgb, &lab, 1);
  cmsFloat2LabEncoded(out, &lab);
  return 1;
}

}  // namespace

Bytes CmykProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM toLab =
      cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  // Set before the table is written, because Little CMS picks the tag's type by version: from 4 on
  // it can be lutAToBType.
  cmsSetProfileVersion(p, 4.3);
  cmsSetDeviceClass(p, cmsSigInputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsPipeline* table = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  // Runs the sampler at each of the 9^4 = 6561 grid nodes, so toLab must stay alive until this
  // returns.
  cmsStageSampleCLut16bit(clut, SampleCmyk, toLab, 0);
  // As a lutAToBType: A curves, the table, B curves (the curves straight).
  cmsPipelineInsertStage(table, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsPipelineInsertStage(table, cmsAT_END, clut);
  cmsPipelineInsertStage(table, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(p, cmsSigAToB0Tag, table);
  // Frees the three inserted stages too; the tag keeps its own copy.
  cmsPipelineFree(table);
  cmsDeleteTransform(toLab);
  cmsMLU* description = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(description, "en", "US", "Test CMYK press");
  cmsWriteTag(p, cmsSigProfileDescriptionTag, description);
  cmsMLUfree(description);
  return Saved(p);
}

Bytes CmykJpegOf(int width, int height, const InkFn& ink, bool adobe, const Bytes& iccProfile) {
  JpegSettings settings;
  settings.quality = 100;
  settings.cmyk = true;
  settings.adobeMarker = adobe;
  settings.iccProfile = iccProfile;
  return EncodeJpeg(width, height, settings, [&](int y, uint8_t* row) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = row + size_t(x) * 4;
      ink(x, y, p);
      // The callback counts 0 as no ink, so inverting stores 255 for bare paper.
      if (adobe)
        for (int c = 0; c < 4; ++c) p[c] = uint8_t(255 - p[c]);
    }
  });
}
