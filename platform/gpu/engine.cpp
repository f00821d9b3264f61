// The engine's side of a rendering plug-in: its interface registry, its
// Metal interface and its render thread.
//
// Models: registries that map 128-bit ids to interface tables, in the forms
// of host_gpu.h; the Metal interface's current command buffer, which during
// a render event is the buffer that was current when the host issued it;
// one render thread that runs the events one after another. Leaves out:
// every interface but the Metal one, the graphics-device events, plug-in
// event data.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/gpu.h"
#include "platform/host_gpu.h"

namespace platform::host {
namespace {

// ---- Registries ---------------------------------------------------------------

class Registry {
 public:
  void* find(uint64_t high, uint64_t low) {
    std::lock_guard lock(mutex_);
    auto it = tables_.find({high, low});
    return it == tables_.end() ? nullptr : it->second;
  }
  void add(uint64_t high, uint64_t low, void* table) {
    std::lock_guard lock(mutex_);
    tables_[{high, low}] = table;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<uint64_t, uint64_t>, void*> tables_;
};

// 0: the engine's own registry; 1: one without the Metal interface; 2: one
// whose Metal interface lacks its current-buffer slot. Never destroyed: a
// plug-in may look up during process exit.
Registry& RegistryNumber(int n) {
  static auto* registries = new Registry[3];
  return registries[n];
}

template <int N>
void* GetInterface(EngineInterfaceId id) {
  return RegistryNumber(N).find(id.high, id.low);
}
template <int N>
void RegisterInterface(EngineInterfaceId id, void* table) {
  RegistryNumber(N).add(id.high, id.low, table);
}
template <int N>
void* GetInterfaceSplit(uint64_t high, uint64_t low) {
  return RegistryNumber(N).find(high, low);
}

// ---- The Metal interface ---------------------------------------------------------

std::mutex currentMutex;
// Guarded by currentMutex; never destroyed, so a render event still running
// while the process exits finds it in place.
Ref<gpu::CommandBuffer>& currentBuffer = *new Ref<gpu::CommandBuffer>;

thread_local bool onRenderThread = false;
thread_local gpu::CommandBuffer* eventBuffer = nullptr;  // during a render event

void* NoObject() {
  return nullptr;
}

gpu::CommandBuffer* CurrentCommandBuffer() {
  if (onRenderThread) return eventBuffer;
  std::lock_guard lock(currentMutex);
  return currentBuffer.get();
}

IUnityGraphicsMetalV1 metalInterface = {&NoObject, &NoObject, &CurrentCommandBuffer};
IUnityGraphicsMetalV1 metalWithoutCurrentBuffer = {&NoObject, &NoObject, nullptr};

IUnityInterfaces registries[] = {
    {&GetInterface<0>, &RegisterInterface<0>, &GetInterfaceSplit<0>},
    {&GetInterface<0>, &RegisterInterface<0>, nullptr},
    {&GetInterface<1>, &RegisterInterface<1>, &GetInterfaceSplit<1>},
    {&GetInterface<2>, &RegisterInterface<2>, &GetInterfaceSplit<2>},
};

void RegisterMetal() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegistryNumber(0).add(gpu::kMetalInterfaceHigh, gpu::kMetalInterfaceLow, &metalInterface);
    RegistryNumber(2).add(gpu::kMetalInterfaceHigh, gpu::kMetalInterfaceLow,
                          &metalWithoutCurrentBuffer);
  });
}

// ---- The render thread ------------------------------------------------------------

struct RenderEvent {
  UnityRenderingEvent callback;
  int eventId;
  int times;
  Ref<gpu::CommandBuffer> buffer;
  bool done = false;
};

class RenderThread {
 public:
  RenderThread() {
    std::thread([this] { run(); }).detach();
  }

  void issue(RenderEvent& event) {
    std::unique_lock lock(mutex_);
    events_.push_back(&event);
    work_.notify_one();
    finished_.wait(lock, [&event] { return event.done; });
  }

 private:
  void run() {
    onRenderThread = true;
    for (;;) {
      RenderEvent* event;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return !events_.empty(); });
        event = events_.front();
        events_.pop_front();
      }
      eventBuffer = event->buffer.get();
      try {
        for (int i = 0; i < event->times; ++i) event->callback(event->eventId);
      } catch (...) {
        // A callback that throws ends its event, not the render thread.
      }
      eventBuffer = nullptr;
      {
        std::lock_guard lock(mutex_);
        event->done = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, finished_;
  std::deque<RenderEvent*> events_;
};

RenderThread& TheRenderThread() {
  static auto* thread = new RenderThread;  // runs for the process
  return *thread;
}

}  // namespace

IUnityInterfaces* EngineInterfaces(EngineRegistry form) {
  RegisterMetal();
  switch (form) {
    case EngineRegistry::Metal:
      return &registries[0];
    case EngineRegistry::WithoutSplitLookup:
      return &registries[1];
    case EngineRegistry::WithoutMetalInterface:
      return &registries[2];
    case EngineRegistry::MetalWithoutCurrentBuffer:
      return &registries[3];
    case EngineRegistry::None:
      break;
  }
  return nullptr;
}

void LoadPlugin(void (*unityPluginLoad)(IUnityInterfaces*), EngineRegistry form) {
  if (unityPluginLoad) unityPluginLoad(EngineInterfaces(form));
}

void SetCurrentCommandBuffer(Ref<gpu::CommandBuffer> buffer) {
  Ref<gpu::CommandBuffer> old;
  std::lock_guard lock(currentMutex);
  old = std::exchange(currentBuffer, std::move(buffer));
}

bool IssueRenderEvent(UnityRenderingEvent callback, int eventId, int times) {
  if (!callback || onRenderThread) return false;
  RenderEvent event{callback, eventId, times, nullptr};
  {
    std::lock_guard lock(currentMutex);
    event.buffer = currentBuffer;
  }
  TheRenderThread().issue(event);
  return true;
}

bool OnEngineRenderThread() {
  return onRenderThread;
}

}  // namespace platform::host
