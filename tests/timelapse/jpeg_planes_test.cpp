// A JPEG drawn whole into a pixel buffer is encoded from its own planes, and
// its BGRA pixels are there for whoever reads them; the planes stop counting
// as soon as the buffer's pixels may have changed.
// Checked on the platform API: each frame is encoded and decoded again.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>  // after <cstdio>: it needs FILE

#include "image_bytes.h"
#include "movie_check.h"
#include "platform/imaging.h"
#include "platform/media.h"

using namespace platform;

namespace {

constexpr int kW = 64, kH = 48;
const Rgb kRed{220, 30, 30}, kBlue{30, 40, 210}, kGreen{30, 200, 40};

struct Output {
  Ref<SampleBuffer> sample;
};

void Collect(void* refCon, void*, OSStatus, uint32_t, const Ref<SampleBuffer>& sample) {
  static_cast<Output*>(refCon)->sample = sample;
}

// The buffer as the one key frame of a session of its size, as the timelapse
// encodes it; bitRate 0 leaves the encoder's own. Null when it gave none.
Ref<SampleBuffer> EncodeKeyFrame(const Ref<PixelBuffer>& buffer, int32_t bitRate = 0) {
  Output out;
  Ref<CompressionSession> s;
  if (CompressionSession::Create(int32_t(buffer->width()), int32_t(buffer->height()),
                                 kVideoCodecType_H264, Collect, &out, &s) != kNoErr)
    return nullptr;
  s->setProperty(kCompressionPropertyKey_RealTime, false);
  s->setProperty(kCompressionPropertyKey_MaxKeyFrameInterval, int32_t{1});
  if (bitRate > 0) s->setProperty(kCompressionPropertyKey_AverageBitRate, bitRate);
  EncodeFrameOptions key;
  key.forceKeyFrame = true;
  const bool encoded =
      s->encodeFrame(buffer, Time::Make(0, 30), Time::Make(1, 30), key) == kNoErr &&
      s->completeFrames(Time::Make(0, 30)) == kNoErr;
  s->invalidate();
  return encoded ? out.sample : nullptr;
}

// The sample as an Annex B stream (parameter sets from the avcC first),
// written to path.
void WriteAnnexB(const Ref<SampleBuffer>& sample, const std::string& path) {
  const auto& avcC = sample->formatDescription()->sampleDescriptionExtensionAtoms()->at("avcC");
  std::string stream;
  const char start[4] = {0, 0, 0, 1};
  size_t at = 6;
  for (int set = 0; set < 2; ++set) {  // one SPS, then the PPS count and one PPS
    const size_t n = (size_t(avcC[at]) << 8) | avcC[at + 1];
    stream.append(start, 4).append(reinterpret_cast<const char*>(&avcC[at + 2]), n);
    at += 2 + n + 1;
  }
  const auto& data = sample->dataBuffer();
  for (size_t i = 0; i + 4 <= data->length();) {
    const uint8_t* p = data->data() + i;
    const size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    stream.append(start, 4).append(reinterpret_cast<const char*>(p + 4), n);
    i += 4 + n;
  }
  std::ofstream(path, std::ios::binary) << stream;
}

// The sample decoded by ffmpeg; the colour at the centre.
Rgb Decoded(const Ref<SampleBuffer>& sample, const std::string& path) {
  WriteAnnexB(sample, path);
  auto frames = DecodeRgb(path, kW, kH);
  return frames.empty() ? Rgb{-1, -1, -1} : PixelAt(frames[0], kW, kW / 2, kH / 2);
}

Ref<Image> SolidBGRA(Rgb c) {
  Ref<Data> d = Data::Create(size_t(kW) * kH * 4);
  for (size_t i = 0; i < d->length(); i += 4) {
    uint8_t* p = d->mutableBytes() + i;
    p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
  }
  return Image::Create(kW, kH, 8, 32, kW * 4, ColorSpace::CreateDeviceRGB(), 0x2006, d);
}

void Fill(uint8_t* p, size_t bytesPerRow, Rgb c) {
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* q = p + size_t(y) * bytesPerRow + size_t(x) * 4;
      q[0] = uint8_t(c.b), q[1] = uint8_t(c.g), q[2] = uint8_t(c.r), q[3] = 255;
    }
}

TEST(JpegPlanes, EncodedFromThePlanesOnlyWhileThePixelsAreTheJpegs) {
  TempDir tmp;
  const std::string jpeg = tmp.path("red.jpg");
  WriteSolidJpeg(jpeg, kW, kH, kRed);
  Ref<Image> red = ImageSource::CreateWithPath(jpeg)->createImageAtIndex(0);
  ASSERT_TRUE(red);
  const Rect whole = MakeRect(0, 0, kW, kH);

  const struct {
    const char* name;
    void (*after)(PixelBuffer&, BitmapContext&);  // once the JPEG is drawn
    Rgb shown;
  } kCases[] = {
      {"the JPEG alone", [](PixelBuffer&, BitmapContext&) {}, kRed},
      {"another image drawn over it",
       [](PixelBuffer&, BitmapContext& c) {
         c.drawImage(MakeRect(0, 0, kW, kH), SolidBGRA(kBlue));
       },
       kBlue},
      {"the context's pixels written",
       [](PixelBuffer&, BitmapContext& c) { Fill(c.data(), c.bytesPerRow(), kBlue); }, kBlue},
      {"the buffer read, then encoded",  // reading writes the pixels, the planes still count
       [](PixelBuffer& b, BitmapContext&) {
         b.unlockBaseAddress();
         b.lockBaseAddress(/*readOnly=*/true);
         const uint8_t* p = b.baseAddress() + size_t(kH / 2) * b.bytesPerRow() + (kW / 2) * 4;
         EXPECT_TRUE(Near({p[2], p[1], p[0]}, kRed, 14)) << int(p[2]) << "," << int(p[1]);
         b.unlockBaseAddress(true);
         b.lockBaseAddress(true);  // stays locked until the case's own unlock
       },
       kRed},
      {"the buffer locked again and written",
       [](PixelBuffer& b, BitmapContext&) {
         b.unlockBaseAddress();
         b.lockBaseAddress();
         Fill(b.baseAddress(), b.bytesPerRow(), kGreen);
       },
       kGreen},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<PixelBuffer> buffer;
    ASSERT_EQ(PixelBuffer::Create(kW, kH, kPixelFormatType_32BGRA, {}, &buffer), kNoErr);
    buffer->lockBaseAddress();
    Ref<BitmapContext> context =
        BitmapContext::Create(buffer->baseAddress(), kW, kH, 8, buffer->bytesPerRow(),
                              ColorSpace::CreateDeviceRGB(), 0x2002);
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->drawImage(whole, red));
    c.after(*buffer, *context);
    context.reset();
    buffer->unlockBaseAddress();

    Ref<SampleBuffer> sample = EncodeKeyFrame(buffer);
    ASSERT_TRUE(sample);
    const Rgb got = Decoded(sample, tmp.path("frame" + std::to_string(n++) + ".h264"));
    EXPECT_TRUE(Near(got, c.shown, 14)) << got.r << "," << got.g << "," << got.b;
  }
}

// The planes' conversion to the stream's colours takes sixteen columns at a
// time and the rest one by one: every pixel of a picture whose colour changes
// at every chroma column, and down its rows, comes out as ffmpeg reads the
// JPEG, whatever is left over at the end of the rows.
TEST(JpegPlanes, EveryPixelOfThePlanesKeepsItsColour) {
  TempDir tmp;
  for (const int w : {40, 200}) {
    SCOPED_TRACE("width " + std::to_string(w));
    const int h = 30;
    const std::string jpeg = tmp.path("gradient" + std::to_string(w) + ".jpg");
    const Bytes bytes = EncodeJpeg(w, h, JpegSettings{.quality = 95}, [&](int y, uint8_t* rgb) {
      for (int x = 0; x < w; ++x) {  // a colour of its own for each chroma column
        const int k = x / 2;
        rgb[3 * x] = uint8_t((k * 97 + y * 5) & 255);
        rgb[3 * x + 1] = uint8_t((k * 53 + 128) & 255);
        rgb[3 * x + 2] = uint8_t((k * 181 + y * 3) & 255);
      }
    });
    ASSERT_TRUE(WriteFile(jpeg, bytes));
    Ref<Image> image = ImageSource::CreateWithPath(jpeg)->createImageAtIndex(0);
    ASSERT_TRUE(image);
    Ref<PixelBuffer> buffer;
    ASSERT_EQ(PixelBuffer::Create(size_t(w), size_t(h), kPixelFormatType_32BGRA, {}, &buffer),
              kNoErr);
    buffer->lockBaseAddress();
    Ref<BitmapContext> context =
        BitmapContext::Create(buffer->baseAddress(), size_t(w), size_t(h), 8, buffer->bytesPerRow(),
                              ColorSpace::CreateDeviceRGB(), 0x2002);
    ASSERT_TRUE(context && context->drawImage(MakeRect(0, 0, w, h), image));
    context.reset();
    buffer->unlockBaseAddress();

    Ref<SampleBuffer> sample = EncodeKeyFrame(buffer, 20000000);
    ASSERT_TRUE(sample);
    const std::string movie = tmp.path("gradient" + std::to_string(w) + ".h264");
    WriteAnnexB(sample, movie);
    const auto got = DecodeRgb(movie, w, h), want = DecodeRgb(jpeg, w, h);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(want.size(), 1u);
    int worst = 0, worstX = 0, worstY = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const Rgb a = PixelAt(got[0], w, x, y), b = PixelAt(want[0], w, x, y);
        const int d = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
        if (d > worst) worst = d, worstX = x, worstY = y;
      }
    EXPECT_LE(worst, 8) << "at " << worstX << "," << worstY;
  }
}

// A large JPEG's rows are decoded when they are first read. Two threads that
// draw the same image at once both get the whole picture, each row of
// blocks in its own colour; an image let go unread goes cleanly.
TEST(JpegPlanes, APictureOfManyRowsIsThereForEveryReaderAtOnce) {
  constexpr int w = 256, h = 288;  // past the size below which rows are decoded at once
  // Each round's picture differs, so that rows left as an earlier picture's
  // memory held them show.
  const auto colour = [](int round, int y) {
    return Rgb{(y / 16 * 14 + round * 40) % 256, 255 - (y / 16) * 14, (90 + round * 70) % 256};
  };
  auto jpeg = [&](int round) {
    return EncodeJpeg(w, h, JpegSettings{.quality = 95}, [&](int y, uint8_t* rgb) {
      const Rgb c = colour(round, y);
      for (int x = 0; x < w; ++x) {
        rgb[3 * x] = uint8_t(c.r);
        rgb[3 * x + 1] = uint8_t(c.g);
        rgb[3 * x + 2] = uint8_t(c.b);
      }
    });
  };
  {
    const Bytes unread = jpeg(99);
    ASSERT_TRUE(ImageSource::CreateWithBytes(unread.data(), unread.size())->createImageAtIndex(0));
  }
  for (int round = 0; round < 8; ++round) {
    const Bytes bytes = jpeg(round);
    Ref<Image> image =
        ImageSource::CreateWithBytes(bytes.data(), bytes.size())->createImageAtIndex(0);
    ASSERT_TRUE(image);
    std::vector<uint8_t> pixels[2];
    auto draw = [&](std::vector<uint8_t>& out) {
      out.assign(size_t(w) * h * 4, 0);
      Ref<BitmapContext> c =
          BitmapContext::Create(out.data(), size_t(w), size_t(h), 8, size_t(w) * 4,
                                ColorSpace::CreateDeviceRGB(), 0x2002);
      if (c) c->drawImage(MakeRect(0, 0, w, h), image);
    };
    std::thread other([&] { draw(pixels[1]); });
    draw(pixels[0]);
    other.join();
    EXPECT_EQ(pixels[0], pixels[1]);
    for (int y = 8; y < h; y += 16) {
      const uint8_t* p = pixels[0].data() + (size_t(y) * w + w / 2) * 4;  // B, G, R, A
      const Rgb got{p[2], p[1], p[0]}, want = colour(round, y);
      ASSERT_TRUE(Near(got, want, 6))
          << "round " << round << ", row " << y << ": " << got.r << "," << got.g << "," << got.b;
    }
  }
}

}  // namespace

namespace {

// A progressive 4:2:0 colour JPEG of scans: the DC scan, then each AC
// coefficient of each component in two passes (first bit, then the rest).
std::string ManyScanColourJpeg(const std::string& path, int scansPerCoefficient) {
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);  // 4:2:0
  std::vector<jpeg_scan_info> scans;
  scans.push_back({3, {0, 1, 2, 0}, 0, 0, 0, 0});
  for (int comp = 0; comp < 3; ++comp)
    for (int k = 1; k < 64; ++k) {
      if (scansPerCoefficient == 1) {
        scans.push_back({1, {comp, 0, 0, 0}, k, k, 0, 0});
      } else {
        scans.push_back({1, {comp, 0, 0, 0}, k, k, 0, 1});
        scans.push_back({1, {comp, 0, 0, 0}, k, k, 1, 0});
      }
    }
  c.scan_info = scans.data();
  c.num_scans = int(scans.size());
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(kW) * 3, 128);
  for (int y = 0; y < kH; ++y) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
  return path;
}

// The plain 4:2:0 path keeps the decoder's bound on scans: 190 scans decode,
// 379 (past what any encoder writes) give no image.
TEST(JpegPlanes, AColourJpegOfEndlessScansGivesNoImage) {
  TempDir tmp;
  Ref<ImageSource> fine = ImageSource::CreateWithPath(ManyScanColourJpeg(tmp.path("190.jpg"), 1));
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->createImageAtIndex(0));
  Ref<ImageSource> endless =
      ImageSource::CreateWithPath(ManyScanColourJpeg(tmp.path("379.jpg"), 2));
  ASSERT_TRUE(endless);
  EXPECT_FALSE(endless->createImageAtIndex(0));
}

}  // namespace
