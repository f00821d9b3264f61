// The C surface of libhmhost (hollowmere/host.h): each export checks that it
// runs on the application's main thread where it must, calls into the logic
// (session.cpp) and lets nothing escape.
#include "hollowmere/host.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "session.h"

// Forwards a flat C interface to the hmhost functions and turns their results into plain numbers
// that a C caller can take. Calls that touch windows, the loop or panels go through OnMain, so
// they do nothing until an application exists and the caller is on the main thread; creating the
// application, the version, the terminate count and the media time bypass it. Texts travel by
// CopyOut into the caller's buffer. The fallback is 0 for most calls, but -1 where 0 is a real
// answer, such as the length of an empty text.
#define HM_HOST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A text into the caller's buffer, cut to size - 1 bytes; the whole length.
int32_t CopyOut(const std::string& text, char* buffer, int32_t size) {
  // A null buffer or a size of zero or less skips the copy but still gets the length, so a caller
  // can ask first and then come back with length + 1 bytes.
  if (buffer && size > 0) {
    // With a 10-byte text and a size of 8, n is 7, the terminator goes to buffer[7] and the result
    // is 10. The cut counts bytes, so it may split a multi-byte character.
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  // A result of size or more tells the caller that the text was cut. The clamp keeps the cast from
  // going negative, which callers would take for the -1 of a missing text.
  return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
}

// Runs a main-thread call: its result, or fallback off the main thread,
// before the application exists, or when it throws.
template <class Call>
auto OnMain(decltype(std::declval<Call>()()) fallback, Call call) -> decltype(call()) {
  // The fallback's type is derived from what the call returns, so a literal 0 or -1 converts to it
  // without being named at each use.
  try {
    // Off the main thread the call is dropped, not sent over to that thread, so the caller never
    // waits; it sees the same value as for a failure.
    return hmhost::OnMainThread() ? call() : fallback;
  } catch (...) {
    return fallback;
  }
}

int32_t Done(bool ok) {
  return ok ? 1 : 0;
}

}  // namespace

// Needs neither a thread nor an application, so it can be asked before anything else.
HM_HOST_EXPORT int32_t HMHost_Version() {
  return 1;
}

// ---- Application and windows ----------------------------------------------------------

HM_HOST_EXPORT int32_t HMHost_CreateApplication() {
  // OnMain cannot be used here: it refuses calls while there is no application, which is the very
  // state this call is made in.
  try {
    return Done(hmhost::CreateApplication());
  } catch (...) {
    return 0;
  }
}

HM_HOST_EXPORT int32_t HMHost_TerminateRequests() {
  // Reads one atomic counter, so it may be called from another thread and needs no guard against
  // exceptions.
  return hmhost::TerminateRequests();
}

HM_HOST_EXPORT int32_t HMHost_CreateGameWindow(int32_t width, int32_t height) {
  // A window's number starts at 1, which leaves 0 free for failure; this is the number the
  // `window` parameters elsewhere expect.
  return OnMain(0, [&] { return hmhost::CreateGameWindow(width, height); });
}

HM_HOST_EXPORT int32_t HMHost_SetGameColor(int32_t window, float red, float green, float blue,
                                           float alpha) {
  return OnMain(0, [&] { return Done(hmhost::SetGameColor(window, red, green, blue, alpha)); });
}

HM_HOST_EXPORT int32_t HMHost_SetGameImage(int32_t window, const uint8_t* pixels, int32_t width,
                                           int32_t height, int32_t rowBytes) {
  return OnMain(0, [&] {
    return Done(hmhost::SetGameImage(window, pixels, width, height, rowBytes));
  });
}

HM_HOST_EXPORT int32_t HMHost_ResizeWindow(int32_t window, int32_t width, int32_t height) {
  return OnMain(0, [&] { return Done(hmhost::ResizeWindow(window, width, height)); });
}

HM_HOST_EXPORT int32_t HMHost_Click(int32_t window, double x, double y) {
  return OnMain(0, [&] { return Done(hmhost::Click(window, x, y)); });
}

// ---- Main loop and clock ----------------------------------------------------------------

HM_HOST_EXPORT int32_t HMHost_RunOnce() {
  return OnMain(0, [] { return hmhost::RunOnce(); });
}

HM_HOST_EXPORT int32_t HMHost_Drain() {
  // The wrapped function returns nothing, so the 1 only says that it ran, as opposed to the
  // fallback 0. The clock calls below do the same.
  return OnMain(0, [] {
    hmhost::Drain();
    return 1;
  });
}

HM_HOST_EXPORT int32_t HMHost_RunFor(double seconds) {
  return OnMain(0, [&] {
    hmhost::RunFor(seconds);
    return 1;
  });
}

HM_HOST_EXPORT int32_t HMHost_RunUntil(int32_t (*done)(void* context), void* context,
                                       double timeoutSeconds) {
  // A 0 is ambiguous: a null `done`, the wrong thread and an exception give it, as does a wait
  // that reports false.
  return OnMain(0, [&] { return Done(hmhost::RunUntil(done, context, timeoutSeconds)); });
}

HM_HOST_EXPORT double HMHost_MediaTime() {
  try {
    // The -1.0 stands for an exception. Handed on to a render call as its time it would select the
    // current time, since negative times do that there.
    return hmhost::MediaTime();
  } catch (...) {
    return -1.0;
  }
}

HM_HOST_EXPORT int32_t HMHost_SetManualClock(double t) {
  return OnMain(0, [&] {
    hmhost::SetManualClock(t);
    return 1;
  });
}

HM_HOST_EXPORT int32_t HMHost_AdvanceClock(double seconds) {
  return OnMain(0, [&] {
    hmhost::AdvanceClock(seconds);
    return 1;
  });
}

HM_HOST_EXPORT int32_t HMHost_UseRealClock() {
  return OnMain(0, [] {
    hmhost::UseRealClock();
    return 1;
  });
}

// ---- Gestures ------------------------------------------------------------------------------

HM_HOST_EXPORT int32_t HMHost_SendScroll(double deltaX, double deltaY, int32_t phase,
                                         int32_t momentumPhase, int32_t precise, int32_t inverted,
                                         uint64_t modifierFlags) {
  return OnMain(0, [&] {
    // C has its flags as integers here, so anything but zero counts as true.
    return Done(hmhost::SendScroll(deltaX, deltaY, phase, momentumPhase, precise != 0,
                                   inverted != 0, modifierFlags));
  });
}

HM_HOST_EXPORT int32_t HMHost_SendMagnify(double magnification, int32_t phase,
                                          uint64_t modifierFlags) {
  return OnMain(0, [&] { return Done(hmhost::SendMagnify(magnification, phase, modifierFlags)); });
}

HM_HOST_EXPORT int32_t HMHost_SendRotate(float degrees, int32_t phase, uint64_t modifierFlags) {
  return OnMain(0, [&] { return Done(hmhost::SendRotate(degrees, phase, modifierFlags)); });
}

HM_HOST_EXPORT int32_t HMHost_SendPinch(const double* magnifications, int32_t count,
                                        uint64_t modifierFlags) {
  return OnMain(0, [&] {
    // Checked before the vector is built, because a negative count would make a range that ends
    // before it starts. A null pointer is accepted with a count of 0, which gives an empty vector.
    if (count < 0 || (count > 0 && !magnifications)) return 0;
    return hmhost::SendPinch(std::vector<double>(magnifications, magnifications + count),
                             modifierFlags);
  });
}

HM_HOST_EXPORT int32_t HMHost_SendRotation(const float* degrees, int32_t count,
                                           uint64_t modifierFlags) {
  return OnMain(0, [&] {
    if (count < 0 || (count > 0 && !degrees)) return 0;
    return hmhost::SendRotation(std::vector<float>(degrees, degrees + count), modifierFlags);
  });
}

// ---- The quit alert --------------------------------------------------------------------------

HM_HOST_EXPORT int32_t HMHost_AlertText(int32_t which, char* buffer, int32_t size) {
  // The -1 keeps "no such text" apart from a text that is there but empty, whose length is 0.
  return OnMain(-1, [&] {
    std::string text;
    return hmhost::AlertText(which, &text) ? CopyOut(text, buffer, size) : -1;
  });
}

HM_HOST_EXPORT int32_t HMHost_AlertWindow() {
  // Here 0 means an alert that is not attached to a numbered window, so the absence of an alert
  // needs -1.
  return OnMain(-1, [] { return hmhost::AlertWindow(); });
}

HM_HOST_EXPORT int32_t HMHost_PressAlertButton(int32_t index) {
  return OnMain(0, [&] { return hmhost::PressAlertButton(index); });
}

// ---- The open panel ------------------------------------------------------------------------------

HM_HOST_EXPORT int32_t HMHost_AnswerOpenPanels(int32_t response, const char* paths) {
  return OnMain(0, [&] {
    // The 1 returned after this says that the answer is stored, not that a panel took it; a
    // refusal shows up later through HMHost_OpenPanelRefusal.
    hmhost::AnswerOpenPanels(response, paths);
    return 1;
  });
}

HM_HOST_EXPORT int32_t HMHost_OpenPanelCount() {
  return OnMain(0, [] { return hmhost::OpenPanelCount(); });
}

HM_HOST_EXPORT int32_t HMHost_OpenPanelMessage(char* buffer, int32_t size) {
  return OnMain(-1, [&] {
    std::string text;
    return hmhost::OpenPanelMessage(&text) ? CopyOut(text, buffer, size) : -1;
  });
}

HM_HOST_EXPORT int32_t HMHost_OpenPanelRefusal(char* buffer, int32_t size) {
  return OnMain(-1, [&] {
    std::string text;
    return hmhost::OpenPanelRefusal(&text) ? CopyOut(text, buffer, size) : -1;
  });
}

// ---- Rendering ------------------------------------------------------------------------------------

HM_HOST_EXPORT int32_t HMHost_WindowSize(int32_t window, int32_t* width, int32_t* height) {
  return OnMain(0, [&] { return Done(hmhost::WindowSize(window, width, height)); });
}

HM_HOST_EXPORT int32_t HMHost_RenderWindowPNG(int32_t window, double mediaTime, const char* path) {
  return OnMain(0, [&] {
    // The path becomes a std::string in the call, and building one from null is undefined, so the
    // null test has to come first. An empty path is refused as well.
    return Done(path && *path && hmhost::RenderWindowPNG(window, mediaTime, path));
  });
}

HM_HOST_EXPORT int32_t HMHost_RenderWindowJPEG(int32_t window, double mediaTime, const char* path,
                                               int32_t quality) {
  return OnMain(0, [&] {
    return Done(path && *path && hmhost::RenderWindowJPEG(window, mediaTime, path, quality));
  });
}

HM_HOST_EXPORT int32_t HMHost_RenderWindowRGBA(int32_t window, double mediaTime, uint8_t* pixels,
                                               int32_t width, int32_t height, int32_t rowBytes) {
  return OnMain(0, [&] {
    return Done(hmhost::RenderWindowRGBA(window, mediaTime, pixels, width, height, rowBytes));
  });
}
