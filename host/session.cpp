// The host library's logic over the platform's host API (platform/host.h).
// Its state is one HostState: the game windows by number (index + 1), the
// count of terminate requests, and what the open panels were answered.
// Everything but terminateRequests is touched on the main thread only.
#include "session.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/host_alert.h"
#include "platform/host_snapshot.h"
#include "platform/imaging.h"
#include "platform/open_panel.h"

namespace hmhost {

using namespace platform;

namespace {

// Carries out the host operations on windows, the clock, gestures, the alert and open panels by
// finding their target and handing the work to the platform's host API. CreateApplication comes
// first, as it installs the terminate handler and the panel responder, which write into the shared
// state. Windows are appended there and looked up by number for drawing, clicking and rendering.
// AnswerOpenPanels sets an answer in advance, AnswerShownPanel applies it whenever a panel shows,
// and the reading functions report what was recorded. Apart from CreateApplication the functions
// do not check the thread; callers ask OnMainThread beforehand.
struct HostState {
  // Only ever appended to: removing an entry would shift the later windows to other numbers. The
  // references keep the windows alive.
  std::vector<Ref<Window>> windows;
  std::atomic<int32_t> terminateRequests{0};
  // The answer every open panel gets: OK (1) with openPanelPaths, or cancel.
  long openPanelResponse = 0;
  // Used only while the response is OK, and replaced as a whole by each AnswerOpenPanels.
  std::vector<std::string> openPanelPaths;
  int32_t openPanelCount = 0;
  // Unset until a panel has shown, which differs from a panel whose message was empty.
  std::optional<std::string> openPanelMessage;
  // Holds the latest refusal; a later panel that accepts its answer does not clear it.
  std::optional<std::string> openPanelRefusal;
};

HostState state;

// With three windows, number 3 gives index 2, while 0 and 4 give null. The test against 1 comes
// first so that a negative number is never cast to size_t. The pointer is borrowed from the list.
Window* WindowNumbered(int32_t number) {
  if (number < 1 || static_cast<size_t>(number) > state.windows.size()) return nullptr;
  return state.windows[static_cast<size_t>(number) - 1].get();
}

host::GameContentView* GameViewNumbered(int32_t number) {
  Window* window = WindowNumbered(number);
  return window ? host::GameViewOf(*window) : nullptr;
}

// The signs are tested first, so the budget check only sees positive sizes. Window sizes and image
// sizes share this limit.
bool SizeFits(int32_t width, int32_t height) {
  return width > 0 && height > 0 && ImageSizeWithinBudget(width, height);
}

// Answers the panel that has just shown with the answer set, cancelling it
// when it refuses that answer, so that no panel is left waiting.
void AnswerShownPanel(const host::OpenPanelShown& shown) {
  // Count and message are recorded before answering, so a panel that ends up cancelled is counted
  // too.
  ++state.openPanelCount;
  state.openPanelMessage = shown.message;
  if (state.openPanelResponse == kModalResponseOK) {
    std::string refusal;
    if (host::AnswerOpenPanel(kModalResponseOK, state.openPanelPaths, &refusal)) return;
    // An empty reason is replaced, so that a reader of the refusal has some text to show.
    state.openPanelRefusal = refusal.empty() ? std::string("unknown error") : refusal;
  }
  // Reached both when the answer set is cancel and when the panel has refused the OK.
  host::AnswerOpenPanel(kModalResponseCancel);
}

Ref<Image> Render(int32_t number, double mediaTime) {
  Window* window = WindowNumbered(number);
  if (!window) return nullptr;
  // A negative time asks for the present moment; 0 is a time like others and is passed on.
  return host::RenderWindow(*window, mediaTime < 0 ? CurrentMediaTime() : mediaTime);
}

}  // namespace

bool CreateApplication() {
  // Once an application exists another thread is turned away before the handlers are touched.
  // Before that the thread cannot be judged here, so the return value tests it after the creation.
  if (Application::Shared() && !dispatch::IsMainThread()) return false;
  host::CreateApplication();
  // The handler only counts; whoever wants to react has to compare readings of TerminateRequests,
  // which is not reset here.
  host::SetTerminateHandler([] { state.terminateRequests.fetch_add(1); });
  host::SetOpenPanelResponder(AnswerShownPanel);
  return dispatch::IsMainThread();
}

bool OnMainThread() {
  return Application::Shared() != nullptr && dispatch::IsMainThread();
}

int32_t TerminateRequests() {
  return state.terminateRequests.load();
}

// ---- Windows --------------------------------------------------------------------

int32_t CreateGameWindow(int32_t width, int32_t height) {
  if (!SizeFits(width, height)) return 0;
  // The new window's number is the list's size after the append, so the size before it must be
  // below INT32_MAX.
  if (state.windows.size() >= static_cast<size_t>(INT32_MAX)) return 0;
  host::GameWindowOptions options;
  options.size = {static_cast<double>(width), static_cast<double>(height)};
  Ref<Window> window = host::CreateGameWindow(options);
  // A window without a game view is not kept, since colors and images would have nowhere to go.
  if (!window || !host::GameViewOf(*window)) return 0;
  // The view starts out opaque black until a color or an image is set.
  host::SetViewContent(*host::GameViewOf(*window), Color{0, 0, 0, 1});
  state.windows.push_back(window);
  return static_cast<int32_t>(state.windows.size());
}

bool SetGameColor(int32_t window, float red, float green, float blue, float alpha) {
  host::GameContentView* view = GameViewNumbered(window);
  if (!view) return false;
  // Clamps to 0..1: 1.5 becomes 1 and -0.2 becomes 0. A NaN fails the comparison and so becomes 0
  // as well.
  auto unit = [](float v) { return v >= 0 ? std::min(1.0, static_cast<double>(v)) : 0.0; };
  host::SetViewContent(*view, Color{unit(red), unit(green), unit(blue), unit(alpha)});
  return true;
}

bool SetGameImage(int32_t window, const uint8_t* pixels, int32_t width, int32_t height,
                  int32_t rowBytes) {
  host::GameContentView* view = GameViewNumbered(window);
  // Dividing rowBytes avoids the overflow that width * 4 could have in 32 bits. For a width of
  // 100, 400 bytes pass and 399 fail, as 399 / 4 is 99; a negative rowBytes fails too.
  if (!view || !pixels || !SizeFits(width, height) || rowBytes / 4 < width) return false;
  const size_t rowLength = static_cast<size_t>(width) * 4;
  Ref<Data> data = Data::CreateUninitialized(rowLength * static_cast<size_t>(height));
  if (!data) return false;
  // Drops the padding between rows: at a width of 100 and 512 bytes a row, reads start at 0, 512,
  // 1024 and writes at 0, 400, 800. As the pixels are copied, the caller may reuse its buffer
  // after the call.
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(data->mutableBytes() + rowLength * static_cast<size_t>(y),
                pixels + static_cast<size_t>(rowBytes) * static_cast<size_t>(y), rowLength);
  // The layout declares sRGB with alpha last and not premultiplied, so callers must pass straight
  // alpha.
  Ref<Image> image = Image::Create(static_cast<size_t>(width), static_cast<size_t>(height), 8, 32,
                                   rowLength, ColorSpace::CreateWithName(kColorSpaceSRGB),
                                   BitmapInfo(AlphaInfo::Last), data);
  if (!image) return false;
  host::SetViewContent(*view, image);
  return true;
}

bool ResizeWindow(int32_t window, int32_t width, int32_t height) {
  Window* w = WindowNumbered(window);
  if (!w || !SizeFits(width, height)) return false;
  host::ResizeWindow(*w, {static_cast<double>(width), static_cast<double>(height)});
  return true;
}

// Takes y downward from the top of the window's frame: in a frame 600 high, y = 10 becomes 590.
// True only when the view hit is the game view itself, so a click that lands on another view gives
// false.
bool Click(int32_t window, double x, double y) {
  Window* w = WindowNumbered(window);
  if (!w || !std::isfinite(x) || !std::isfinite(y)) return false;
  // The window's own coordinates have their origin at the bottom left.
  Ref<View> hit = host::Click(*w, {x, w->frame().size.height - y});
  return hit && hit.get() == host::GameViewOf(*w);
}

bool WindowSize(int32_t window, int32_t* width, int32_t* height) {
  Window* w = WindowNumbered(window);
  if (!w) return false;
  const Size size = w->frame().size;
  // Either pointer may be null when the caller wants one side only. Fractions are cut off, so
  // 800.5 gives 800.
  if (width) *width = static_cast<int32_t>(size.width);
  if (height) *height = static_cast<int32_t>(size.height);
  return true;
}

// ---- Main loop and clock -----------------------------------------------------------

int32_t RunOnce() {
  return host::RunOnce();
}

void Drain() {
  host::Drain();
}

void RunFor(double seconds) {
  // Written as a negation so that NaN returns here too, along with zero and negative times.
  if (!(seconds > 0)) return;
  // The condition is never met, which leaves the time limit to end the run.
  host::RunUntil([] { return false; }, seconds);
}

bool RunUntil(int32_t (*done)(void*), void* context, double timeoutSeconds) {
  if (!done) return false;
  // Adapts the C callback, where nonzero means done. A negative or NaN timeout becomes 0.
  return host::RunUntil([done, context] { return done(context) != 0; },
                        timeoutSeconds > 0 ? timeoutSeconds : 0);
}

double MediaTime() {
  return CurrentMediaTime();
}

void SetManualClock(double t) {
  host::SetManualClock(t);
}

void AdvanceClock(double seconds) {
  host::Advance(seconds);
}

void UseRealClock() {
  host::UseRealClock();
}

// ---- Gestures -------------------------------------------------------------------------

bool SendScroll(double deltaX, double deltaY, int32_t phase, int32_t momentumPhase, bool precise,
                bool inverted, uint64_t modifierFlags) {
  host::ScrollGesture scroll;
  scroll.deltaX = deltaX;
  scroll.deltaY = deltaY;
  scroll.phase = static_cast<uint32_t>(phase);
  scroll.momentumPhase = static_cast<uint32_t>(momentumPhase);
  scroll.precise = precise;
  scroll.inverted = inverted;
  scroll.modifierFlags = modifierFlags;
  return host::SendScroll(scroll) != nullptr;
}

bool SendMagnify(double magnification, int32_t phase, uint64_t modifierFlags) {
  return host::SendMagnify(magnification, static_cast<uint32_t>(phase), modifierFlags) != nullptr;
}

bool SendRotate(float degrees, int32_t phase, uint64_t modifierFlags) {
  return host::SendRotate(degrees, static_cast<uint32_t>(phase), modifierFlags) != nullptr;
}

int32_t SendPinch(const std::vector<double>& magnifications, uint64_t modifierFlags) {
  // Reports how many entries the host call gave back, not how many magnifications were passed in.
  return static_cast<int32_t>(host::SendPinch(magnifications, modifierFlags).size());
}

int32_t SendRotation(const std::vector<float>& degrees, uint64_t modifierFlags) {
  return static_cast<int32_t>(host::SendRotation(degrees, modifierFlags).size());
}

// ---- The alert ----------------------------------------------------------------------------

bool AlertText(int32_t which, std::string* text) {
  const std::optional<host::AlertInfo> shown = host::ShownAlert();
  if (!shown || which < 0) return false;
  // Button titles follow the two texts: with two buttons, 2 and 3 name them, and 4 fails because 4
  // - 2 is not below 2. On failure *text is left as it was.
  if (which == 0) {
    *text = shown->messageText;
  } else if (which == 1) {
    *text = shown->informativeText;
  } else if (static_cast<size_t>(which) - 2 < shown->buttons.size()) {
    *text = shown->buttons[static_cast<size_t>(which) - 2];
  } else {
    return false;
  }
  return true;
}

int32_t AlertWindow() {
  const std::optional<host::AlertInfo> shown = host::ShownAlert();
  if (!shown) return -1;
  // Looks for the window that the alert hangs from as a sheet and gives its number; an alert with
  // no parent, or a parent not in the list, falls through to 0.
  for (size_t i = 0; i < state.windows.size(); ++i)
    if (shown->sheetParent && shown->sheetParent == state.windows[i].get())
      return static_cast<int32_t>(i + 1);
  return 0;
}

int32_t PressAlertButton(int32_t index) {
  const std::optional<host::AlertInfo> shown = host::ShownAlert();
  if (!shown || index < 0) return 0;
  return static_cast<int32_t>(host::PressAlertButton(shown->alert, index));
}

// ---- Open panels --------------------------------------------------------------------------

void AnswerOpenPanels(int32_t response, const char* paths) {
  // Anything but 1 counts as cancel. The answer holds for all later panels until it is set again.
  state.openPanelResponse = response == 1 ? kModalResponseOK : kModalResponseCancel;
  // Cleared for a cancel as well, so no paths of an earlier answer linger.
  state.openPanelPaths.clear();
  if (response == 1 && paths) {
    std::istringstream lines(paths);
    // One path to a line, blank lines skipped: "a\n\nb\n" gives the two paths a and b.
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) state.openPanelPaths.push_back(line);
  }
}

int32_t OpenPanelCount() {
  return state.openPanelCount;
}

bool OpenPanelMessage(std::string* text) {
  if (!state.openPanelMessage) return false;
  *text = *state.openPanelMessage;
  return true;
}

bool OpenPanelRefusal(std::string* text) {
  if (!state.openPanelRefusal) return false;
  *text = *state.openPanelRefusal;
  return true;
}

// ---- Rendering ----------------------------------------------------------------------------

bool RenderWindowPNG(int32_t window, double mediaTime, const std::string& path) {
  Ref<Image> image = Render(window, mediaTime);
  return image && host::WritePNG(*image, path);
}

bool RenderWindowJPEG(int32_t window, double mediaTime, const std::string& path,
                      int32_t quality) {
  // Tested before rendering, so a bad quality costs no frame.
  if (quality < 1 || quality > 100) return false;
  Ref<Image> image = Render(window, mediaTime);
  return image && host::WriteJPEG(*image, path, quality);
}

bool RenderWindowRGBA(int32_t window, double mediaTime, uint8_t* pixels, int32_t width,
                      int32_t height, int32_t rowBytes) {
  if (!pixels || !SizeFits(width, height) || rowBytes / 4 < width) return false;
  Ref<Image> image = Render(window, mediaTime);
  // The image is neither scaled nor cropped. The loop below runs over the requested size, so a
  // smaller image would be read past its end.
  if (!image || image->width() != static_cast<size_t>(width) ||
      image->height() != static_cast<size_t>(height))
    return false;
  // The compositor's images are premultiplied R, G, B, A bytes: undone here
  // as Image::readRGBA does, a row at a time; any other layout through it.
  const uint32_t order = image->bitmapInfo() & 0x7000;
  // The quick path needs the bytes in memory as R, G, B, A, which both the default order and
  // 32-bit big-endian give. The color space is tested for null before its model is read.
  const bool premultipliedRGBA = image->bitsPerPixel() == 32 && image->bitsPerComponent() == 8 &&
                                 image->alphaInfo() == AlphaInfo::PremultipliedLast &&
                                 image->colorSpace() &&
                                 image->colorSpace()->model() == ColorSpaceModel::RGB &&
                                 (order == 0 || order == (uint32_t(ByteOrder::Big32) << 12));
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = pixels + static_cast<size_t>(rowBytes) * static_cast<size_t>(y);
    if (!premultipliedRGBA) {
      for (int32_t x = 0; x < width; ++x) image->readRGBA(x, y, row + static_cast<size_t>(x) * 4);
      continue;
    }
    // The image's own row length is used here, as it may be padded differently from the caller's.
    const uint8_t* in = image->bytes() + image->bytesPerRow() * static_cast<size_t>(y);
    std::memcpy(row, in, static_cast<size_t>(width) * 4);
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = row + static_cast<size_t>(x) * 4;
      const unsigned a = p[3];
      // Alpha 0 would divide by zero, and at 255 the formula gives the same value back, so both
      // keep the copied bytes.
      if (a == 0 || a == 255) continue;
      // Adding half the alpha rounds to nearest: a color of 64 at alpha 128 gives (16320 + 64) /
      // 128 = 128. A color above its alpha would pass 255, as 200 at 128 gives 398, hence the
      // limit.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::min(255u, (p[c] * 255 + a / 2) / a));
    }
  }
  return true;
}

}  // namespace hmhost
