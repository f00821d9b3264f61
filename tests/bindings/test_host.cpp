// HMTestHost: the host API as plain C calls, so that a managed test can play
// the engine and the window server around the libraries it calls through the
// binding: create the application and the game window, pump the main loop,
// and write the image files a game would hand over.
//
// Everything here runs on the managed test's main thread, which becomes the
// application's main thread.
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/host.h"
#include "platform/host_snapshot.h"

using namespace platform;

#define HM_TEST_HOST extern "C" __attribute__((visibility("default")))

namespace {

Ref<Window> gameWindow;  // the one game window, kept for the process

// A w by h test card: a diagonal gradient, tinted by shade, with a bright
// square in the top-left quarter so that orientation is visible.
Ref<Image> TestCard(int w, int h, int shade) {
  auto data = Data::Create(static_cast<size_t>(w) * h * 4);
  uint8_t* px = data->mutableBytes();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const bool mark = x < w / 4 && y < h / 4;
      p[0] = mark ? 250 : static_cast<uint8_t>(255 * x / std::max(1, w - 1));
      p[1] = mark ? 250 : static_cast<uint8_t>(255 * y / std::max(1, h - 1));
      p[2] = static_cast<uint8_t>(shade);
      p[3] = 255;
    }
  return Image::Create(w, h, 8, 32, static_cast<size_t>(w) * 4,
                       ColorSpace::CreateWithName(kColorSpaceSRGB), BitmapInfo(AlphaInfo::Last),
                       data);
}

}  // namespace

HM_TEST_HOST int32_t HMTestHost_CreateApplication() {
  host::CreateApplication();
  return 1;
}

// A visible game window of w by h points, main and key, filled with a colour.
HM_TEST_HOST int32_t HMTestHost_CreateGameWindow(int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return 0;
  host::GameWindowOptions options;
  options.size = {static_cast<double>(w), static_cast<double>(h)};
  gameWindow = host::CreateGameWindow(options);
  host::SetViewContent(*host::GameViewOf(*gameWindow), Color{0.2, 0.4, 0.3, 1});
  return 1;
}

HM_TEST_HOST void HMTestHost_Drain() {
  host::Drain();
}

// Pumps the main loop until done() returns non-zero or timeoutSeconds of real
// time have passed; returns the last answer of done().
HM_TEST_HOST int32_t HMTestHost_RunUntil(int32_t (*done)(), double timeoutSeconds) {
  if (!done) return 0;
  return host::RunUntil([done] { return done() != 0; }, timeoutSeconds) ? 1 : 0;
}

// Test-card image files for the libraries that take image files or bytes.
HM_TEST_HOST int32_t HMTestHost_WriteJpeg(const char* path, int32_t w, int32_t h, int32_t shade) {
  if (!path || w <= 0 || h <= 0) return 0;
  Ref<Image> card = TestCard(w, h, shade);
  return card && host::WriteJPEG(*card, path, 90) ? 1 : 0;
}

HM_TEST_HOST int32_t HMTestHost_WritePng(const char* path, int32_t w, int32_t h, int32_t shade) {
  if (!path || w <= 0 || h <= 0) return 0;
  Ref<Image> card = TestCard(w, h, shade);
  return card && host::WritePNG(*card, path) ? 1 : 0;
}
