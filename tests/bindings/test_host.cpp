// HMTestHost: the host API as plain C calls, so that a managed test can play
// the engine, the GPU, the window server and the user around the libraries it
// calls through the binding: create the application and the game window,
// pump the main loop, write the image files a game would hand over, hand the
// engine's interfaces to the plug-in and run render events, read and answer
// alerts and open panels.
//
// Everything here runs on the managed test's main thread, which becomes the
// application's main thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/host.h"
#include "platform/host_alert.h"
#include "platform/host_gpu.h"
#include "platform/host_snapshot.h"

using namespace platform;

#define HM_TEST_HOST extern "C" __attribute__((visibility("default")))

namespace {

Ref<Window> gameWindow;  // the one game window, kept for the process
int terminateRequests = 0;

// Copies text into a caller's buffer, cut to size - 1 bytes; returns the
// whole text's length.
int32_t CopyOut(const std::string& text, char* buffer, int32_t size) {
  if (buffer && size > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int32_t>(text.size());
}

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
  host::SetTerminateHandler([] { ++terminateRequests; });
  return 1;
}

// How often a library asked the application to terminate.
HM_TEST_HOST int32_t HMTestHost_TerminateRequests() {
  return terminateRequests;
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

// ---- Engine and GPU ---------------------------------------------------------------

// The engine's interface registry with its Metal interface, for UnityPluginLoad.
HM_TEST_HOST IUnityInterfaces* HMTestHost_EngineInterfaces() {
  return host::EngineInterfaces(host::EngineRegistry::Metal);
}

// One frame of the engine: a command buffer made current, the render-event
// callback issued times times on the render thread, then the buffer
// completed by the GPU and its handlers waited for. errorCode below 0
// completes it normally; otherwise it ends in an error with that code and
// errorText, or without an error object when errorText is null.
HM_TEST_HOST int32_t HMTestHost_RenderFrame(UnityRenderingEvent callback, int32_t times,
                                            int64_t errorCode, const char* errorText) {
  Ref<gpu::CommandBuffer> buffer = host::CreateCommandBuffer();
  host::SetCurrentCommandBuffer(buffer);
  const bool issued = host::IssueRenderEvent(callback, 1, times);
  host::SetCurrentCommandBuffer(nullptr);
  const bool completed =
      errorCode < 0 ? host::CompleteCommandBuffer(buffer, gpu::CommandBufferStatus::Completed)
                    : host::CompleteCommandBuffer(
                          buffer, gpu::CommandBufferStatus::Error,
                          errorText ? Error::Make("GPUErrorDomain", static_cast<long>(errorCode),
                                                  errorText)
                                    : nullptr);
  return issued && completed && host::WaitUntilHandlersReturned(*buffer) ? 1 : 0;
}

// ---- Alerts -----------------------------------------------------------------------

// A text of the alert on screen: 0 its message, 1 its informative text, 2 and
// on its buttons in order. Returns the text's length, or -1 when there is no
// alert or no such text.
HM_TEST_HOST int32_t HMTestHost_AlertText(int32_t which, char* buffer, int32_t size) {
  const std::optional<host::AlertInfo> shown = host::ShownAlert();
  if (!shown || which < 0) return -1;
  if (which == 0) return CopyOut(shown->messageText, buffer, size);
  if (which == 1) return CopyOut(shown->informativeText, buffer, size);
  if (static_cast<size_t>(which - 2) >= shown->buttons.size()) return -1;
  return CopyOut(shown->buttons[which - 2], buffer, size);
}

// 1 when the alert on screen is a sheet on the game window.
HM_TEST_HOST int32_t HMTestHost_AlertIsSheetOnGameWindow() {
  const std::optional<host::AlertInfo> shown = host::ShownAlert();
  return shown && gameWindow && shown->sheetParent == gameWindow.get() ? 1 : 0;
}

// Presses a button of the alert on screen; returns its response or 0.
HM_TEST_HOST int64_t HMTestHost_PressAlertButton(int32_t index) {
  const std::optional<host::AlertInfo> shown = host::ShownAlert();
  return shown ? host::PressAlertButton(shown->alert, index) : 0;
}

// ---- Open panels ------------------------------------------------------------------

namespace {
std::string panelMessage;  // of the last panel shown
}  // namespace

// From now on every open panel is answered at once: with OK and the paths
// (one a line) when paths is not null, else cancelled.
HM_TEST_HOST void HMTestHost_AnswerOpenPanels(const char* paths) {
  std::vector<std::string> chosen;
  const bool ok = paths != nullptr;
  if (paths) {
    std::istringstream lines(paths);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) chosen.push_back(line);
  }
  host::SetOpenPanelResponder([ok, chosen](const host::OpenPanelShown& shown) {
    panelMessage = shown.message;
    host::AnswerOpenPanel(ok ? 1 : 0, chosen);
  });
}

// The message of the last panel shown; returns its length.
HM_TEST_HOST int32_t HMTestHost_OpenPanelMessage(char* buffer, int32_t size) {
  return CopyOut(panelMessage, buffer, size);
}

// ---- The picture's layers -----------------------------------------------------

// The media clock, as the libraries read it.
HM_TEST_HOST double HMTestHost_MediaTime() {
  return CurrentMediaTime();
}

// The transform of the picture's image layer (the top view over the game
// view, then its box, then the image), as the render tree holds it: the
// committed value when mediaTime is below 0, else the value presented at that
// media time. Writes m11 to m44 row by row into sixteen doubles; 0 when there
// is no picture.
HM_TEST_HOST int32_t HMTestHost_PictureTransform(double mediaTime, double* m) {
  if (!gameWindow || !m) return 0;
  host::GameContentView* game = host::GameViewOf(*gameWindow);
  if (!game || game->subviews().empty()) return 0;
  Ref<Layer> layer = game->subviews().back()->layer();
  for (int depth = 0; layer && depth < 2; ++depth) {
    const std::vector<Ref<Layer>> sublayers = host::RenderSublayers(*layer);
    layer = sublayers.empty() ? nullptr : sublayers.front();
  }
  if (!layer) return 0;
  const Value value = mediaTime < 0 ? host::RenderValue(*layer, "transform")
                                    : host::PresentationValue(*layer, "transform", mediaTime);
  const Transform3D* t = std::get_if<Transform3D>(&value);
  if (!t) return 0;
  const double all[16] = {t->m11, t->m12, t->m13, t->m14, t->m21, t->m22, t->m23, t->m24,
                          t->m31, t->m32, t->m33, t->m34, t->m41, t->m42, t->m43, t->m44};
  std::memcpy(m, all, sizeof all);
  return 1;
}
