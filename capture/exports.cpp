// The C surface of ReportCapture: the frame recorder and the file picker.
// Each export is a thin shell over the logic beside it and lets nothing
// escape. The recorder's exports run on the caller's thread, one at a time;
// the panel runs on the main thread (a caller elsewhere waits for it).
#include <cstdint>

#include "hollowmere/capture.h"

#include "file_panel.h"
#include "hm_source_hash.h"
#include "recorder.h"

#define HM_EXPORT extern "C" __attribute__((visibility("default")))

HM_EXPORT int32_t HMCapture_Version() {
  return 1;
}

HM_EXPORT const char* HMCapture_SourceHash() {
  return HM_SOURCE_HASH;
}

HM_EXPORT const char* HMCapture_LastError() {
  return capture::LastError();
}

HM_EXPORT int32_t HMCapture_Start(const char* path, int32_t width, int32_t height,
                                  int32_t framesPerSecond, int32_t bitRate) {
  try {
    return capture::StartRecording(path, width, height, framesPerSecond, bitRate);
  } catch (...) {
    capture::SetError("unknown error");
    return 0;
  }
}

HM_EXPORT int32_t HMCapture_Append(const uint8_t* pixels, int32_t width, int32_t height,
                                   int32_t rowBytes, int32_t flipRows, double seconds) {
  try {
    return capture::AppendFrame(pixels, width, height, rowBytes, flipRows, seconds);
  } catch (...) {
    capture::SetError("unknown error");
    return -1;
  }
}

HM_EXPORT int32_t HMCapture_Appended() {
  return capture::Appended();
}

HM_EXPORT int32_t HMCapture_Dropped() {
  return capture::Dropped();
}

HM_EXPORT int32_t HMCapture_Finish() {
  try {
    return capture::FinishRecording();
  } catch (...) {
    capture::SetError("unknown error");
    return 0;
  }
}

HM_EXPORT int32_t HMCapture_OpenPanel(const char* directory, const char* message, char* result,
                                      int32_t resultSize) {
  try {
    return capture::OpenFilePanel(directory, message, result, resultSize);
  } catch (...) {
    return 0;
  }
}
