// Image sources over shared bytes, the newer formats, embedded colour
// profiles, and bitmap contexts: the R, G, B, X layout, the copy blend mode,
// colour conversion on drawing, and memory that cannot be had.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/resource.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image_bytes.h"
#include "picture_images.h"
#include "platform/graphics.h"
#include "platform/imaging.h"

using namespace platform;

namespace {

// Red left half, blue right half, 32 by 16, as straight RGBA bytes.
std::vector<uint8_t> RedBlueRGBA(int w = 32, int h = 16, uint8_t alpha = 255) {
  // The cast makes the whole product size_t, so a large picture does not overflow int.
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      // The halves meet at w / 2: at the default width, x from 0 to 15 is red and from 16 to 31
      // blue. Tests sample well away from that edge.
      p[0] = x < w / 2 ? 255 : 0, p[1] = 0, p[2] = x < w / 2 ? 0 : 255, p[3] = alpha;
    }
  return px;
}

// Lossless, so a test can demand the exact colours back. libwebp allocates the output, which is
// copied into Bytes and then released with WebPFree. If encoding fails, n is 0 and the result is
// empty.
Bytes WebPOf(const std::vector<uint8_t>& rgba, int w, int h) {
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  Bytes bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

// An animated WebP: the first frame the pixels given, a second one black.
Bytes AnimatedWebPOf(const std::vector<uint8_t>& rgba, int w, int h) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(w, h, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  std::vector<uint8_t> blackPixels(rgba.size(), 0);
  // The loop below runs over a braced list of pointers, whose elements must share one type. This
  // const reference makes &black a pointer to const, like &rgba.
  const std::vector<uint8_t>& black = blackPixels;
  // Alpha is every fourth byte, starting at 3. Setting it to 255 makes the second frame opaque
  // black and not transparent.
  for (size_t i = 3; i < blackPixels.size(); i += 4) blackPixels[i] = 255;
  int t = 0;
  for (const auto* pixels : {&rgba, &black}) {
    WebPPicture frame;
    WebPPictureInit(&frame);
    // use_argb has to be set before the import, which otherwise converts the pixels to YUV and
    // loses exact colours.
    frame.width = w, frame.height = h, frame.use_argb = 1;
    WebPPictureImportRGBA(&frame, pixels->data(), w * 4);
    WebPAnimEncoderAdd(encoder, &frame, t, &config);
    WebPPictureFree(&frame);
    t += 100;
  }
  // A null frame tells the encoder that the animation ends at t, now 200. That gives the second
  // frame, which started at 100, its duration, and it must come before assembling.
  WebPAnimEncoderAdd(encoder, nullptr, t, nullptr);
  WebPData out;
  WebPDataInit(&out);
  WebPAnimEncoderAssemble(encoder, &out);
  Bytes bytes(out.bytes, out.bytes + out.size);
  // The assembled bytes belong to out, so they are copied before being cleared.
  WebPDataClear(&out);
  WebPAnimEncoderDelete(encoder);
  return bytes;
}

// Packs one pixel as 0xRRGGBBAA, the form the expected values are written in. The casts come
// before the shifts because a uint8_t is promoted to int, and a red of 128 or more shifted by 24
// would not fit in one.
uint32_t RGBAAt(const Image& image, int x, int y) {
  uint8_t p[4];
  image.readRGBA(size_t(x), size_t(y), p);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Compares channel by channel, since a small change in red is a huge one in the packed number.
// With a tolerance of 1, 0xff7f7fff and 0xff8080ff are near.
bool Near(uint32_t a, uint32_t b, int tol) {
  for (int s = 0; s < 32; s += 8)
    if (std::abs(int((a >> s) & 255) - int((b >> s) & 255)) > tol) return false;
  return true;
}

// Failure messages and exact comparisons use this form, so a mismatch reads as a colour. Eight
// digits and the terminator fit in the 12 bytes.
std::string Hex(uint32_t v) {
  char t[12];
  std::snprintf(t, sizeof t, "%08x", v);
  return t;
}

}  // namespace

// ---- Sources and formats --------------------------------------------------------

TEST(ImageSourceTest, ASourceOverDataReadsItWithoutACopy) {
  const Bytes png = PngOf(8, 4, Solid(0x336699ff));
  Ref<Data> data = Data::CreateCopy(png.data(), png.size());
  Ref<ImageSource> source = ImageSource::CreateWithData(data);
  ASSERT_NE(source, nullptr);
  // One reference is the test's own and the other the source's.
  EXPECT_EQ(data.use_count(), 2);  // held, not copied
  EXPECT_EQ(source->type(), "public.png");
  Ref<Image> image = source->createImageAtIndex(0);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Hex(RGBAAt(*image, 3, 2)), "336699ff");
  // No data, empty data and bytes of no known format are refused when the source is made. A
  // damaged file of a known format gets its source and fails later, when the image is asked for.
  EXPECT_EQ(ImageSource::CreateWithData(nullptr), nullptr);
  EXPECT_EQ(ImageSource::CreateWithData(Data::Create(0)), nullptr);
  const Bytes text{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_EQ(ImageSource::CreateWithData(Data::CreateCopy(text.data(), text.size())), nullptr);
}

TEST(ImageSourceTest, WebPHeicAndAvifDecodeBesideTheOthers) {
  const std::vector<uint8_t> opaque = RedBlueRGBA(), translucent = RedBlueRGBA(32, 16, 128);
  const struct {
    const char* name;
    Bytes bytes;
    const char* type;
    bool alpha;
    // The largest difference allowed per channel: none for lossless opaque pixels, 1 where colours
    // are premultiplied by alpha and divided back, and 24 for the lossy AVIF and HEIC encodings.
    int tolerance;
  } kCases[] = {
      {"WebP", WebPOf(opaque, 32, 16), "org.webmproject.webp", false, 0},
      {"WebP with alpha", WebPOf(translucent, 32, 16), "org.webmproject.webp", true, 1},
      {"animated WebP: its first frame", AnimatedWebPOf(opaque, 32, 16), "org.webmproject.webp",
       false, 0},
      {"AVIF", EncodeHeif(opaque, 32, 16, /*avif=*/true, 95), "public.avif", false, 24},
      {"HEIC", EncodeHeif(opaque, 32, 16, /*avif=*/false, 95), "public.heic", false, 24},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A missing encoder counts as a failure, not a skip, but the loop goes on so the remaining
    // formats are still tried.
    if (c.bytes.empty()) {
      ADD_FAILURE() << "no encoder on this machine for " << c.name;
      continue;
    }
    Ref<ImageSource> source = ImageSource::CreateWithBytes(c.bytes.data(), c.bytes.size());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->type(), c.type);
    // This holds for the animated WebP too: it has two frames but counts as one image, and index 1
    // below gives null.
    EXPECT_EQ(source->count(), 1u);
    Ref<Image> image = source->createImageAtIndex(0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width(), 32u);
    EXPECT_EQ(image->height(), 16u);
    EXPECT_EQ(image->alphaInfo(),
              c.alpha ? AlphaInfo::PremultipliedFirst : AlphaInfo::NoneSkipFirst);
    // The expected alpha goes into the low byte, so translucent red is 0xff000080. The colour
    // stays at 255 because readRGBA gives straight values, although the image itself is
    // premultiplied.
    const uint8_t a = c.alpha ? 128 : 255;
    const uint32_t red = 0xff000000u | a, blue = 0x0000ff00u | a;
    // x = 4 and x = 28 are far from the edge at 16, where lossy coding can mix red with blue.
    EXPECT_TRUE(Near(RGBAAt(*image, 4, 8), red, c.tolerance)) << Hex(RGBAAt(*image, 4, 8));
    EXPECT_TRUE(Near(RGBAAt(*image, 28, 8), blue, c.tolerance)) << Hex(RGBAAt(*image, 28, 8));
    EXPECT_EQ(source->createImageAtIndex(1), nullptr);
  }
  // Cut short: no image, and no crash.
  const Bytes webp = WebPOf(opaque, 32, 16);
  // The first half still holds the header, so the format is recognised and a source is made. The
  // loss shows only when the pixels are decoded.
  const Bytes cut(webp.begin(), webp.begin() + long(webp.size() / 2));
  Ref<ImageSource> source = ImageSource::CreateWithBytes(cut.data(), cut.size());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->createImageAtIndex(0), nullptr);
}

TEST(ImageSourceTest, AWebPDeclaringMoreThanTheBudgetGivesNoImage) {
  // A lossless WebP's header: the 14-bit width and height minus one at byte
  // 21. 16384 by 16384 is 2^28 pixels, twice the budget.
  Bytes webp = WebPOf(RedBlueRGBA(), 32, 16);
  // Byte 20 follows the 12-byte RIFF header and the 8-byte chunk header. Checking the lossless
  // signature here makes sure that the four bytes patched next really are the size field.
  ASSERT_EQ(webp[20], 0x2f);
  // Both 14-bit fields are filled with ones, which is 16383, or 16384 minus one. The top four bits
  // of byte 24 belong to other header fields and are kept as the encoder wrote them.
  const uint32_t bits = (16383u) | (16383u << 14) | (uint32_t(webp[24] & 0xf0) << 24);
  // The field is little-endian, so the lowest eight bits go to byte 21.
  for (int i = 0; i < 4; ++i) webp[21 + i] = uint8_t(bits >> (8 * i));
  Ref<ImageSource> source = ImageSource::CreateWithBytes(webp.data(), webp.size());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->createImageAtIndex(0), nullptr);
}

// A grey progressive JPEG of width by height whose every block is flat mid
// grey: a DC scan, then acScans AC scans that each say "no coefficients"
// for all blocks in a few end-of-band runs, so each scan is a few bytes
// however large the picture.
Bytes ManyScanJpeg(int width, int height, int acScans) {
  Bytes out{0xFF, 0xD8};
  // Writes a marker and its payload. The two length bytes are big-endian and count themselves: the
  // 65-byte quantisation payload is announced as 67.
  auto segment = [&](uint8_t marker, const Bytes& payload) {
    const size_t n = payload.size() + 2;
    out.insert(out.end(), {0xFF, marker, uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), payload.begin(), payload.end());
  };
  // Bits, packed most significant first, padded with ones, 0xFF stuffed.
  auto entropy = [&](const std::string& bits) {
    // One pass per output byte. The 15 bits of an end-of-band run, a 0 and fourteen 1s, become
    // 0x7F and then seven 1s padded to 0xFF. A zero follows that byte so that a decoder does not
    // take it for a marker.
    for (size_t i = 0; i < bits.size(); i += 8) {
      std::string byte = bits.substr(i, 8);
      byte.resize(8, '1');
      const uint8_t v = uint8_t(std::stoi(byte, nullptr, 2));
      out.push_back(v);
      if (v == 0xFF) out.push_back(0);
    }
  };
  // One byte naming table 0, then 64 steps of 1. The values matter little, as every coefficient in
  // the picture is zero.
  Bytes quant(65, 1);
  quant[0] = 0;
  segment(0xDB, quant);
  // The progressive frame header: 8 bits a sample, height before width, and one component with id
  // 1, no subsampling and quantisation table 0.
  segment(0xC2, {8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width), 1,
                 1, 0x11, 0});
  // One one-bit code each: DC difference category 0; AC end-of-band run of
  // 2^14 plus 14 extra bits.
  Bytes dc(18, 0), ac(18, 0);
  // Byte 0 gives the table's class and number, bytes 1 to 16 count the codes of each length, and
  // byte 17 is the one symbol. A single code of length one is the bit 0, which is why the scans
  // below write "0" for it.
  dc[0] = 0x00, dc[1] = 1, dc[17] = 0x00;
  ac[0] = 0x10, ac[1] = 1, ac[17] = 0xE0;
  segment(0xC4, dc);
  segment(0xC4, ac);
  // Counts blocks of 8 by 8, rounding partial ones up: 64 by 48 gives 8 * 6 = 48.
  const long blocks = long((width + 7) / 8) * ((height + 7) / 8);
  segment(0xDA, {1, 1, 0x00, 0, 0, 0x00});
  // One 0 bit per block says that its DC value does not differ from the one before. Starting from
  // zero, all blocks stay at zero, which decodes to mid grey.
  entropy(std::string(size_t(blocks), '0'));
  std::string runs;
  // Fourteen 1s after the code make a run of 16384 + 16383 = 32767 blocks. One run is enough for
  // 48 blocks, and the last run may reach past the end of the picture.
  for (long left = blocks; left > 0; left -= 32767) runs += "0" + std::string(14, '1');
  // Each pass adds a complete scan over coefficients 1 to 63. With the DC scan before them the
  // file has acScans + 1 scans, so an argument of 255 makes 256.
  for (int i = 0; i < acScans; ++i) {
    segment(0xDA, {1, 1, 0x00, 1, 63, 0x00});
    entropy(runs);
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

TEST(ImageSourceTest, AJpegOfMoreScansThanAnyEncoderWritesGivesNoImage) {
  // Thousands of such scans over a large picture take minutes to decode;
  // a few hundred over a small one show the limit at once.
  const struct {
    const char* name;
    Bytes bytes;
    // The cases sit on both sides of the limit: 256 scans still decode and 257 do not. Changing
    // the limit in the decoder means changing these two.
    bool decodes;
  } kCases[] = {
      {"an encoder's progressive JPEG", JpegBytes(64, 48, /*progressive=*/true), true},
      {"ten scans", ManyScanJpeg(64, 48, 9), true},
      {"256 scans", ManyScanJpeg(64, 48, 255), true},
      {"257 scans", ManyScanJpeg(64, 48, 256), false},
      {"2000 scans", ManyScanJpeg(64, 48, 1999), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<ImageSource> source = ImageSource::CreateWithBytes(c.bytes.data(), c.bytes.size());
    ASSERT_NE(source, nullptr);
    Ref<Image> image = source->createImageAtIndex(0);
    // The source is made for every case, so a file with too many scans is turned down here, when
    // its image is asked for.
    EXPECT_EQ(image != nullptr, c.decodes);
    if (image) {
      EXPECT_EQ(image->width(), 64u);
      EXPECT_EQ(image->height(), 48u);
    }
  }
}

TEST(ImageSourceTest, AnImagesColourSpaceIsItsEmbeddedProfileOrWhatItsChunksSay) {
  const Bytes p3 = DisplayP3Profile();
  // Takes the PNG by value, so the shared base picture stays as it was for the next case.
  auto withChunk = [](Bytes png, const char* type, const Bytes& body) {
    // Inserted right after IHDR (8 + 25 bytes), with its checksum.
    Bytes chunk{uint8_t(body.size() >> 24), uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
                uint8_t(body.size())};
    for (int i = 0; i < 4; ++i) chunk.push_back(uint8_t(type[i]));
    chunk.insert(chunk.end(), body.begin(), body.end());
    // A PNG checksum covers the type and the body but not the length, so it starts 4 bytes in.
    uint32_t crc = uint32_t(::crc32(0, chunk.data() + 4, uInt(chunk.size() - 4)));
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(uint8_t(crc >> s));
    // Colour chunks have to come before the image data, and the place right after IHDR satisfies
    // that for all the types used here.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    return png;
  };
  // PNG stores its numbers most significant byte first, so the gAMA and cHRM bodies are built that
  // way.
  auto be32 = [](std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values)
      for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    return b;
  };
  // An iCCP body is a profile name, a zero that ends it, a zero for the compression method, and
  // the zlib stream.
  auto iccpOf = [](const Bytes& profile) {
    Bytes body{'P', '3', 0, 0};
    // compressBound gives the worst case, used to size the buffer. compress then puts the real
    // length in size, and only that many bytes are taken, so no filler follows the stream.
    uLongf size = compressBound(uLong(profile.size()));
    Bytes z(size);
    ::compress(z.data(), &size, profile.data(), uLong(profile.size()));
    body.insert(body.end(), z.begin(), z.begin() + long(size));
    return body;
  };
  const Bytes iccp = iccpOf(p3);
  // The same profile with a colour-space field that names no known space.
  Bytes unknown = p3;
  // Bytes 16 to 19 of an ICC header name the profile's colour space. Overwriting four bytes in
  // place keeps the length and all later offsets valid, so this field is the one difference from
  // p3.
  std::memcpy(&unknown[16], "\xc3\x5a\x5a\x5a", 4);
  // The writer's own sRGB chunk taken out: a PNG that says nothing of colour.
  Bytes png = PngOf(4, 4, Solid(0x808080ff));
  // Walks the chunks from just after the 8-byte signature. Each takes 12 bytes (length, type,
  // checksum) plus its n bytes of body, and the condition keeps the reads of length and type
  // within the file.
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t n =
        size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], "sRGB", 4) == 0) {
      png.erase(png.begin() + long(at), png.begin() + long(at + 12 + n));
      // Stops at once, since the erase has moved the following chunks and at + 12 + n would skip
      // over one of them.
      break;
    }
    at += 12 + n;
  }
  // The value 128 fills alpha as well as colour. That does no harm, because this test looks at
  // colour spaces and never at pixels.
  const std::vector<uint8_t> grey(16 * 16 * 4, 128);
  const Bytes avifP3 = EncodeHeif(grey, 16, 16, /*avif=*/true, 95, {}, 12);
  const Bytes heicProfile = EncodeHeif(grey, 16, 16, /*avif=*/false, 95, p3);
  const Bytes webpProfile = [&] {
    // A lossless WebP with an ICCP chunk, by libwebp's own muxer layout:
    // VP8X (flag ICC) first, then ICCP, then the image chunk.
    const Bytes plain = WebPOf(grey, 16, 16);
    // Drops the plain file's 12-byte RIFF header and keeps the image chunk, which is put behind
    // the new chunks unchanged.
    const Bytes image(plain.begin() + 12, plain.end());
    // The zeros after RIFF leave room for the size, filled in last. The VP8X body is 10 bytes: the
    // flags, with 0x20 for a profile, then the canvas width and height minus one, 15 and 15.
    Bytes out{'R', 'I', 'F', 'F', 0, 0,    0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8',
              'X', 10,  0,   0,   0, 0x20, 0, 0, 0,   15,  0,   0,   15,  0,   0};
    out.insert(out.end(), {'I', 'C', 'C', 'P'});
    // RIFF sizes are little-endian, the opposite of PNG's.
    for (int s = 0; s < 32; s += 8) out.push_back(uint8_t(p3.size() >> s));
    out.insert(out.end(), p3.begin(), p3.end());
    // RIFF chunks start at even offsets, so an odd body gets one zero after it. The chunk's own
    // size does not count that byte.
    if (p3.size() % 2) out.push_back(0);
    out.insert(out.end(), image.begin(), image.end());
    // The RIFF size covers everything after its first 8 bytes, so it can be worked out only when
    // all the chunks are in place.
    const uint32_t riff = uint32_t(out.size() - 8);
    for (int s = 0; s < 32; s += 8) out[4 + s / 8] = uint8_t(riff >> s);
    return out;
  }();
  const struct {
    const char* name;
    Bytes bytes;
    // True for the gAMA and cHRM cases too. They embed no profile, yet the image's space carries
    // ICC data.
    bool profile;            // an ICC-made space
    std::string_view name_;  // or a named one ("" for device RGB)
  } kCases[] = {
      {"JPEG without a profile", JpegOf(4, 4, Solid(0x808080ff)), false, ""},
      {"JPEG with APP2", JpegOf(4, 4, Solid(0x808080ff), p3), true, ""},
      // Mended: the unknown colour-space field was read into an enumeration.
      {"JPEG with a profile of an unknown colour space", JpegOf(4, 4, Solid(0x808080ff), unknown),
       false, ""},
      {"CMYK JPEG with its profile, converted to sRGB",
       CmykJpegOf(4, 4, [](int, int, uint8_t ink[4]) { std::memset(ink, 60, 4); }, true,
                  CmykProfile()),
       false, kColorSpaceSRGB},
      {"CMYK JPEG without a profile",
       CmykJpegOf(4, 4, [](int, int, uint8_t ink[4]) { std::memset(ink, 60, 4); }, true, {}),
       false, ""},
      {"PNG without chunks", png, false, ""},
      {"PNG as the simplified writer makes it: sRGB", PngOf(4, 4, Solid(0x808080ff)), false,
       kColorSpaceSRGB},
      {"PNG iCCP", withChunk(png, "iCCP", iccp), true, ""},
      {"PNG iCCP of an unknown colour space", withChunk(png, "iCCP", iccpOf(unknown)), false, ""},
      {"PNG sRGB", withChunk(png, "sRGB", {0}), false, kColorSpaceSRGB},
      {"PNG gAMA", withChunk(png, "gAMA", be32({45455})), true, ""},
      {"PNG cHRM",
       withChunk(png, "cHRM", be32({31270, 32900, 68000, 32000, 26500, 69000, 15000, 6000})), true,
       ""},
      {"AVIF described as Display P3", avifP3, false, kColorSpaceDisplayP3},
      {"HEIC with a profile", heicProfile, true, ""},
      {"WebP with ICCP", webpProfile, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) {
      ADD_FAILURE() << "no encoder";
      continue;
    }
    Ref<ImageSource> source = ImageSource::CreateWithBytes(c.bytes.data(), c.bytes.size());
    ASSERT_NE(source, nullptr);
    Ref<Image> image = source->createImageAtIndex(0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->colorSpace()->iccData() != nullptr, c.profile);
    EXPECT_EQ(image->colorSpace()->name(), c.name_);
    // Holds for the CMYK files as well: whatever the file's inks, the decoded image is RGB.
    EXPECT_EQ(image->colorSpace()->model(), ColorSpaceModel::RGB);
  }
}

TEST(ImageSourceTest, AJpegDecodedWhenDrawnIsTheJpegDecodedAtOnce) {
  // Drawn whole at its own size, an image left undecoded is decoded straight
  // into the context; drawn any other way, or read, it decodes first.
  const Bytes p3 = DisplayP3Profile();
  // At 64 by 48 no channel wraps round: red reaches 63 * 4 = 252, green 47 * 5 = 235, and blue
  // falls from 255 to 129. Every channel varies, so shifted rows or swapped channels would show.
  const PixelFn gradient = [](int x, int y) {
    return uint32_t(x * 4) << 24 | uint32_t(y * 5) << 16 | uint32_t(255 - x * 2) << 8 | 255;
  };
  const InkFn ink = [](int x, int y, uint8_t out[4]) {
    out[0] = uint8_t(x * 4), out[1] = uint8_t(y * 5), out[2] = 90, out[3] = uint8_t(x + y);
  };
  const struct {
    const char* name;
    Bytes bytes;
    int tolerance;  // the planes' colour conversion beside libjpeg's
  } kJpegs[] = {
      {"plain 4:2:0", JpegBytes(64, 48), 2},
      {"progressive", JpegBytes(64, 48, /*progressive=*/true), 2},
      {"greyscale", JpegBytes(64, 48, false, /*grey=*/true), 0},
      {"4:4:4 with a Display P3 profile", JpegOf(64, 48, gradient, p3), 0},
      {"inverted Adobe CMYK with a profile", CmykJpegOf(64, 48, ink, true, CmykProfile()), 0},
  };
  const struct {
    const char* name;
    Ref<ColorSpace> space;
    uint32_t info;
    // The first three draw at the picture's own 64 by 48, the third moved but still inside the 80
    // by 50 context (3 + 64 = 67, 2 + 48 = 50). The last one stretches, which takes the route that
    // decodes first.
    Rect rect;
  } kContexts[] = {
      {"sRGB R, G, B, X", ColorSpace::CreateWithName(kColorSpaceSRGB), 0x0005,
       MakeRect(0, 0, 64, 48)},
      {"device B, G, R, A", ColorSpace::CreateDeviceRGB(), 0x2002, MakeRect(0, 0, 64, 48)},
      {"Adobe RGB B, G, R, X, moved", ColorSpace::CreateWithName(kColorSpaceAdobeRGB1998), 0x2006,
       MakeRect(3, 2, 64, 48)},
      {"sRGB R, G, B, X, stretched", ColorSpace::CreateWithName(kColorSpaceSRGB), 0x0005,
       MakeRect(0, 0, 80, 50)},
  };
  for (const auto& j : kJpegs) {
    SCOPED_TRACE(j.name);
    Ref<ImageSource> source = ImageSource::CreateWithBytes(j.bytes.data(), j.bytes.size());
    ASSERT_NE(source, nullptr);
    ImageDecodeOptions whenDrawn;
    whenDrawn.decodeWhenDrawn = true;
    for (const auto& c : kContexts) {
      SCOPED_TRACE(c.name);
      // Both images are made afresh for each context. One already decoded by an earlier draw would
      // no longer exercise the direct route.
      Ref<Image> now = source->createImageAtIndex(0);
      Ref<Image> later = source->createImageAtIndex(0, whenDrawn);
      ASSERT_TRUE(now && later);
      EXPECT_EQ(later->width(), now->width());
      // Size and colour space must be right before any drawing, while the later image is still
      // undecoded.
      EXPECT_EQ(later->colorSpace()->name(), now->colorSpace()->name());
      // Both contexts start out alike and get the same settings, so a difference in their bytes
      // comes from the way the image was decoded.
      Ref<BitmapContext> a = BitmapContext::Create(nullptr, 80, 50, 8, 0, c.space, c.info);
      Ref<BitmapContext> b = BitmapContext::Create(nullptr, 80, 50, 8, 0, c.space, c.info);
      a->setBlendMode(BlendMode::Copy);
      b->setBlendMode(BlendMode::Copy);
      ASSERT_TRUE(a->drawImage(c.rect, now));
      ASSERT_TRUE(b->drawImage(c.rect, later));
      // Compares all 16000 bytes, including the margin the picture does not cover, so a write
      // outside the rectangle is caught. Keeping just the worst difference gives one result per
      // case instead of thousands.
      int worst = 0;
      for (size_t i = 0; i < size_t(80) * 50 * 4; ++i)
        worst = std::max(worst, std::abs(int(a->data()[i]) - int(b->data()[i])));
      EXPECT_LE(worst, j.tolerance);
    }
    // Read, its pixels are the ones decoded at once.
    Ref<Image> now = source->createImageAtIndex(0), later = source->createImageAtIndex(0, whenDrawn);
    uint8_t p[4], q[4];
    now->readRGBA(10, 10, p);
    // Nothing has drawn this image, so reading a pixel is what makes it decode.
    later->readRGBA(10, 10, q);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], q[k], j.tolerance);
  }
}

TEST(ImageSourceTest, ADecodeAskedToStopEndsBetweenRows) {
  const Bytes jpeg = JpegBytes(256, 512);
  Ref<ImageSource> source = ImageSource::CreateWithBytes(jpeg.data(), jpeg.size());
  ASSERT_NE(source, nullptr);
  // Asked to stop at once: no image.
  ImageDecodeOptions options;
  options.shouldStop = [] { return true; };
  EXPECT_EQ(source->createImageAtIndex(0, options), nullptr);
  // Asked to stop on the fifth question, while the rows are being drawn in:
  // the draw fails there, without asking again.
  int asked = 0;
  options.decodeWhenDrawn = true;
  // Counts each question and answers yes from the fifth on. The counter is captured by reference,
  // so it has to outlive the image, which may still ask while it is being drawn.
  options.shouldStop = [&asked] { return ++asked >= 5; };
  Ref<Image> image = source->createImageAtIndex(0, options);
  ASSERT_NE(image, nullptr);
  const int beforeDrawing = asked;
  // Making the image may ask a few times itself. Fewer than five shows that the stop has not come
  // yet and must fall within the draw.
  EXPECT_LT(beforeDrawing, 5);
  Ref<BitmapContext> context = BitmapContext::Create(
      nullptr, 256, 512, 8, 0, ColorSpace::CreateWithName(kColorSpaceSRGB), 0x0005);
  EXPECT_FALSE(context->drawImage(MakeRect(0, 0, 256, 512), image));
  EXPECT_EQ(asked, 5);
  // The rows below the stop are not there.
  EXPECT_EQ(context->data()[size_t(511) * 256 * 4 + 3], 0);
}

// ---- Colour spaces --------------------------------------------------------------

TEST(ColorSpaceTest, NamesAreThePlatformsOwnAndExtendedSpacesSayTheyAre) {
  // The names are spelled out and not taken from the constants, so a constant whose text changed
  // by mistake would be caught here.
  const struct {
    std::string_view name;
    ColorSpaceModel model;
    bool extended;
  } kCases[] = {
      {"kCGColorSpaceSRGB", ColorSpaceModel::RGB, false},
      {"kCGColorSpaceDisplayP3", ColorSpaceModel::RGB, false},
      {"kCGColorSpaceAdobeRGB1998", ColorSpaceModel::RGB, false},
      {"kCGColorSpaceLinearSRGB", ColorSpaceModel::RGB, false},
      {"kCGColorSpaceITUR_709", ColorSpaceModel::RGB, false},
      {"kCGColorSpaceExtendedSRGB", ColorSpaceModel::RGB, true},
      {"kCGColorSpaceExtendedLinearSRGB", ColorSpaceModel::RGB, true},
      {"kCGColorSpaceExtendedDisplayP3", ColorSpaceModel::RGB, true},
      {"kCGColorSpaceGenericGrayGamma2_2", ColorSpaceModel::Monochrome, false},
      {"kCGColorSpaceExtendedGray", ColorSpaceModel::Monochrome, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    Ref<ColorSpace> s = ColorSpace::CreateWithName(c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name(), c.name);
    EXPECT_EQ(s->model(), c.model);
    EXPECT_EQ(s->usesExtendedRange(), c.extended);
  }
  // A profile's space has no name; bytes that are not a profile make none.
  const Bytes p3 = DisplayP3Profile();
  Ref<ColorSpace> icc = ColorSpace::CreateWithICCData(Data::CreateCopy(p3.data(), p3.size()));
  ASSERT_NE(icc, nullptr);
  EXPECT_EQ(icc->name(), "");
  EXPECT_EQ(icc->model(), ColorSpaceModel::RGB);
  // Bytes are checked when the space is made: 200 that hold no profile give null, just as no data
  // does.
  EXPECT_EQ(ColorSpace::CreateWithICCData(Data::Create(200)), nullptr);
  EXPECT_EQ(ColorSpace::CreateWithICCData(nullptr), nullptr);
}

// ---- Bitmap contexts ------------------------------------------------------------

namespace {

constexpr uint32_t kRGBX = 5;  // alpha none, skip last, default byte order

// A 3 by 1 image: red at alpha 0, 128 and 255, straight RGBA.
Ref<Image> RedAtThreeAlphas() {
  // Straight alpha: red stays 255 even where alpha is 0. Multiplied by alpha, the three pixels
  // become red 0, 128 and 255, which the copy tests below look for.
  const uint8_t px[12] = {255, 0, 0, 0, 255, 0, 0, 128, 255, 0, 0, 255};
  return Image::Create(3, 1, 8, 32, 12, ColorSpace::CreateWithName(kColorSpaceSRGB),
                       BitmapInfo(AlphaInfo::Last), Data::CreateCopy(px, sizeof px));
}

}  // namespace

TEST(BitmapContextTest, LayoutsThatAContextTakes) {
  const Ref<ColorSpace> srgb = ColorSpace::CreateWithName(kColorSpaceSRGB);
  const struct {
    const char* name;
    // The low bits say where alpha goes and the bits above them give the byte order. 0x2000 is
    // 32-bit little-endian, so alpha or X first in the word ends up last in memory: B, G, R, A for
    // 0x2002. 0x4000 is big-endian, so 0x4005 has the same memory order as plain 5.
    uint32_t info;
    bool made;
  } kCases[] = {
      {"R, G, B, X", kRGBX, true},
      {"R, G, B, X big endian", 0x4005, true},
      {"B, G, R, A premultiplied", 0x2002, true},
      {"B, G, R, X", 0x2006, true},
      {"R, G, B, A straight", 3, false},
      {"X, R, G, B default order", 6, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BitmapContext::Create(nullptr, 4, 4, 8, 0, srgb, c.info) != nullptr, c.made);
  }
  // The layout is the one accepted in the first case, so the grey colour space alone causes this
  // refusal.
  EXPECT_EQ(BitmapContext::Create(nullptr, 4, 4, 8, 0, ColorSpace::CreateDeviceGray(), kRGBX),
            nullptr);
}

TEST(BitmapContextTest, CopyReplacesWhatIsUnderAndDropsAlphaToColourTimesAlpha) {
  const Ref<ColorSpace> srgb = ColorSpace::CreateWithName(kColorSpaceSRGB);
  const struct {
    const char* name;
    uint32_t info;
    BlendMode mode;
    Rect rect;  // at its own size, or stretched
    // The middle pixel is red at alpha 128. Copied into R, G, B, X it is red times alpha, 0x80,
    // with nothing of the white below. Drawn normally, white adds 255 - 128 = 127 to each channel,
    // giving ff7f7f. With B, G, R, A the alpha is kept, and reading back gives full red at 0x80. X
    // reads as ff.
    uint32_t expected[3];
  } kCases[] = {
      {"copy into R, G, B, X",
       kRGBX,
       BlendMode::Copy,
       MakeRect(0, 0, 3, 1),
       {0x000000ff, 0x800000ff, 0xff0000ff}},
      {"normal into R, G, B, X",
       kRGBX,
       BlendMode::Normal,
       MakeRect(0, 0, 3, 1),
       {0xffffffff, 0xff7f7fff, 0xff0000ff}},
      {"copy into B, G, R, A keeps alpha",
       0x2002,
       BlendMode::Copy,
       MakeRect(0, 0, 3, 1),
       {0x00000000, 0xff000080, 0xff0000ff}},
      {"copy stretched into R, G, B, X",
       kRGBX,
       BlendMode::Copy,
       MakeRect(0, 0, 3, 1.0001),
       {0x000000ff, 0x800000ff, 0xff0000ff}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<BitmapContext> context = BitmapContext::Create(nullptr, 3, 1, 8, 0, srgb, c.info);
    ASSERT_NE(context, nullptr);
    // Starting from white separates the two modes: the pixel at alpha 0 turns black under Copy and
    // stays white under Normal.
    std::memset(context->data(), 0xff, 12);  // white, opaque
    context->setBlendMode(c.mode);
    // Without interpolation the case stretched to a height of 1.0001 takes each pixel from one
    // source pixel, so it can expect the same values as the unstretched copy.
    context->setInterpolationQuality(InterpolationQuality::None);
    context->drawImage(c.rect, RedAtThreeAlphas());
    Ref<Image> image = context->createImage();
    ASSERT_NE(image, nullptr);
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE(x);
      EXPECT_TRUE(Near(RGBAAt(*image, x, 0), c.expected[x], 1)) << Hex(RGBAAt(*image, x, 0));
    }
  }
}

TEST(BitmapContextTest, AnImageOfTheContextKeepsWhatItHadAfterLaterDrawing) {
  const Ref<ColorSpace> srgb = ColorSpace::CreateWithName(kColorSpaceSRGB);
  Ref<BitmapContext> context = BitmapContext::Create(nullptr, 3, 1, 8, 0, srgb, kRGBX);
  ASSERT_NE(context, nullptr);
  // Taken before anything is drawn and read only at the end, so it would show red if it still
  // shared the context's memory.
  Ref<Image> before = context->createImage();  // all zero: black
  context->setBlendMode(BlendMode::Copy);
  context->drawImage(MakeRect(0, 0, 3, 1), RedAtThreeAlphas());
  Ref<Image> after = context->createImage();
  EXPECT_EQ(Hex(RGBAAt(*before, 2, 0)), "000000ff");
  EXPECT_EQ(Hex(RGBAAt(*after, 2, 0)), "ff0000ff");
  // Written through data(): the images keep theirs.
  context->data()[8] = 7;
  // Byte 8 is the red of the pixel at x = 2. If the image still used the context's memory, this
  // would read 070000ff.
  EXPECT_EQ(Hex(RGBAAt(*after, 2, 0)), "ff0000ff");
}

TEST(BitmapContextTest, DrawingConvertsFromTheImagesColourSpaceToTheContexts) {
  const Bytes p3 = DisplayP3Profile();
  const Ref<ColorSpace> srgb = ColorSpace::CreateWithName(kColorSpaceSRGB);
  // Two pixels with the fourth byte skipped: a grey, and an orange whose channels all differ so
  // that a conversion between spaces shows.
  const uint8_t px[8] = {128, 128, 128, 255, 200, 120, 40, 255};
  auto imageIn = [&](Ref<ColorSpace> space) {
    return Image::Create(2, 1, 8, 32, 8, std::move(space), BitmapInfo(AlphaInfo::NoneSkipLast),
                         Data::CreateCopy(px, sizeof px));
  };
  // The expected sRGB values, converted by Little CMS on its own.
  uint8_t expected[6];
  {
    cmsHPROFILE in = cmsOpenProfileFromMem(p3.data(), cmsUInt32Number(p3.size()));
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    // Both sides are packed 8-bit RGB without a fourth byte, so the input is repeated below as six
    // bytes. The 2 passed to cmsDoTransform counts pixels, not bytes.
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_8, out, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    const uint8_t rgb[6] = {128, 128, 128, 200, 120, 40};
    cmsDoTransform(t, rgb, expected, 2);
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
  }
  const struct {
    const char* name;
    Ref<ColorSpace> space;
    // Unconverted, 200, 120, 40 is 0xc87828 and the grey is 0x808080. The two Display P3 cases
    // take the values computed above, whether the space comes from a profile or from its name.
    uint32_t grey, orange;
  } kCases[] = {
      {"device RGB: as they are", ColorSpace::CreateDeviceRGB(), 0x808080ff, 0xc87828ff},
      {"sRGB: as they are", srgb, 0x808080ff, 0xc87828ff},
      {"a Display P3 profile: converted",
       ColorSpace::CreateWithICCData(Data::CreateCopy(p3.data(), p3.size())),
       uint32_t(expected[0]) << 24 | uint32_t(expected[1]) << 16 | uint32_t(expected[2]) << 8 | 255,
       uint32_t(expected[3]) << 24 | uint32_t(expected[4]) << 16 | uint32_t(expected[5]) << 8 |
           255},
      {"the named Display P3: converted the same", ColorSpace::CreateWithName(kColorSpaceDisplayP3),
       uint32_t(expected[0]) << 24 | uint32_t(expected[1]) << 16 | uint32_t(expected[2]) << 8 | 255,
       uint32_t(expected[3]) << 24 | uint32_t(expected[4]) << 16 | uint32_t(expected[5]) << 8 |
           255},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<BitmapContext> context = BitmapContext::Create(nullptr, 2, 1, 8, 0, srgb, kRGBX);
    // Copy puts the converted colours in place of the context's own, so blending has no part in
    // the result.
    context->setBlendMode(BlendMode::Copy);
    context->drawImage(MakeRect(0, 0, 2, 1), imageIn(c.space));
    Ref<Image> image = context->createImage();
    EXPECT_TRUE(Near(RGBAAt(*image, 0, 0), c.grey, 1)) << Hex(RGBAAt(*image, 0, 0));
    EXPECT_TRUE(Near(RGBAAt(*image, 1, 0), c.orange, 1)) << Hex(RGBAAt(*image, 1, 0));
  }
  // Without this, a transform that did nothing would let the Display P3 cases pass unconverted.
  // The orange is used because a neutral grey can come out the same in both spaces.
  EXPECT_NE(expected[3], 200);  // the conversion changes the orange
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Left out of sanitizer builds, whose own reservations of address space are far larger than the
// cap set here.
TEST(BitmapContextTest, AContextThatCannotGetItsMemoryIsNull) {
  // This test runs in a process of its own: cap its address space at 1 GB,
  // then ask for a 32767 by 32767 context (4 GB).
  rlimit limit{1ull << 30, 1ull << 30};
  // The hard limit is lowered along with the soft one, so an ordinary process cannot raise it
  // again. Any test run later in the same process would be held to 1 GB too.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  Ref<BitmapContext> context = BitmapContext::Create(
      nullptr, 32767, 32767, 8, 0, ColorSpace::CreateWithName(kColorSpaceSRGB), kRGBX);
  // 32767 * 32767 * 4 is about 4.29 billion bytes, four times the cap. Running out of memory has
  // to come back as null, not as an exception or an abort.
  EXPECT_EQ(context, nullptr);
}
#endif
