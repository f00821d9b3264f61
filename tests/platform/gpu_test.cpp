// Command buffers, the engine's registry and its render thread: what the
// Metal watch relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/dispatch.h"
#include "platform/gpu.h"
#include "platform/host.h"
#include "platform/host_gpu.h"

using namespace platform;
using gpu::CommandBuffer;
using gpu::CommandBufferStatus;

namespace {

// What one handler saw when it ran.
struct Seen {
  // Position at which the handler was added; comparing it with the index in the seen list shows
  // whether handlers ran in that order.
  int order;
  CommandBufferStatus status;
  // 0 stands for a buffer without an error, so the handler never dereferences a null error().
  long errorCode;
  bool completionThread, mainThread, callerThread, renderThread;
};

TEST(CommandBufferTest, HandlersRunOnceInOrderOnACompletionThreadAfterCompletion) {
  host::CreateApplication();  // this thread is the main thread
  auto buffer = host::CreateCommandBuffer();
  // A weak reference lets the test give up its own ownership later and still reach the buffer if
  // something else keeps it alive.
  std::weak_ptr<CommandBuffer> weak = buffer;
  EXPECT_EQ(buffer->status(), CommandBufferStatus::Committed);
  EXPECT_EQ(buffer->error(), nullptr);

  std::mutex mutex;
  std::vector<Seen> seen;
  std::thread::id caller;
  std::atomic<int> added{0};
  // Added from several threads at once; each records its own order number.
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // The number is taken and the handler is added under one lock. Without it, a thread could
        // take 5, be overtaken by the thread holding 6, and the order check would fail though the
        // buffer behaved correctly.
        std::lock_guard lock(mutex);  // fixes the order of addition
        const int order = added++;
        buffer->addCompletedHandler([&, order](CommandBuffer& b) {
          std::lock_guard l(mutex);
          seen.push_back({order, b.status(), b.error() ? b.error()->code : 0,
                          host::OnGPUCompletionThread(), dispatch::IsMainThread(),
                          std::this_thread::get_id() == caller, host::OnEngineRenderThread()});
        });
      }
    });
  }
  for (auto& t : adders) t.join();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(seen.empty());  // nothing before the host completes it
  }

  // Completion is requested from a separate thread so that its id differs from the main thread's.
  // The id is stored before the call, because handlers read it as soon as they start.
  std::thread completer([&] {
    caller = std::this_thread::get_id();
    EXPECT_TRUE(host::CompleteCommandBuffer(buffer, CommandBufferStatus::Error,
                                            Error::Make("GPU", 11, "timed out")));
  });
  completer.join();
  buffer.reset();  // the buffer lives until its handlers have run
  // The lock may give null: if all handlers have already returned, nothing need own the buffer any
  // more. Only a live buffer can be waited on; in the other case the count of 100 below carries
  // the check alone.
  std::shared_ptr<CommandBuffer> held = weak.lock();
  if (held) {
    ASSERT_TRUE(host::WaitUntilHandlersReturned(*held));
    EXPECT_EQ(host::HandlersRun(*held), 100u);
  }
  held.reset();
  // The handlers wrote to the list on another thread under this mutex, so it is read under the
  // same one.
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].order, i);
    EXPECT_EQ(seen[i].status, CommandBufferStatus::Error);
    EXPECT_EQ(seen[i].errorCode, 11);
    EXPECT_TRUE(seen[i].completionThread);
    // One expectation covers three exclusions: the handler ran neither on the main thread, nor on
    // the thread that completed the buffer, nor on the engine's render thread.
    EXPECT_FALSE(seen[i].mainThread || seen[i].callerThread || seen[i].renderThread);
  }
}

TEST(CommandBufferTest, CompletedBuffersRefuseHandlersAndSecondCompletions) {
  auto buffer = host::CreateCommandBuffer();
  EXPECT_FALSE(host::WaitUntilHandlersReturned(*buffer));  // not completed: no wait
  // Scheduled is not an end state, so it is refused and the buffer can still be completed further
  // down.
  EXPECT_FALSE(host::CompleteCommandBuffer(buffer, CommandBufferStatus::Scheduled));
  EXPECT_FALSE(host::CompleteCommandBuffer(nullptr, CommandBufferStatus::Completed));
  std::atomic<int> runs{0};
  buffer->addCompletedHandler([&](CommandBuffer&) { ++runs; });
  ASSERT_TRUE(host::CompleteCommandBuffer(buffer, CommandBufferStatus::Completed));
  EXPECT_FALSE(host::CompleteCommandBuffer(buffer, CommandBufferStatus::Error));
  // Refused handlers would add 100 and the accepted one adds 1, so a total of 1 proves that
  // neither late handler ran; one slip would give 101. This one is added right after completion,
  // the next after all handlers have returned, and both count as refused.
  buffer->addCompletedHandler([&](CommandBuffer&) { runs += 100; });
  ASSERT_TRUE(host::WaitUntilHandlersReturned(*buffer));
  buffer->addCompletedHandler([&](CommandBuffer&) { runs += 100; });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(buffer->status(), CommandBufferStatus::Completed);
  EXPECT_EQ(host::HandlersRun(*buffer), 1u);
  EXPECT_EQ(host::RefusedHandlers(*buffer), 2u);
}

TEST(CommandBufferTest, AThrowingHandlerDoesNotStopTheOthers) {
  auto buffer = host::CreateCommandBuffer();
  std::atomic<int> runs{0};
  // The exception leaves the handler on a thread the test doesn't own, where an uncaught one would
  // end the process. The host has to catch it and go on; HandlersRun counts the throwing handler
  // too, hence 2 against a single increment.
  buffer->addCompletedHandler([](CommandBuffer&) { throw 1; });
  buffer->addCompletedHandler([&](CommandBuffer&) { ++runs; });
  host::CompleteCommandBuffer(buffer, CommandBufferStatus::Completed);
  ASSERT_TRUE(host::WaitUntilHandlersReturned(*buffer));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(host::HandlersRun(*buffer), 2u);
}

TEST(EngineTest, RegistryFormsAndLookups) {
  IUnityInterfaces* metal = host::EngineInterfaces(host::EngineRegistry::Metal);
  ASSERT_NE(metal, nullptr);
  ASSERT_NE(metal->GetInterfaceSplit, nullptr);
  auto* graphics = static_cast<IUnityGraphicsMetalV1*>(
      metal->GetInterfaceSplit(gpu::kMetalInterfaceHigh, gpu::kMetalInterfaceLow));
  ASSERT_NE(graphics, nullptr);
  // Both lookup forms, the id as one struct and as two halves, must lead to the same object.
  // Swapping the halves must find nothing, which shows that their order matters.
  EXPECT_EQ(metal->GetInterface({gpu::kMetalInterfaceHigh, gpu::kMetalInterfaceLow}), graphics);
  EXPECT_EQ(metal->GetInterfaceSplit(gpu::kMetalInterfaceLow, gpu::kMetalInterfaceHigh), nullptr);
  ASSERT_NE(graphics->CurrentCommandBuffer, nullptr);
  EXPECT_EQ(graphics->CurrentCommandBuffer(), nullptr);
  auto buffer = host::CreateCommandBuffer();
  host::SetCurrentCommandBuffer(buffer);
  EXPECT_EQ(graphics->CurrentCommandBuffer(), buffer.get());

  // An interface of one's own, registered by its 128-bit id.
  int table = 0;
  // Only the address of the local matters here; the test compares pointers and never reads the int
  // through them.
  metal->RegisterInterface({1, 2}, &table);
  EXPECT_EQ(metal->GetInterfaceSplit(1, 2), &table);
  EXPECT_EQ(metal->GetInterfaceSplit(2, 1), nullptr);

  // The registry variants fail at successive stages: no registry at all, a registry whose split
  // lookup is a null function pointer, a lookup that finds no Metal interface, and an interface
  // whose CurrentCommandBuffer is null. A caller has to check each stage before using the next.
  EXPECT_EQ(host::EngineInterfaces(host::EngineRegistry::None), nullptr);
  EXPECT_EQ(host::EngineInterfaces(host::EngineRegistry::WithoutSplitLookup)->GetInterfaceSplit,
            nullptr);
  IUnityInterfaces* other = host::EngineInterfaces(host::EngineRegistry::WithoutMetalInterface);
  EXPECT_EQ(other->GetInterfaceSplit(gpu::kMetalInterfaceHigh, gpu::kMetalInterfaceLow), nullptr);
  IUnityInterfaces* partial =
      host::EngineInterfaces(host::EngineRegistry::MetalWithoutCurrentBuffer);
  auto* partialGraphics = static_cast<IUnityGraphicsMetalV1*>(
      partial->GetInterfaceSplit(gpu::kMetalInterfaceHigh, gpu::kMetalInterfaceLow));
  ASSERT_NE(partialGraphics, nullptr);
  EXPECT_EQ(partialGraphics->CurrentCommandBuffer, nullptr);
}

// What a render-event callback saw.
struct EventSeen {
  std::vector<int> ids;
  std::vector<CommandBuffer*> buffers;
  // The starting values suit the way they are accumulated: renderThread is and-ed and mainThread
  // is or-ed, so a single call on a wrong thread sticks through later good ones.
  bool renderThread = true, mainThread = false;
  std::thread::id thread;
};
// The callback is a plain function taking only an event id, so its results have to travel through
// a global. It must point to a live EventSeen whenever an event is issued.
EventSeen* eventSeen = nullptr;

// Runs on the render thread and writes without a lock, which relies on the issuing call returning
// only after the callback is done. If the nested event were accepted, -99 would land in the ids
// and break the exact comparison in the test.
void RecordEvent(int eventId) {
  auto* graphics = static_cast<IUnityGraphicsMetalV1*>(
      host::EngineInterfaces(host::EngineRegistry::Metal)
          ->GetInterfaceSplit(gpu::kMetalInterfaceHigh, gpu::kMetalInterfaceLow));
  eventSeen->ids.push_back(eventId);
  eventSeen->buffers.push_back(graphics->CurrentCommandBuffer());
  eventSeen->renderThread = eventSeen->renderThread && host::OnEngineRenderThread();
  eventSeen->mainThread = eventSeen->mainThread || dispatch::IsMainThread();
  eventSeen->thread = std::this_thread::get_id();
  // An event issued from the render thread itself is refused, not deadlocked.
  if (host::IssueRenderEvent(&RecordEvent, -1)) eventSeen->ids.push_back(-99);
}

TEST(EngineTest, RenderEventsRunOnTheRenderThreadWithTheirFramesBuffer) {
  host::CreateApplication();
  EventSeen seen;
  eventSeen = &seen;
  auto first = host::CreateCommandBuffer();
  host::SetCurrentCommandBuffer(first);
  // The third argument repeats the event, so id 7 is recorded three times, each time with the
  // first buffer current.
  ASSERT_TRUE(host::IssueRenderEvent(&RecordEvent, 7, 3));
  // Clearing the current buffer between the two events shows that each sees the buffer set when it
  // was issued: three times the first one, then null.
  host::SetCurrentCommandBuffer(nullptr);
  ASSERT_TRUE(host::IssueRenderEvent(&RecordEvent, 8));
  EXPECT_FALSE(host::IssueRenderEvent(nullptr, 1));
  EXPECT_EQ(seen.ids, (std::vector<int>{7, 7, 7, 8}));
  EXPECT_EQ(seen.buffers,
            (std::vector<CommandBuffer*>{first.get(), first.get(), first.get(), nullptr}));
  EXPECT_TRUE(seen.renderThread);
  EXPECT_FALSE(seen.mainThread);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_FALSE(host::OnEngineRenderThread());
  // The struct is a local of this test, so the global must not keep pointing to it.
  eventSeen = nullptr;
}

}  // namespace
