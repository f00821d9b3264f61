// JPEG snapshots of rendered frames, with libjpeg-turbo. Models the engine's
// encoder only as far as a timelapse needs: 8-bit RGB, 4:2:0, one quality.
#include "platform/host_snapshot.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

namespace platform::host {

namespace {

struct ErrorExit {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void OnError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorExit*>(info->err)->jump, 1);
}

void Quiet(j_common_ptr, int) {}

// Compresses rows (straight RGB, 3 bytes a pixel) into file; false when
// libjpeg reports an error. Kept free of C++ objects with destructors, since
// an error leaves it by longjmp.
bool Compress(std::FILE* file, const uint8_t* rgb, int width, int height, int quality) {
  jpeg_compress_struct info;
  ErrorExit error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = OnError;
  error.mgr.emit_message = Quiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(info.next_scanline) * width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

bool WriteJPEG(const Image& image, const std::string& path, int quality) {
  if (path.empty() || image.width() == 0 || image.height() == 0 || image.width() > 65500 ||
      image.height() > 65500) {
    return false;
  }
  const int w = static_cast<int>(image.width()), h = static_cast<int>(image.height());
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t px[4];
      image.readRGBA(x, y, px);
      uint8_t* out = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(px[i] * px[3] / 255);
    }
  const std::string partial = path + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (!file) return false;
  const bool compressed = Compress(file, rgb.data(), w, h, quality < 1 ? 1 : quality > 100 ? 100 : quality);
  const bool closed = std::fclose(file) == 0;
  if (!compressed || !closed || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace platform::host
