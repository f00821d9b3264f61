// The whole-movie encode behind HMTimelapse_EncodeJpegs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace timelapse {

// Writes an MP4 movie at outputPath with one key frame per entry of
// jpegPaths. 1 on success; 0 with a message in the caller's buffer.
// outputPath is absent when the caller's bytes were not UTF-8.
int32_t EncodeJpegsImpl(const std::optional<std::string>& outputPath, const char* const* jpegPaths,
                        int32_t count, int32_t width, int32_t height, int32_t fps, int32_t bitRate,
                        char* errorBuffer, int32_t errorBufferSize);

}  // namespace timelapse
