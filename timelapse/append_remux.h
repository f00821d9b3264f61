// Appending one frame by remux, behind HMTimelapse_AppendJpeg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace timelapse {

// Writes the existing movie's samples and one new frame to outputPath.
// 1 on success; 0 on bad arguments or a frame or writer failure; -2 when the
// movie cannot be extended this way and must be built anew. Path texts are
// absent when the caller's bytes were not UTF-8.
int32_t AppendJpegImpl(const std::optional<std::string>& existingPath, const char* jpegPath,
                       const std::optional<std::string>& outputPath, int32_t width, int32_t height,
                       int32_t fps, int32_t bitRate, int32_t expectedFrames, char* errorBuffer,
                       int32_t errorBufferSize);

}  // namespace timelapse
