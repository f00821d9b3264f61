// The C surface of HollowmereCritters: each export calls into the overlay's
// logic and lets nothing escape. All are called on the main thread, but for
// the Metal watch's (see its block).
#include <cstdint>

#include "hollowmere/critters.h"

#include "alert/alert.h"
#include "critters/critters.h"
#include "picture/picture.h"
#include "hm_source_hash.h"
#include "metal/metal.h"
#include "shell/shell.h"

// Forwards plain C calls to the overlay's C++ namespaces and keeps no state of its own. Where a
// call is wrapped in a try, an exception becomes a fixed return value, or is dropped in the void
// exports, because a C caller has no way to catch it. Booleans cross as 1 or 0. A picture goes
// through open, place, fade and close, with its state polled in between since decoding ends after
// open has returned. The Metal exports work apart from that, handing the engine a callback and
// reading the counters it feeds.
#define HM_EXPORT extern "C" __attribute__((visibility("default")))

namespace critters = overlay::critters;

// ---- Shell ------------------------------------------------------------------

HM_EXPORT int32_t HMCritters_Version() {
  return 2;
}

HM_EXPORT const char* HMCritters_SourceHash() {
  return HM_SOURCE_HASH;
}

HM_EXPORT const char* HMCritters_Problem() {
  return overlay::Problem();
}

HM_EXPORT int32_t HMCritters_IsOpen() {
  try {
    return critters::IsOpen() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// ---- Critter host -------------------------------------------------------------

HM_EXPORT int32_t HMCritters_Open(int32_t rate) {
  try {
    return critters::Open(rate);
  } catch (...) {
    return 0;
  }
}

HM_EXPORT void HMCritters_Close(int32_t immediately) {
  try {
    critters::Close(immediately);
  } catch (...) {
  }
}

HM_EXPORT void HMCritters_Fade(float seconds) {
  try {
    critters::Fade(seconds);
  } catch (...) {
  }
}

HM_EXPORT void HMCritters_Reset() {
  try {
    critters::Reset();
  } catch (...) {
  }
}

HM_EXPORT double HMCritters_Clock() {
  try {
    return critters::Clock();
  } catch (...) {
    return -1.0;
  }
}

HM_EXPORT int32_t HMCritters_LayerCount() {
  try {
    return critters::LayerCount();
  } catch (...) {
    return 0;
  }
}

HM_EXPORT uint64_t HMCritters_ChunkCount() {
  try {
    return critters::ChunkCount();
  } catch (...) {
    // The count is unsigned, so failure has no value of its own and reads as zero chunks.
    return 0;
  }
}

// ---- Images and chunks ----------------------------------------------------------

HM_EXPORT int32_t HMCritters_ImageRows(int32_t kind, int32_t width, int32_t height,
                                       const void* pixels, int32_t firstRow, int32_t rowCount,
                                       int32_t flip) {
  try {
    return critters::ImageRows(kind, width, height, pixels, firstRow, rowCount, flip);
  } catch (...) {
    return 0;
  }
}

HM_EXPORT int32_t HMCritters_ImageDone(int32_t kind) {
  try {
    return critters::ImageDone(kind);
  } catch (...) {
    return 0;
  }
}

HM_EXPORT int32_t HMCritters_Submit(const float* data, int32_t floatCount, int32_t screenWidth,
                                    int32_t screenHeight) {
  try {
    return critters::Submit(data, floatCount, screenWidth, screenHeight);
  } catch (...) {
    return 0;
  }
}

// ---- Quit alert ------------------------------------------------------------------

HM_EXPORT int32_t HMAlert_Show(const char* message, const char* information,
                               const char* firstButton, const char* secondButton) {
  try {
    return overlay::alert::Show(message, information, firstButton, secondButton);
  } catch (...) {
    return 1;  // reports nothing, whatever happened
  }
}

HM_EXPORT void HMAlert_Close() {
  try {
    overlay::alert::Close();
  } catch (...) {
  }
}

HM_EXPORT int32_t HMAlert_IsOpen() {
  try {
    return overlay::alert::IsOpen() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// ---- Metal watch -------------------------------------------------------------------
// The engine calls the two entry points; the game's queries may come from any
// thread.

HM_EXPORT void UnityPluginLoad(IUnityInterfaces* interfaces) {
  // Null interfaces, or a lookup that finds no Metal interface, leave the watch idle, and
  // HMMetal_Ready then answers 0.
  try {
    overlay::metal::Load(interfaces);
  } catch (...) {
  }
}

HM_EXPORT void UnityPluginUnload() {
  try {
    // Only the interface pointer is cleared. The counters keep their values, and handlers already
    // attached may still add to them afterwards.
    overlay::metal::Unload();
  } catch (...) {
  }
}

HM_EXPORT int32_t HMMetal_Ready() {
  try {
    return overlay::metal::Ready() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The callback can be fetched before load, as it returns without counting while there is no
// interface. Each event issued attaches one more handler, so two events on the same command buffer
// add 2 to the watched count.
HM_EXPORT UnityRenderingEvent HMMetal_Event() {
  try {
    return overlay::metal::Event();
  } catch (...) {
    return nullptr;
  }
}

// Each call reads one atomic, so two calls are not a joint snapshot. Reading finished (1) before
// watched (0) keeps the difference from going negative. For index 3, -1 is also a real answer: the
// failure carried no error object.
HM_EXPORT int64_t HMMetal_Count(int32_t index) {
  try {
    return overlay::metal::Count(index);
  } catch (...) {
    return -1;
  }
}

// A buffer of 256 bytes holds any stored text with its terminator; a size of 8 gets at most 7
// bytes.
HM_EXPORT int64_t HMMetal_LastError(char* buffer, int32_t size) {
  try {
    return overlay::metal::LastError(buffer, size);
  } catch (...) {
    return 0;
  }
}

// ---- Picture ----------------------------------------------------------------------

namespace picture = overlay::picture;

HM_EXPORT int32_t HMPicture_Version() {
  return 1;
}

// Points into the module's own buffer, which the next open with usable bytes rewrites, so keep a
// copy if the text must last.
HM_EXPORT const char* HMPicture_Info() {
  return picture::Info();
}

// 0 is no picture, 1 decoding, 2 decoded, -1 failed to decode. After -1 the picture still counts
// as open until it is closed or replaced.
HM_EXPORT int32_t HMPicture_State() {
  return picture::State();
}

// Opened with a start age of 3, it reads 5 two seconds later. A negative or NaN start age counts
// as 0, which leaves -1 to mean that none is open.
HM_EXPORT double HMPicture_Age() {
  try {
    return picture::Age();
  } catch (...) {
    return -1.0;
  }
}

HM_EXPORT int32_t HMPicture_IsOpen() {
  return picture::IsOpen() ? 1 : 0;
}

// The previous picture is removed first, even if the new bytes are then refused. A result of 1
// means the layers are up, not that the image decoded.
HM_EXPORT int32_t HMPicture_Open(const void* bytes, int32_t length, double startAge,
                                 float fadeInSeconds, float red, float green, float blue,
                                 float alpha) {
  try {
    return picture::Open(bytes, length, startAge, fadeInSeconds, red, green, blue, alpha);
  } catch (...) {
    return 0;
  }
}

// Needs an open picture but not a decoded one: the box stays hidden until both placement and image
// are there, in either order. Design units scale to the view, so with a design width of 1920 on a
// view 960 wide, boxX 100 lands at 50. A refusal leaves an earlier placement as it was.
HM_EXPORT int32_t HMPicture_Place(int32_t designWidth, int32_t designHeight,
                                  const PictureKeyframe* keyframes, int32_t keyframeCount, float boxX, float boxY, float boxWidth,
                                  float boxHeight, float holeX, float holeY, float holeWidth,
                                  float holeHeight, float holeRadius, float panPeriod) {
  try {
    return picture::Place(designWidth, designHeight, keyframes, keyframeCount, boxX, boxY,
                          boxWidth, boxHeight, holeX, holeY, holeWidth, holeHeight, holeRadius,
                          panPeriod);
  } catch (...) {
    return 0;
  }
}

// While a fade is pending, further calls are ignored, so the first duration holds.
HM_EXPORT void HMPicture_Fade(float seconds) {
  try {
    picture::Fade(seconds);
  } catch (...) {
  }
}

// With 0 and 0.6 seconds of fade left, removal waits 0.65 seconds, and an open in between cancels
// it. Otherwise the picture goes at once.
HM_EXPORT void HMPicture_Close(int32_t immediately) {
  try {
    picture::Close(immediately);
  } catch (...) {
  }
}
