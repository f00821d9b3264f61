// Colour conversion with Little CMS: the profiles behind the named colour
// spaces, profiles from ICC bytes, and conversions of B, G, R, A rows.
//
// Models: perceptual intent, 8 bits per channel; grey spaces are converted
// as the RGB space whose three curves are the grey curve (our pixels always
// hold grey as equal red, green and blue). Extended-range spaces share the
// profile of their base space: at 8 bits nothing lies outside 0 to 1.
// CMYK pixels with a CMYK profile are converted to sRGB as they are
// decoded. Leaves out: CMYK spaces of their own, Lab profiles, rendering
// intents other than perceptual, black-point compensation.

#include "color_management.h"

#include <lcms2.h>

#include <cstring>
#include <string_view>

namespace platform {

namespace {

// The family of profiles a space belongs to.
enum class Profile { Device, SRGB, LinearSRGB, DisplayP3, AdobeRGB, Rec709, Gray22, ICC };

Profile ProfileOf(const ColorSpace& s) {
  if (s.iccData()) return Profile::ICC;
  const std::string_view n = s.name();
  if (n == kColorSpaceSRGB || n == kColorSpaceExtendedSRGB) return Profile::SRGB;
  if (n == kColorSpaceLinearSRGB || n == kColorSpaceExtendedLinearSRGB) return Profile::LinearSRGB;
  if (n == kColorSpaceDisplayP3 || n == kColorSpaceExtendedDisplayP3) return Profile::DisplayP3;
  if (n == kColorSpaceAdobeRGB1998) return Profile::AdobeRGB;
  if (n == kColorSpaceITUR_709) return Profile::Rec709;
  if (n == kColorSpaceGenericGray || n == kColorSpaceExtendedGray) return Profile::Gray22;
  return Profile::Device;
}

// The colour-space field of an ICC profile's header (bytes 16 to 19, big
// endian), read as the raw number it is: a profile from outside may hold any
// value there, and Little CMS's enumeration of signatures does not list
// them all.
constexpr uint32_t kRGBData = 0x52474220;   // 'RGB '
constexpr uint32_t kGrayData = 0x47524159;  // 'GRAY'
constexpr uint32_t kCMYKData = 0x434D594B;  // 'CMYK'

uint32_t RawColorSpace(const uint8_t* profile, size_t length) {
  if (length < 20) return 0;
  const uint8_t* p = profile + 16;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr cmsCIExyY kD65{0.3127, 0.3290, 1.0};
constexpr cmsCIExyYTRIPLE kSRGBPrimaries{{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
constexpr cmsCIExyYTRIPLE kP3Primaries{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
constexpr cmsCIExyYTRIPLE kAdobePrimaries{{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};

cmsToneCurve* SRGBCurve() {
  const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, p);
}

cmsToneCurve* Rec709Curve() {
  const double p[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
  return cmsBuildParametricToneCurve(nullptr, 4, p);
}

// An RGB profile with one curve for all three channels (the curve is freed).
cmsHPROFILE RGBProfile(const cmsCIExyY& white, const cmsCIExyYTRIPLE& primaries,
                       cmsToneCurve* curve) {
  if (!curve) return nullptr;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return p;
}

// A profile to convert pixels of s with, as RGB; null when there is none.
cmsHPROFILE OpenProfile(const ColorSpace& s) {
  switch (ProfileOf(s)) {
    case Profile::Device:
      return nullptr;
    case Profile::SRGB:
      return cmsCreate_sRGBProfile();
    case Profile::LinearSRGB:
      return RGBProfile(kD65, kSRGBPrimaries, cmsBuildGamma(nullptr, 1.0));
    case Profile::DisplayP3:
      return RGBProfile(kD65, kP3Primaries, SRGBCurve());
    case Profile::AdobeRGB:
      return RGBProfile(kD65, kAdobePrimaries, cmsBuildGamma(nullptr, 563.0 / 256.0));
    case Profile::Rec709:
      return RGBProfile(kD65, kSRGBPrimaries, Rec709Curve());
    case Profile::Gray22:
      return RGBProfile(kD65, kSRGBPrimaries, cmsBuildGamma(nullptr, 2.2));
    case Profile::ICC:
      break;
  }
  const Data& bytes = *s.iccData();
  const uint32_t space = RawColorSpace(bytes.bytes(), bytes.length());
  if (space != kRGBData && space != kGrayData) return nullptr;
  cmsHPROFILE p = cmsOpenProfileFromMem(bytes.bytes(), static_cast<cmsUInt32Number>(bytes.length()));
  if (!p) return nullptr;
  if (space == kRGBData) return p;
  // Grey as RGB with the grey curve on every channel.
  auto* gray = static_cast<cmsToneCurve*>(cmsReadTag(p, cmsSigGrayTRCTag));
  cmsHPROFILE rgb = gray ? RGBProfile(kD65, kSRGBPrimaries, cmsDupToneCurve(gray)) : nullptr;
  cmsCloseProfile(p);
  return rgb;
}

}  // namespace

namespace detail {

bool NeedsConversion(const ColorSpace& from, const ColorSpace& to) {
  const Profile a = ProfileOf(from), b = ProfileOf(to);
  if (a == Profile::Device || b == Profile::Device) return false;
  if (a == Profile::ICC || b == Profile::ICC) return from.iccData() != to.iccData();
  return a != b;
}

ColorConversion::ColorConversion(const ColorSpace& from, const ColorSpace& to, bool opaque,
                                 bool rgbx) {
  cmsHPROFILE in = OpenProfile(from);
  cmsHPROFILE out = in ? OpenProfile(to) : nullptr;
  if (in && out) {
    const cmsUInt32Number format = rgbx ? (opaque ? TYPE_RGBA_8 : TYPE_RGBA_8_PREMUL)
                                        : (opaque ? TYPE_BGRA_8 : TYPE_BGRA_8_PREMUL);
    transform_ = cmsCreateTransform(in, format, out, format, INTENT_PERCEPTUAL,
                                    cmsFLAGS_COPY_ALPHA);
  }
  if (in) cmsCloseProfile(in);
  if (out) cmsCloseProfile(out);
}

ColorConversion::~ColorConversion() {
  if (transform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

void ColorConversion::convert(uint8_t* bgra, size_t width, size_t rows, size_t stride) const {
  if (!transform_ || width == 0 || rows == 0) return;
  cmsDoTransformLineStride(static_cast<cmsHTRANSFORM>(transform_), bgra, bgra,
                           static_cast<cmsUInt32Number>(width), static_cast<cmsUInt32Number>(rows),
                           static_cast<cmsUInt32Number>(stride),
                           static_cast<cmsUInt32Number>(stride), 0, 0);
}

bool IsCmykProfile(const uint8_t* profile, size_t length) {
  return length >= 128 && RawColorSpace(profile, length) == kCMYKData;
}

CmykConversion::CmykConversion(const Data& profile, bool inverted, bool rgbx) {
  if (!IsCmykProfile(profile.bytes(), profile.length())) return;
  cmsHPROFILE in =
      cmsOpenProfileFromMem(profile.bytes(), static_cast<cmsUInt32Number>(profile.length()));
  if (!in) return;
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  if (out) {
    transform_ = cmsCreateTransform(in, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, out,
                                    rgbx ? TYPE_RGBA_8 : TYPE_BGRA_8, INTENT_PERCEPTUAL, 0);
    cmsCloseProfile(out);
  }
  cmsCloseProfile(in);
}

CmykConversion::~CmykConversion() {
  if (transform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

void CmykConversion::convert(const uint8_t* cmyk, uint8_t* out, size_t pixels) const {
  if (!transform_ || pixels == 0) return;
  cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), cmyk, out,
                 static_cast<cmsUInt32Number>(pixels));
  // Little CMS leaves a channel the input has no value for as it was.
  for (size_t i = 0; i < pixels; ++i) out[i * 4 + 3] = 255;
}

Ref<Data> MakeRGBProfile(double whiteX, double whiteY, const double primaries[6], double gamma) {
  if (!(whiteX > 0 && whiteY > 0 && gamma > 0)) return nullptr;
  const cmsCIExyY white{whiteX, whiteY, 1.0};
  const cmsCIExyYTRIPLE p{{primaries[0], primaries[1], 1},
                          {primaries[2], primaries[3], 1},
                          {primaries[4], primaries[5], 1}};
  cmsHPROFILE profile = RGBProfile(white, p, cmsBuildGamma(nullptr, gamma));
  if (!profile) return nullptr;
  cmsUInt32Number size = 0;
  Ref<Data> bytes;
  if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
    bytes = Data::CreateUninitialized(size);
    if (bytes && !cmsSaveProfileToMem(profile, bytes->mutableBytes(), &size)) bytes.reset();
  }
  cmsCloseProfile(profile);
  return bytes;
}

bool IsUsableProfile(const Data& profile, ColorSpaceModel* model) {
  if (profile.length() < 128) return false;
  const uint32_t space = RawColorSpace(profile.bytes(), profile.length());
  if (space != kRGBData && space != kGrayData) return false;
  cmsHPROFILE p =
      cmsOpenProfileFromMem(profile.bytes(), static_cast<cmsUInt32Number>(profile.length()));
  if (!p) return false;
  cmsCloseProfile(p);
  *model = space == kRGBData ? ColorSpaceModel::RGB : ColorSpaceModel::Monochrome;
  return true;
}

}  // namespace detail
}  // namespace platform
