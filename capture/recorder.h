// The frame recorder: the game's RGBA frames encoded into an H.264 MP4
// movie through the platform's writer, one recording at a time.
//
// Threads: the game calls the recorder from one thread at a time (any
// thread); nothing here is locked. The writer's finishing signals a platform
// semaphore on a platform thread, and that is all that runs elsewhere.
#pragma once

#include <cstdint>

namespace capture {

inline constexpr int kLastErrorSize = 512;

// The recorder's last failure text (empty after a successful start).
const char* LastError();

int32_t StartRecording(const char* path, int32_t width, int32_t height, int32_t framesPerSecond,
                       int32_t bitRate);
int32_t AppendFrame(const uint8_t* pixels, int32_t width, int32_t height, int32_t rowBytes,
                    int32_t flipRows, double seconds);
int32_t FinishRecording();
int32_t Appended();
int32_t Dropped();

// Stores a failure text in the recorder's lastError ("unknown error" when
// the text is not UTF-8), cut at 511 bytes.
void SetError(const char* text);

}  // namespace capture
