// The C surface of HollowmereCritters: each export calls into the overlay's
// logic and lets nothing escape. All are called on the main thread.
#include <cstdint>

#include "critters/critters.h"
#include "hm_source_hash.h"
#include "shell/shell.h"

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
