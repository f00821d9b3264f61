/*
 * Builds test images from pixel patterns computed from coordinates, so equal arguments give equal
 * pixels, and alters finished files. JPEG, PNG, WebP, HEIF and on-disk TIFF go through their
 * libraries, while GIF and in-memory TIFF are laid out byte by byte. WithDeclaredSize and
 * JpegHeaderOnly then work on such bytes: one changes the size a file claims without touching its
 * pixels, the other cuts a JPEG before its image data. For GIF and TIFF the patching relies on the
 * exact layout GifBytes and TiffBytes write, so these must change together.
 */
#include "image_bytes.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace {

// Low byte first, as GIF and "II" TIFF store numbers: 1280 (0x0500) becomes 00 05. Bits above the
// 16th are dropped.
void Put16le(Bytes& b, unsigned v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32le(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

// Calls row once for each line, top to bottom, with one reused buffer of width times components
// bytes, so samples it leaves unset keep the previous line's values. The standard libjpeg error
// handler exits the process on a fatal error instead of returning here.
Bytes EncodeJpeg(int width, int height, const JpegSettings& settings, const JpegRowFn& row) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = settings.cmyk ? 4 : settings.grey ? 1 : 3;
  c.in_color_space = settings.cmyk ? JCS_CMYK : settings.grey ? JCS_GRAYSCALE : JCS_RGB;
  // Reads in_color_space, so it must follow the input fields; it must also precede the settings
  // below, which it would otherwise reset.
  jpeg_set_defaults(&c);
  if (settings.cmyk) jpeg_set_colorspace(&c, JCS_CMYK);
  // Must come after the colour space is chosen, because libjpeg sets this flag itself then,
  // turning it on for CMYK.
  c.write_Adobe_marker = settings.adobeMarker ? TRUE : FALSE;
  jpeg_set_quality(&c, settings.quality, TRUE);
  // By default libjpeg halves the chroma resolution of YCbCr in both directions; factors of 1 for
  // every component keep it full.
  if (settings.fullChroma)
    for (int i = 0; i < c.num_components; ++i)
      c.comp_info[i].h_samp_factor = 1, c.comp_info[i].v_samp_factor = 1;
  if (settings.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // An ICC profile is accepted only between the start of compression and the first scanline.
  if (!settings.iccProfile.empty())
    jpeg_write_icc_profile(&c, settings.iccProfile.data(), unsigned(settings.iccProfile.size()));
  std::vector<uint8_t> samples(size_t(width) * size_t(c.input_components));
  for (int y = 0; y < height; ++y) {
    row(y, samples.data());
    JSAMPROW rows[1] = {samples.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // out and size are final only after jpeg_finish_compress. The buffer comes from malloc and
  // destroying the compressor doesn't release it, hence the copy and the free.
  Bytes bytes(out, out + size);
  free(out);
  return bytes;
}

// Replaces an existing file. Closing before the check makes a failed final flush count; a failed
// open also gives false.
bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  return bool(out);
}

Bytes JpegBytes(int width, int height, bool progressive, bool grey) {
  JpegSettings settings;
  settings.progressive = progressive;
  settings.grey = grey;
  const int components = grey ? 1 : 3;
  return EncodeJpeg(width, height, settings, [&](int y, uint8_t* row) {
    // A horizontal ramp, shifted by 80 per component and 3 per row, wrapping at 256. With width
    // 100, x = 50, y = 2 and k = 1 this gives 127 + 80 + 6 = 213.
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < components; ++k)
        row[size_t(x * components + k)] = uint8_t((x * 255 / width + k * 80 + y * 3) & 255);
  });
}

Bytes PngBytes(int width, int height, bool alpha) {
  png_image image;
  // libpng's simplified API needs the opaque pointer null before a write, and the flags at zero.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const int channels = alpha ? 4 : 3;
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * size_t(channels));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * size_t(width) + size_t(x)) * size_t(channels)];
      p[0] = 200, p[1] = uint8_t(x * 7), p[2] = uint8_t(y * 11);
      // Alpha is not premultiplied, so the left half keeps its colours although it is fully
      // transparent. With width 5, columns 0 and 1 get 0 and columns 2 to 4 get 128.
      if (alpha) p[3] = x < width / 2 ? 0 : 128;
    }
  png_alloc_size_t size = 0;
  // With a null buffer this only reports the size needed; the second call writes. A row stride of
  // 0 means tightly packed rows.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  Bytes bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error("png write failed");
  bytes.resize(size);
  return bytes;
}

// LZW for GIF: a clear code before every pixel keeps the code size at its
// minimum, so the stream is trivially correct.
Bytes GifBytes(int screenW, int screenH, int left, int top, int frameW, int frameH, bool interlaced,
               int extraFrames) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  Put16le(b, unsigned(screenW));
  Put16le(b, unsigned(screenH));
  b.push_back(0xF1);  // global colour table of 4 entries
  b.push_back(0);
  b.push_back(0);
  const uint8_t palette[4][3] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (auto& c : palette) b.insert(b.end(), c, c + 3);
  auto frame = [&](int l, int t, int w, int h, bool lace, bool transparent) {
    // A graphic control extension applies to the image that follows it. This one makes index 0
    // transparent, so every pixel with (x + y) % 4 == 0 shows through.
    if (transparent) b.insert(b.end(), {0x21, 0xF9, 4, 0x01, 0, 0, 0, 0});
    b.push_back(0x2C);
    Put16le(b, unsigned(l));
    Put16le(b, unsigned(t));
    Put16le(b, unsigned(w));
    Put16le(b, unsigned(h));
    b.push_back(lace ? 0x40 : 0);
    b.push_back(2);  // minimum code size
    // 3-bit codes: clear = 4, end = 5; each pixel as "clear, index".
    Bytes data;
    uint32_t acc = 0;
    int bits = 0;
    // Packs codes from the lowest bit up. Codes 4, 1, 4 build 4 + (1 << 3) + (4 << 6) = 0x10C in 9
    // bits: byte 0x0C goes out and one bit, 1, stays for the next code.
    auto code = [&](unsigned v) {
      acc |= v << bits;
      bits += 3;
      while (bits >= 8) data.push_back(uint8_t(acc)), acc >>= 8, bits -= 8;
    };
    // Pixel (x, y) of the frame has index (x + y) % 4; an interlaced frame
    // stores its rows in four passes.
    std::vector<int> rows;
    if (lace) {
      // For h = 10 the passes store rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
      const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < h; y += step[pass]) rows.push_back(y);
    } else {
      for (int y = 0; y < h; ++y) rows.push_back(y);
    }
    // The index uses the row's true y, not its place in the stream, so interlaced and plain files
    // decode to the same picture.
    for (int y : rows)
      for (int x = 0; x < w; ++x) code(4), code(unsigned((x + y) % 4));
    code(5);
    if (bits) data.push_back(uint8_t(acc));
    // GIF data travels in blocks of at most 255 bytes, each led by its length: 600 bytes become
    // 255, 255 and 90. The zero byte after the loop ends the list.
    for (size_t at = 0; at < data.size(); at += 255) {
      size_t n = std::min<size_t>(255, data.size() - at);
      b.push_back(uint8_t(n));
      b.insert(b.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    b.push_back(0);
  };
  frame(left, top, frameW, frameH, interlaced, true);
  // Each extra frame is a single opaque pixel of index 0, black, in the top left corner.
  for (int i = 0; i < extraFrames; ++i) frame(0, 0, 1, 1, false, false);
  b.push_back(0x3B);
  return b;
}

// Writes 8-bit RGB pages, asking row for each line of each page in a reused buffer. Gives false if
// the file can't be opened or a scanline or directory write fails.
bool WriteTiff(const std::string& path, int width, int height, int pages, const TiffRowFn& row,
               const Bytes& iccProfile) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  std::vector<uint8_t> samples(size_t(width) * 3);
  bool written = true;
  for (int page = 0; page < pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
    if (pages > 1) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    if (!iccProfile.empty())
      TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(iccProfile.size()), iccProfile.data());
    for (int y = 0; y < height; ++y) {
      row(page, y, samples.data());
      // The write stands left of &&, so later rows are still written after a failure, while the
      // failure stays recorded.
      written = TIFFWriteScanline(tif, samples.data(), uint32_t(y), 0) == 1 && written;
    }
    // Ends this page and starts an empty directory, which is why the tags are set anew in each
    // turn. A single page is left for TIFFClose to write.
    if (pages > 1) written = TIFFWriteDirectory(tif) == 1 && written;
  }
  TIFFClose(tif);
  return written;
}

// Lays out an 8-byte header, one directory and then the pixels as one strip. Entries must stay in
// ascending tag order, as TIFF requires; tag 338 goes last for that reason.
Bytes TiffBytes(int width, int height, bool alpha) {
  const int spp = alpha ? 4 : 3;
  const uint32_t stripBytes = uint32_t(width * height * spp);
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  std::vector<Entry> entries = {{256, 4, 1, uint32_t(width)},
                                {257, 4, 1, uint32_t(height)},
                                {258, 3, 1, 8},
                                {259, 3, 1, 1},
                                {262, 3, 1, 2},
                                {273, 4, 1, 0 /* later */},
                                {277, 3, 1, uint32_t(spp)},
                                {278, 4, 1, uint32_t(height)},
                                {279, 4, 1, stripBytes},
                                {284, 3, 1, 1}};
  if (alpha) entries.push_back({338, 3, 1, 1});  // associated alpha
  Bytes b = {'I', 'I', 42, 0};
  Put32le(b, 8);
  // Header, entry count, 12 bytes per entry and the next-directory offset: 8 + 2 + 120 + 4 = 134
  // with ten entries, 146 with the alpha entry.
  const uint32_t dataAt = uint32_t(8 + 2 + entries.size() * 12 + 4);
  Put16le(b, unsigned(entries.size()));
  for (Entry e : entries) {
    if (e.tag == 273) e.value = dataAt;
    Put16le(b, e.tag);
    Put16le(b, e.type);
    Put32le(b, e.count);
    // Type 3 is a 16-bit value; it sits in the first half of the 4-byte field and the rest is
    // padding.
    if (e.type == 3) {
      Put16le(b, e.value);
      Put16le(b, 0);
    } else {
      Put32le(b, e.value);
    }
  }
  Put32le(b, 0);
  // Colours are premultiplied to match tag 338, so the transparent left half is all zero. An
  // opaque pixel at x = 10, y = 4 is 30, 90, 20.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t a = alpha ? uint8_t(x < width / 2 ? 0 : 255) : 255;
      b.push_back(uint8_t(30 * a / 255));
      b.push_back(uint8_t((x * 9) * a / 255));
      b.push_back(uint8_t((y * 5) * a / 255));
      if (alpha) b.push_back(a);
    }
  return b;
}

namespace {

// The colours of PngBytes with alpha 0 on the left and 255 on the right, not premultiplied.
std::vector<uint8_t> RgbaPixels(int width, int height) {
  std::vector<uint8_t> px(size_t(width) * size_t(height) * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &px[(size_t(y) * size_t(width) + size_t(x)) * 4];
      p[0] = 200, p[1] = uint8_t(x * 7), p[2] = uint8_t(y * 11), p[3] = x < width / 2 ? 0 : 255;
    }
  return px;
}

}  // namespace

// A failed encode returns size 0 and so gives empty bytes. Even lossless WebP may change the
// colours under fully transparent pixels with these default settings, so only the visible half can
// be compared exactly.
Bytes WebPBytes(int width, int height, bool lossless) {
  const std::vector<uint8_t> px = RgbaPixels(width, height);
  uint8_t* out = nullptr;
  const size_t size = lossless ? WebPEncodeLosslessRGBA(px.data(), width, height, width * 4, &out)
                               : WebPEncodeRGBA(px.data(), width, height, width * 4, 80, &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

Bytes HeifBytes(int width, int height, bool avif) {
  return EncodeHeif(RgbaPixels(width, height), width, height, avif, 60);
}

// Each stage runs only if the one before succeeded, and the releases at the end cover whatever was
// created, so a failure before writing gives empty bytes. rgba must hold width * height * 4 bytes;
// nclxPrimaries of 0 adds no nclx profile.
Bytes EncodeHeif(const std::vector<uint8_t>& rgba, int width, int height, bool avif, int quality,
                 const Bytes& iccProfile, int nclxPrimaries) {
  Bytes bytes;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  heif_error err = heif_context_get_encoder_for_format(
      ctx, avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder);
  if (err.code == heif_error_Ok)
    err =
        heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &image);
  if (err.code == heif_error_Ok)
    err = heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  if (err.code == heif_error_Ok) {
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // The plane's stride may exceed width * 4, so rows are copied one at a time.
    for (int y = 0; y < height; ++y)
      std::memcpy(plane + size_t(y) * size_t(stride), &rgba[size_t(y) * size_t(width) * 4],
                  size_t(width) * 4);
    if (!iccProfile.empty())
      heif_image_set_raw_color_profile(image, "prof", iccProfile.data(), iccProfile.size());
    if (nclxPrimaries) {
      heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
      heif_nclx_color_profile_set_color_primaries(nclx, uint16_t(nclxPrimaries));
      heif_nclx_color_profile_set_transfer_characteristics(nclx, 13);  // sRGB's curve
      heif_image_set_nclx_color_profile(image, nclx);
      heif_nclx_color_profile_free(nclx);
    }
    heif_encoder_set_lossy_quality(encoder, quality);
    err = heif_context_encode_image(ctx, image, encoder, nullptr, nullptr);
  }
  if (err.code == heif_error_Ok) {
    heif_writer writer{};
    writer.writer_api_version = 1;
    // The library hands over the file through this callback; userdata is the address of bytes,
    // passed to heif_context_write below.
    writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
      auto* out = static_cast<Bytes*>(userdata);
      const auto* p = static_cast<const uint8_t*>(data);
      out->insert(out->end(), p, p + size);
      return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
    };
    heif_context_write(ctx, &writer, &bytes);
  }
  if (image) heif_image_release(image);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(ctx);
  return bytes;
}

// Works on its own copy, choosing the format by signature, and throws if none matches or a JPEG
// has no frame header it recognises. JPEG and GIF fields hold only the low 16 bits of each size.
Bytes WithDeclaredSize(Bytes b, uint32_t width, uint32_t height) {
  if (b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8) {
    for (size_t i = 2; i + 9 < b.size();) {
      if (b[i] != 0xFF) break;
      const uint8_t marker = b[i + 1];
      const size_t length = size_t(b[i + 2]) << 8 | b[i + 3];
      // Baseline, extended or progressive frame header: after marker, length and a precision byte
      // come height, then width, high byte first.
      if (marker >= 0xC0 && marker <= 0xC2) {
        b[i + 5] = uint8_t(height >> 8), b[i + 6] = uint8_t(height);
        b[i + 7] = uint8_t(width >> 8), b[i + 8] = uint8_t(width);
        return b;
      }
      // The length counts its own two bytes but not the marker's: a segment at 2 with length 16 is
      // followed by one at 20.
      i += 2 + length;
    }
    throw std::runtime_error("no frame header");
  }
  if (b.size() > 33 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') {
    for (int k = 0; k < 4; ++k) {
      b[16 + size_t(k)] = uint8_t(width >> (24 - 8 * k));
      b[20 + size_t(k)] = uint8_t(height >> (24 - 8 * k));
    }
    // The checksum covers the chunk type and its 13 data bytes, 17 from offset 12. Decoders would
    // reject the header if it kept the old one.
    const uLong crc = crc32(0, b.data() + 12, 17);
    for (int k = 0; k < 4; ++k) b[29 + size_t(k)] = uint8_t(crc >> (24 - 8 * k));
    return b;
  }
  if (b.size() > 13 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F') {
    b[6] = uint8_t(width), b[7] = uint8_t(width >> 8);
    b[8] = uint8_t(height), b[9] = uint8_t(height >> 8);
    // Skips the 13-byte header and the 12-byte palette GifBytes writes, then patches the first
    // image descriptor; its left and top, and later frames, stay as they are.
    for (size_t i = 13 + 12; i + 9 < b.size(); ++i)
      if (b[i] == 0x2C) {
        b[i + 5] = uint8_t(width), b[i + 6] = uint8_t(width >> 8);
        b[i + 7] = uint8_t(height), b[i + 8] = uint8_t(height >> 8);
        break;
      }
    return b;
  }
  if (b.size() > 10 && b[0] == 'I' && b[1] == 'I') {
    // Expects the directory right at offset 8, where TiffBytes puts it, with width and height as
    // 32-bit values. The strip's tags keep the real sizes.
    const size_t n = size_t(b[8]) | size_t(b[9]) << 8;
    for (size_t e = 0; e < n; ++e) {
      uint8_t* p = &b[10 + e * 12];
      const unsigned tag = p[0] | p[1] << 8;
      const uint32_t v = tag == 256 ? width : tag == 257 ? height : 0;
      if (tag == 256 || tag == 257)
        for (int k = 0; k < 4; ++k) p[8 + k] = uint8_t(v >> (8 * k));
    }
    return b;
  }
  throw std::runtime_error("not a known image");
}

// Walks the segments from just after the start marker and keeps everything through the first scan
// header, dropping the compressed data behind it. Throws if it reaches the end without finding a
// scan.
Bytes JpegHeaderOnly(const Bytes& b) {
  for (size_t i = 2; i + 3 < b.size();) {
    const size_t length = size_t(b[i + 2]) << 8 | b[i + 3];
    if (b[i + 1] == 0xDA) return Bytes(b.begin(), b.begin() + long(i + 2 + length));
    i += 2 + length;
  }
  throw std::runtime_error("no scan");
}
