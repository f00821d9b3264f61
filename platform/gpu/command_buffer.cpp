// Command buffers and the GPU-completion threads that run their handlers.
//
// Models: a small pool of GPU-completion threads; a completed buffer's
// handlers run on one of them, in the order added, each exactly once, while
// the pool holds a reference to the buffer. Different buffers complete in
// parallel. Leaves out: GPU timing, scheduled handlers, waitUntilCompleted.

#include <deque>
#include <thread>

#include "platform/gpu.h"
#include "platform/host_gpu.h"

namespace platform {
namespace gpu {

struct CommandBufferHostAccess {
  static bool complete(CommandBuffer& b, CommandBufferStatus status, Ref<Error> error);
  static void runHandlers(CommandBuffer& b);
  static bool wait(const CommandBuffer& b);
  static uint64_t run(const CommandBuffer& b) {
    std::lock_guard lock(b.mutex_);
    return b.handlersRun_;
  }
  static uint64_t refused(const CommandBuffer& b) {
    std::lock_guard lock(b.mutex_);
    return b.refused_;
  }
};

namespace {

constexpr int kCompletionThreads = 3;
thread_local bool onCompletionThread = false;

// Completed buffers waiting for a completion thread.
class CompletionPool {
 public:
  CompletionPool() {
    for (int i = 0; i < kCompletionThreads; ++i) std::thread([this] { run(); }).detach();
  }

  void post(Ref<CommandBuffer> buffer) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(buffer));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    onCompletionThread = true;
    for (;;) {
      Ref<CommandBuffer> buffer;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        buffer = std::move(queue_.front());
        queue_.pop_front();
      }
      CommandBufferHostAccess::runHandlers(*buffer);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Ref<CommandBuffer>> queue_;
};

CompletionPool& ThePool() {
  static auto* pool = new CompletionPool;  // its threads outlive static destruction
  return *pool;
}

}  // namespace

Ref<Error> CommandBuffer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void CommandBuffer::addCompletedHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  if (completed_ || !handler) {
    ++refused_;
    return;
  }
  handlers_.push_back(std::move(handler));
}

bool CommandBufferHostAccess::complete(CommandBuffer& b, CommandBufferStatus status,
                                       Ref<Error> error) {
  if (status != CommandBufferStatus::Completed && status != CommandBufferStatus::Error)
    return false;
  {
    std::lock_guard lock(b.mutex_);
    if (b.completed_) return false;
    b.completed_ = true;
    b.error_ = std::move(error);
    b.status_.store(status, std::memory_order_release);
  }
  ThePool().post(b.shared_from_this());
  return true;
}

void CommandBufferHostAccess::runHandlers(CommandBuffer& b) {
  std::vector<CommandBuffer::Handler> handlers;
  {
    std::lock_guard lock(b.mutex_);
    handlers.swap(b.handlers_);  // no handler is added once completed
  }
  for (auto& handler : handlers) {
    try {
      handler(b);
    } catch (...) {
      // A handler that throws ends only itself; the rest still run.
    }
    std::lock_guard lock(b.mutex_);
    ++b.handlersRun_;
  }
  handlers.clear();  // what the handlers captured goes before they count as returned
  {
    std::lock_guard lock(b.mutex_);
    b.handlersReturned_ = true;
  }
  b.returned_.notify_all();
}

bool CommandBufferHostAccess::wait(const CommandBuffer& b) {
  std::unique_lock lock(b.mutex_);
  if (!b.completed_) return false;
  b.returned_.wait(lock, [&b] { return b.handlersReturned_; });
  return true;
}

}  // namespace gpu

namespace host {

Ref<gpu::CommandBuffer> CreateCommandBuffer() {
  return std::make_shared<gpu::CommandBuffer>();
}

bool CompleteCommandBuffer(const Ref<gpu::CommandBuffer>& buffer, gpu::CommandBufferStatus status,
                           Ref<Error> error) {
  return buffer && gpu::CommandBufferHostAccess::complete(*buffer, status, std::move(error));
}

bool WaitUntilHandlersReturned(const gpu::CommandBuffer& buffer) {
  return gpu::CommandBufferHostAccess::wait(buffer);
}

uint64_t HandlersRun(const gpu::CommandBuffer& buffer) {
  return gpu::CommandBufferHostAccess::run(buffer);
}

uint64_t RefusedHandlers(const gpu::CommandBuffer& buffer) {
  return gpu::CommandBufferHostAccess::refused(buffer);
}

bool OnGPUCompletionThread() {
  return gpu::onCompletionThread;
}

}  // namespace host
}  // namespace platform
