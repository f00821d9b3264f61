// The Metal command-buffer watch: the engine's render-event callback attaches
// a completion handler to the engine's current command buffer; the handlers
// count finished and failed buffers and keep the last GPU error.
//
// Threads: load and unload on the engine's thread; the callback on its
// render thread; handlers on GPU-completion threads; the game's queries on
// any thread. Counters are atomic; the last error's code and text are
// written together under metalLock.
#pragma once

#include <cstdint>

#include "platform/gpu.h"

namespace overlay::metal {

inline constexpr int kLastErrorSize = 256;

void Load(IUnityInterfaces* interfaces);
void Unload();
bool Ready();
// The render-event callback (WatchCommandBuffer).
UnityRenderingEvent Event();
// 0 watched, 1 finished, 2 failed, 3 the last failure's code; -1 otherwise.
int64_t Count(int32_t index);
// Copies the last error's text into buffer (at most size - 1 bytes, always
// terminated) and returns the bytes copied; 0 when buffer is null or size is
// not positive.
int64_t LastError(char* buffer, int32_t size);

}  // namespace overlay::metal
