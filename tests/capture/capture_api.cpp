/*
 * Binds the plug-in's exports to typed function pointers and supplies test frames that can be
 * recognised after lossy encoding. LoadCapture opens the library and CaptureApi looks up each
 * symbol. NumberedFrame and FrameNumber are a pair: the bar layout written by one is sampled by
 * the other, so change them together.
 */
#include "capture_api.h"

#include <chrono>
#include <cstring>
#include <thread>

CaptureApi::CaptureApi(std::unique_ptr<PluginLibrary> library) : lib(std::move(library)) {
  // Lookups go through lib, since library is already moved from here. The pointers are usable only
  // while lib keeps the library loaded.
  Version = lib->get<int32_t()>("HMCapture_Version");
  SourceHash = lib->get<const char*()>("HMCapture_SourceHash");
  LastError = lib->get<const char*()>("HMCapture_LastError");
  Start = lib->get<int32_t(const char*, int32_t, int32_t, int32_t, int32_t)>("HMCapture_Start");
  Append = lib->get<int32_t(const uint8_t*, int32_t, int32_t, int32_t, int32_t, double)>(
      "HMCapture_Append");
  Appended = lib->get<int32_t()>("HMCapture_Appended");
  Dropped = lib->get<int32_t()>("HMCapture_Dropped");
  Finish = lib->get<int32_t()>("HMCapture_Finish");
  OpenPanel = lib->get<int32_t(const char*, const char*, char*, int32_t)>("HMCapture_OpenPanel");
}

std::unique_ptr<CaptureApi> LoadCapture() {
  return std::make_unique<CaptureApi>(std::make_unique<PluginLibrary>("ReportCapture"));
}

std::vector<uint8_t> NumberedFrame(int width, int height, size_t rowBytes, int number) {
  std::vector<uint8_t> f(rowBytes * size_t(height), 0xEE);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &f[size_t(y) * rowBytes + size_t(x) * 4];
      uint8_t r = 0, g = 0, b = 0;
      if (y < height / 4) {
        r = 220;
      } else if (y >= height - height / 4) {
        b = 220;
      } else {
        // The leftmost bar is the highest bit. At width 64, x = 0 to 7 gives bit 7 and x = 56 to
        // 63 gives bit 0. Only eight bits are kept, so 256 reads back as 0.
        int bit = 7 - x * 8 / width;
        uint8_t v = ((number >> bit) & 1) ? 235 : 16;
        r = g = b = v;
      }
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
  return f;
}

int FrameNumber(const std::vector<uint8_t>& rgb, int width, int height) {
  int n = 0;
  const int y = height / 2;
  for (int bit = 0; bit < 8; ++bit) {
    // The middle of the bit's bar: at width 64, bit 7 samples x = 4 and bit 0 samples x = 60, away
    // from edges blurred by compression.
    int x = (7 - bit) * width / 8 + width / 16;
    const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
    int luma = (p[0] + p[1] + p[2]) / 3;
    if (luma > 170) {
      n |= 1 << bit;
    } else if (luma > 80) {
      return -1;  // neither white nor black
    }
  }
  return n;
}

int32_t AppendWhenReady(const CaptureApi& api, const std::vector<uint8_t>& frame, int width,
                        int height, size_t rowBytes, int flip, double seconds) {
  // The sleeps alone add up to at least 20 seconds. A frame refused with 0 because of its time is
  // retried just as long.
  for (int attempt = 0; attempt < 20000; ++attempt) {
    int32_t r = api.Append(frame.data(), width, height, int32_t(rowBytes), flip, seconds);
    if (r != 0) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;  // never taken: the test fails on it
}
