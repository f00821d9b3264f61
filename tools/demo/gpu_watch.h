// The engine's side of the GPU watch (HollowmereCritters, Metal family): the
// engine loads the plug-in with its Metal interface; every frame it makes a
// command buffer current and issues the game's render event on its render
// thread; the GPU completes each buffer a frame later, and the one of frame
// 100 ends in an error.
#pragma once

#include <cstdint>
#include <string>

#include "libraries.h"
#include "platform/gpu.h"

namespace demo {

class Engine {
 public:
  explicit Engine(MetalExports& e) : e_(e) {}

  // Loads the plug-in; false, said on stderr, when the watch finds no Metal
  // interface.
  bool load();
  // Frame index's command buffer, with the render event; completes the
  // previous frame's.
  void frame(int index);
  // Completes the last buffer and waits for its handlers; then unloads.
  void end();

  int64_t watched() const { return e_.Count(0); }
  // Completed, with or without an error; failed() are among them.
  int64_t finished() const { return e_.Count(1); }
  int64_t failed() const { return e_.Count(2); }
  // The last GPU error's description; "" when none failed.
  std::string lastError() const;

 private:
  void completeInFlight();

  MetalExports& e_;
  UnityRenderingEvent callback_ = nullptr;
  platform::Ref<platform::gpu::CommandBuffer> inFlight_, last_;
  bool failNext_ = false;
};

}  // namespace demo
