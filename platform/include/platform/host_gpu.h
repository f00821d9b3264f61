// The host side of the GPU and the engine: what on a Mac the engine and the
// GPU do for a rendering plug-in.
//
// Models: the engine's interface registry in the forms a plug-in may meet
// (with the Metal interface, and the faulty or partial forms tests need),
// handed to UnityPluginLoad; one engine render thread that runs render
// events (never the main thread, never the caller); the engine's current
// command buffer; completing a command buffer, whose handlers then run on
// one of several GPU-completion threads; and waiting for them.
#pragma once

#include <cstdint>

#include "platform/base.h"
#include "platform/gpu.h"

namespace platform::host {

enum class EngineRegistry {
  Metal,                      // the registry with the Metal interface registered
  None,                       // no registry at all (null)
  WithoutSplitLookup,         // GetInterfaceSplit is null
  WithoutMetalInterface,      // the lookup finds no Metal interface (another renderer)
  MetalWithoutCurrentBuffer,  // a Metal interface whose CurrentCommandBuffer is null
};

// The registry in that form; null for None. It lives for the process.
PLATFORM_API IUnityInterfaces* EngineInterfaces(EngineRegistry form);
// Calls the plug-in's UnityPluginLoad on the calling thread, as the engine
// does when it loads the plug-in.
PLATFORM_API void LoadPlugin(void (*unityPluginLoad)(IUnityInterfaces*),
                             EngineRegistry form = EngineRegistry::Metal);

// A new command buffer, committed and waiting for the host to complete it.
PLATFORM_API Ref<gpu::CommandBuffer> CreateCommandBuffer();
// The buffer CurrentCommandBuffer gives from now on (null: none). The
// engine keeps it alive while it is current.
PLATFORM_API void SetCurrentCommandBuffer(Ref<gpu::CommandBuffer> buffer);

// Calls callback(eventId) times times in a row on the engine's render
// thread, with the current command buffer of this moment, and returns once
// the calls have returned. False (and nothing called) when callback is null
// or when called on the render thread itself.
PLATFORM_API bool IssueRenderEvent(UnityRenderingEvent callback, int eventId, int times = 1);

// The GPU is done with buffer: its status becomes status (Completed or
// Error) with error (may be null), and its handlers are handed to a
// GPU-completion thread. False, with nothing changed, when buffer is null,
// already completed or status is neither of the two.
PLATFORM_API bool CompleteCommandBuffer(const Ref<gpu::CommandBuffer>& buffer,
                                        gpu::CommandBufferStatus status,
                                        Ref<Error> error = nullptr);
// Blocks until every handler of a completed buffer has returned; false at
// once when the buffer has not been completed.
PLATFORM_API bool WaitUntilHandlersReturned(const gpu::CommandBuffer& buffer);
// Handlers of the buffer that have run, and handlers it refused because
// they came after it was completed.
PLATFORM_API uint64_t HandlersRun(const gpu::CommandBuffer& buffer);
PLATFORM_API uint64_t RefusedHandlers(const gpu::CommandBuffer& buffer);

// Which of the stand-in's threads the caller is on.
PLATFORM_API bool OnEngineRenderThread();
PLATFORM_API bool OnGPUCompletionThread();

}  // namespace platform::host
