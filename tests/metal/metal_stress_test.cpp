// The watch under load: the engine's render thread issues events on frame
// after frame while the GPU completes earlier frames on several threads and
// the main thread loads, unloads and polls. Run it under the tsan preset too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metal_api.h"

using namespace platform;
using gpu::CommandBufferStatus;

namespace {

constexpr int kFrames = 600;
constexpr int kGpuThreads = 3;

// Frames that the engine committed and the GPU has still to complete.
class Committed {
 public:
  void push(Ref<gpu::CommandBuffer> buffer, int frame) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({std::move(buffer), frame});
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool pop(Ref<gpu::CommandBuffer>& buffer, int& frame) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return false;
    buffer = std::move(queue_.front().first);
    frame = queue_.front().second;
    queue_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<Ref<gpu::CommandBuffer>, int>> queue_;
  bool closed_ = false;
};

// Every third frame fails; among those, every other one has no error object.
bool Fails(int frame) {
  return frame % 3 == 0;
}
Ref<Error> ErrorOf(int frame) {
  if (frame % 6 == 3) return nullptr;
  return Error::Make("GPU", frame, "error " + std::to_string(frame));
}

TEST(MetalStress, CountsAddUpWithEventsCompletionsAndReloadsAtOnce) {
  MetalApi api;
  host::LoadPlugin(api.Load);
  const UnityRenderingEvent watch = api.Event();

  std::vector<Ref<gpu::CommandBuffer>> buffers(kFrames);
  Committed committed;
  std::atomic<bool> engineDone{false};
  std::atomic<int> framesIssued{0};

  // The engine: one frame after another, one to three events each.
  std::thread engine([&] {
    for (int frame = 0; frame < kFrames; ++frame) {
      buffers[frame] = host::CreateCommandBuffer();
      host::SetCurrentCommandBuffer(buffers[frame]);
      host::IssueRenderEvent(watch, frame, 1 + frame % 3);
      host::SetCurrentCommandBuffer(nullptr);
      committed.push(buffers[frame], frame);
      ++framesIssued;
    }
    committed.close();
    engineDone = true;
  });
  // The GPU: completes frames from several threads; the handlers then run on
  // the stand-in's completion threads.
  std::vector<std::thread> gpus;
  for (int i = 0; i < kGpuThreads; ++i) {
    gpus.emplace_back([&] {
      Ref<gpu::CommandBuffer> buffer;
      int frame;
      while (committed.pop(buffer, frame)) {
        if (Fails(frame)) {
          host::CompleteCommandBuffer(buffer, CommandBufferStatus::Error, ErrorOf(frame));
        } else {
          host::CompleteCommandBuffer(buffer, CommandBufferStatus::Completed);
        }
      }
    });
  }
  // The main thread: loads and unloads while polling what the game reads.
  // Each load, the first one too, lasts until a whole frame has begun and
  // ended after it (or the engine is done), so some frames are surely
  // watched, however long any thread is kept off the processor.
  int loadedAt = 0;  // frames issued before the load made before the engine started
  do {
    while (!engineDone && framesIssued < loadedAt + 2) std::this_thread::yield();
    api.Unload();
    // Each count only rises, and failed <= finished <= watched at every
    // moment, so read in that order the three stay in that order.
    const int64_t failed = api.Count(2), finished = api.Count(1), watched = api.Count(0);
    EXPECT_LE(finished, watched);
    EXPECT_LE(failed, finished);
    api.lastError();
    loadedAt = framesIssued;
    host::LoadPlugin(api.Load);
  } while (!engineDone);
  engine.join();
  for (auto& t : gpus) t.join();

  int64_t handlers = 0, failedHandlers = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    ASSERT_TRUE(host::WaitUntilHandlersReturned(*buffers[frame]));
    const auto run = static_cast<int64_t>(host::HandlersRun(*buffers[frame]));
    EXPECT_EQ(host::RefusedHandlers(*buffers[frame]), 0u);
    EXPECT_LE(run, 1 + frame % 3);
    handlers += run;
    if (Fails(frame)) failedHandlers += run;
  }
  const MetalApi::Counts c = api.counts();
  EXPECT_GT(c.watched, 0);
  EXPECT_EQ(c.watched, handlers);
  EXPECT_EQ(c.finished, c.watched);
  EXPECT_EQ(c.failed, failedHandlers);
  // The last code and text come from the same failure.
  if (c.failed == 0) {
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(api.lastError(), "");
  } else if (c.code == -1) {
    EXPECT_EQ(api.lastError(), "no error object");
  } else {
    EXPECT_EQ(api.lastError(), "error " + std::to_string(c.code));
  }
}

// Failures completing at once on different completion threads: the code and
// the text that remain always belong to one buffer.
TEST(MetalStress, LastCodeAndTextComeFromOneBuffer) {
  MetalApi api;
  host::LoadPlugin(api.Load);
  for (int round = 0; round < 200; ++round) {
    std::vector<Ref<gpu::CommandBuffer>> buffers;
    for (int i = 0; i < 6; ++i) {
      buffers.push_back(host::CreateCommandBuffer());
      host::SetCurrentCommandBuffer(buffers.back());
      host::IssueRenderEvent(api.Event(), 0, 1);
    }
    host::SetCurrentCommandBuffer(nullptr);
    for (int i = 0; i < 6; ++i) {
      const int code = round * 10 + i;
      host::CompleteCommandBuffer(buffers[i], CommandBufferStatus::Error,
                                  Error::Make("GPU", code, "error " + std::to_string(code)));
    }
    for (auto& b : buffers) ASSERT_TRUE(host::WaitUntilHandlersReturned(*b));
    ASSERT_EQ(api.lastError(), "error " + std::to_string(api.Count(3))) << "round " << round;
  }
}

}  // namespace
