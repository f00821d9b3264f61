/*
 * Plays the engine's part around the plug-in: each frame issues the render event on a new command
 * buffer and then completes the previous one, so one buffer stays in flight between frames until
 * end() completes it.
 */
#include "gpu_watch.h"

#include <cstdio>

#include "platform/host_gpu.h"

namespace demo {

using namespace platform;

bool Engine::load() {
  host::LoadPlugin(e_.PluginLoad);
  callback_ = e_.Event();
  if (!e_.Ready() || !callback_) {
    std::fprintf(stderr, "hollowmere-demo: the GPU watch found no Metal interface\n");
    return false;
  }
  return true;
}

void Engine::frame(int index) {
  Ref<gpu::CommandBuffer> buffer = host::CreateCommandBuffer();
  host::SetCurrentCommandBuffer(buffer);
  host::IssueRenderEvent(callback_, 1);
  host::SetCurrentCommandBuffer(nullptr);
  completeInFlight();
  inFlight_ = std::move(buffer);
  // Set after completeInFlight() has cleared it, so it belongs to the buffer just stored:
  // frame(100) sets it, and the next call completes that buffer with the error.
  failNext_ = index == 100;
}

void Engine::end() {
  completeInFlight();
  // The handlers must return before the plug-in unloads. last_ is null when no frame was made.
  if (last_) host::WaitUntilHandlersReturned(*last_);
  e_.PluginUnload();
}

std::string Engine::lastError() const {
  char text[256] = "";
  e_.LastError(text, sizeof text);
  return text;
}

void Engine::completeInFlight() {
  if (!inFlight_) return;
  if (failNext_)
    host::CompleteCommandBuffer(
        inFlight_, gpu::CommandBufferStatus::Error,
        Error::Make("GPUErrorDomain", 2, "The GPU took too long to run the frame's commands."));
  else
    host::CompleteCommandBuffer(inFlight_, gpu::CommandBufferStatus::Completed);
  last_ = std::move(inFlight_);
  failNext_ = false;
}

}  // namespace demo
