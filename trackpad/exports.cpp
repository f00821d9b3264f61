// The C surface of GesturePad: each export calls into the gesture watch and
// lets nothing escape. Start, Stop and SendScrollForTest belong on the main
// thread (Start and Stop hand their work to it from elsewhere); Running,
// Read, Dropped and RecordForTest may be called from any thread.
#include <cstdint>

#include "hollowmere/gestures.h"

#include "gestures.h"
#include "hm_source_hash.h"
#include "record.h"

#define HM_EXPORT extern "C" __attribute__((visibility("default")))

HM_EXPORT int32_t HMTrackpad_Version() {
  return 2;
}

HM_EXPORT int32_t HMTrackpad_EventSize() {
  return static_cast<int32_t>(sizeof(gesturepad::HMTrackpadEvent));
}

HM_EXPORT const char* HMTrackpad_SourceHash() {
  return HM_SOURCE_HASH;
}

HM_EXPORT int32_t HMTrackpad_Start() {
  try {
    return gesturepad::Start();
  } catch (...) {
    return 0;
  }
}

HM_EXPORT void HMTrackpad_Stop() {
  try {
    gesturepad::Stop();
  } catch (...) {
  }
}

HM_EXPORT int32_t HMTrackpad_Running() {
  return gesturepad::Running() ? 1 : 0;
}

HM_EXPORT int32_t HMTrackpad_Read(HMTrackpadEvent* records, int32_t maxRecords) {
  try {
    return gesturepad::Read(records, maxRecords);
  } catch (...) {
    return 0;
  }
}

HM_EXPORT int32_t HMTrackpad_Dropped() {
  try {
    return gesturepad::Dropped();
  } catch (...) {
    return 0;
  }
}

HM_EXPORT int32_t HMTrackpad_SendScrollForTest(int32_t kind, int32_t amount) {
  try {
    return gesturepad::SendScrollForTest(kind, amount);
  } catch (...) {
    return 0;
  }
}

HM_EXPORT int32_t HMTrackpad_RecordForTest(int32_t kind, float value) {
  try {
    return gesturepad::RecordForTest(kind, value);
  } catch (...) {
    return 0;
  }
}
