// The GPU and the engine as a rendering plug-in meets them: Metal command
// buffers, and the engine's interface registry with its Metal interface.
//
// Models: a command buffer's completion handlers, added from any thread and
// run exactly once each, in the order added, on a GPU-completion thread of
// the stand-in once the host has completed the buffer (host_gpu.h), with the
// buffer's status and error final before the first one runs; the buffer
// lives until its handlers have run. The engine's registry and its Metal
// interface are C tables of function pointers in the engine's slot order,
// handed to the plug-in's UnityPluginLoad, and UnityRenderingEvent is the
// type of the callback that the engine calls on its render thread.
// Leaves out: devices, queues, encoders, GPU work itself, scheduled
// handlers, every engine interface but the Metal one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/base.h"

namespace platform::gpu {

enum class CommandBufferStatus : int {
  NotEnqueued = 0,
  Enqueued = 1,
  Committed = 2,
  Scheduled = 3,
  Completed = 4,
  Error = 5,
};

class PLATFORM_API CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  using Handler = std::function<void(CommandBuffer& buffer)>;

  CommandBuffer() = default;
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  // Committed until the host completes the buffer, then Completed or Error.
  CommandBufferStatus status() const { return status_.load(std::memory_order_acquire); }
  // The GPU error the buffer ended with; null when none.
  Ref<Error> error() const;

  // Safe from any thread. The handler runs later, never inside this call.
  // Once the buffer has been completed a handler is refused: it never runs,
  // and the refusal is counted (host_gpu.h: RefusedHandlers).
  void addCompletedHandler(Handler handler);

 private:
  friend struct CommandBufferHostAccess;

  mutable std::mutex mutex_;
  mutable std::condition_variable returned_;  // signalled when handlersReturned_ is set
  std::atomic<CommandBufferStatus> status_{CommandBufferStatus::Committed};
  Ref<Error> error_;
  std::vector<Handler> handlers_;
  bool completed_ = false;         // the host has completed it; handlers are refused
  bool handlersReturned_ = false;  // every handler has returned
  uint64_t handlersRun_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace platform::gpu

extern "C" {

// The engine's render-event callback: called on its render thread with the
// event id that the game issued.
typedef void (*UnityRenderingEvent)(int eventId);

// A 128-bit interface id, as two halves.
typedef struct EngineInterfaceId {
  uint64_t high;
  uint64_t low;
} EngineInterfaceId;

// The engine's interface registry. Every interface is registered under a
// 128-bit id; a lookup gives the interface's table or null.
typedef struct IUnityInterfaces {
  void* (*GetInterface)(EngineInterfaceId guid);
  void (*RegisterInterface)(EngineInterfaceId guid, void* table);
  // The lookup with the id given as two halves, high then low.
  void* (*GetInterfaceSplit)(uint64_t high, uint64_t low);
} IUnityInterfaces;

// The engine's Metal interface. The watch calls only the third slot.
typedef struct IUnityGraphicsMetalV1 {
  void* (*Reserved0)(void);
  void* (*Reserved1)(void);
  // The engine's current command buffer, or null; the engine keeps it alive
  // for at least the render event in which it is asked for.
  platform::gpu::CommandBuffer* (*CurrentCommandBuffer)(void);
} IUnityGraphicsMetalV1;

}  // extern "C"

namespace platform::gpu {

// The id under which the engine registers its Metal interface.
inline constexpr uint64_t kMetalInterfaceHigh = 0x29F8F3D03833465EULL;
inline constexpr uint64_t kMetalInterfaceLow = 0x92138551C15D823DULL;

}  // namespace platform::gpu
