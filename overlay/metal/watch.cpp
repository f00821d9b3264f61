#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "metal.h"
#include "platform/dispatch.h"
#include "platform/utf8.h"

namespace overlay::metal {

using platform::gpu::CommandBuffer;
using platform::gpu::CommandBufferStatus;

namespace {

// ---- Module state ---------------------------------------------------------------
// Every item is trivially destructible and constant-initialised: handlers
// attached before an unload may run after it, also while the process exits.

// The engine's Metal interface; null until load and after unload. Written at
// load and unload, read once per render event on the render thread.
std::atomic<const IUnityGraphicsMetalV1*> metalGraphics{nullptr};
// Never reset, not even by unload; watched - finished are still in flight.
std::atomic<int64_t> metalWatched{0};
std::atomic<int64_t> metalFinished{0};
std::atomic<int64_t> metalFailed{0};
// The last failure's error code, -1 when it had no error object. Stored under
// metalLock together with metalLastError, read without it.
std::atomic<int64_t> metalLastCode{0};
// Guards metalLastError (and orders the stores of metalLastCode); nothing
// else is done under it, and no other lock is taken while it is held.
platform::dispatch::UnfairLock metalLock;
char metalLastError[kLastErrorSize];  // NUL-terminated, starts empty

static_assert(std::is_trivially_destructible_v<decltype(metalGraphics)> &&
              std::is_trivially_destructible_v<decltype(metalWatched)> &&
              std::is_trivially_destructible_v<platform::dispatch::UnfairLock>);

// The completion handler, on a GPU-completion thread; captures nothing.
void BufferCompleted(CommandBuffer& buffer) {
  metalFinished.fetch_add(1);
  if (buffer.status() != CommandBufferStatus::Error) return;
  metalFailed.fetch_add(1);

  int64_t code = -1;
  const char* text = "no error object";
  platform::Ref<platform::Error> error = buffer.error();
  if (error) {
    code = error->code;
    text = platform::UTF8String(error->localizedDescription);
    if (!text) text = "";  // a description with no UTF-8 form counts as empty
  }
  const size_t length = strnlen(text, kLastErrorSize - 1);
  std::lock_guard lock(metalLock);
  metalLastCode.store(code);
  std::memcpy(metalLastError, text, length);
  metalLastError[length] = '\0';
}

// The render-event callback, on the engine's render thread. The event id
// does not matter: every call watches the current command buffer once more.
void WatchCommandBuffer(int /*eventId*/) {
  const IUnityGraphicsMetalV1* graphics = metalGraphics.load(std::memory_order_acquire);
  if (!graphics || !graphics->CurrentCommandBuffer) return;
  CommandBuffer* buffer = graphics->CurrentCommandBuffer();
  if (!buffer) return;
  metalWatched.fetch_add(1);
  try {
    buffer->addCompletedHandler(&BufferCompleted);
  } catch (...) {
    metalWatched.fetch_sub(1);  // no handler was attached, so none will finish
  }
}

}  // namespace

void Load(IUnityInterfaces* interfaces) {
  const IUnityGraphicsMetalV1* graphics = nullptr;
  if (interfaces && interfaces->GetInterfaceSplit) {
    graphics = static_cast<const IUnityGraphicsMetalV1*>(interfaces->GetInterfaceSplit(
        platform::gpu::kMetalInterfaceHigh, platform::gpu::kMetalInterfaceLow));
  }
  metalGraphics.store(graphics, std::memory_order_release);
}

void Unload() {
  metalGraphics.store(nullptr, std::memory_order_release);
}

bool Ready() {
  return metalGraphics.load(std::memory_order_acquire) != nullptr;
}

UnityRenderingEvent Event() {
  return &WatchCommandBuffer;
}

int64_t Count(int32_t index) {
  switch (index) {
    case 0:
      return metalWatched.load();
    case 1:
      return metalFinished.load();
    case 2:
      return metalFailed.load();
    case 3:
      return metalLastCode.load();
    default:
      return -1;
  }
}

int64_t LastError(char* buffer, int32_t size) {
  if (!buffer || size <= 0) return 0;
  std::lock_guard lock(metalLock);
  const size_t length =
      std::min(strnlen(metalLastError, kLastErrorSize - 1), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, metalLastError, length);
  buffer[length] = '\0';
  return static_cast<int64_t>(length);
}

}  // namespace overlay::metal
