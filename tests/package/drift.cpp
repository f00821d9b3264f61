// A definition that drifted from its declaration, as exports.cpp would hold
// it: GesturePad's Read as it was before the header typed its records. The
// test expects the compiler to refuse it.
#include <cstdint>

#include "hollowmere/gestures.h"

extern "C" __attribute__((visibility("default"))) int32_t HMTrackpad_Read(void* records,
                                                                         int32_t maxRecords) {
  return records && maxRecords > 0 ? 0 : 0;
}
