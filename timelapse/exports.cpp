// The C surface of HollowmereTimelapse. Each export is a thin shell over the
// logic beside it and lets nothing escape. The library keeps no state: calls
// on different files may run at once on different threads.
#include <cstdint>

#include "hollowmere/timelapse.h"

#include "append_remux.h"
#include "batch_encode.h"
#include "encode_pipeline.h"
#include "hm_source_hash.h"
#include "platform/utf8.h"

// C linkage keeps each name unmangled, so a caller can look it up by its plain name, and default
// visibility exports it even when the library is built with hidden symbols.
#define HM_EXPORT extern "C" __attribute__((visibility("default")))

HM_EXPORT int32_t HMTimelapse_Version() {
  return 1;
}

HM_EXPORT const char* HMTimelapse_SourceHash() {
  return HM_SOURCE_HASH;
}

// Checks only outputPath, because it is turned into a string here; jpegPaths and count go on to
// EncodeJpegsImpl as they came, and its result is returned unchanged.
HM_EXPORT int32_t HMTimelapse_EncodeJpegs(const char* outputPath, const char* const* jpegPaths,
                                          int32_t count, int32_t width, int32_t height, int32_t fps,
                                          int32_t bitRate, char* errorBuffer,
                                          int32_t errorBufferSize) {
  try {
    if (!outputPath) {
      timelapse::CopyErr(errorBuffer, errorBufferSize, "outputPath is NULL.");
      return 0;
    }
    return timelapse::EncodeJpegsImpl(platform::StringWithUTF8String(outputPath), jpegPaths, count,
                                      width, height, fps, bitRate, errorBuffer, errorBufferSize);
  } catch (...) {
    // An exception must not unwind into a C caller, so it ends here as 0 with a fixed text.
    // CopyErr ignores a null buffer or a size of 0 or less, so callers may leave the text out.
    timelapse::CopyErr(errorBuffer, errorBufferSize, "unknown error");
    return 0;
  }
}

HM_EXPORT int32_t HMTimelapse_AppendJpeg(const char* existingPath, const char* jpegPath,
                                         const char* outputPath, int32_t width, int32_t height,
                                         int32_t fps, int32_t bitRate, int32_t expectedFrames,
                                         char* errorBuffer, int32_t errorBufferSize) {
  try {
    // All three pointers are tested before the first conversion. jpegPath stays a raw pointer, so
    // the caller's text must stay valid until the call returns.
    if (!existingPath || !jpegPath || !outputPath) {
      timelapse::CopyErr(errorBuffer, errorBufferSize, "NULL path argument.");
      return 0;
    }
    return timelapse::AppendJpegImpl(platform::StringWithUTF8String(existingPath), jpegPath,
                                     platform::StringWithUTF8String(outputPath), width, height, fps,
                                     bitRate, expectedFrames, errorBuffer, errorBufferSize);
  } catch (...) {
    timelapse::CopyErr(errorBuffer, errorBufferSize, "unknown error");
    return 0;
  }
}
