// Metal watch costs, each beside an empty one that the engine or the GPU
// would pay anyway:
//
// - One render event on the engine's render thread: the watch's callback
//   (one interface call, one atomic add, one handler attach) beside an
//   empty callback. Events are issued 10,000 at a time, so the hand-over to
//   the render thread, the same for both, is spread over the batch; the time
//   shown is per event.
// - One completion, from the host completing a buffer to its handler having
//   returned on a GPU-completion thread: the watch's handler (finished and
//   failed counts, the error text under its lock) beside an empty handler.
//
// Run: build/bin/bench_metal
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_plugin.h"
#include "platform/gpu.h"
#include "platform/host_gpu.h"

using namespace platform;
using gpu::CommandBufferStatus;

namespace {

constexpr int kEventsPerBatch = 10000;

struct Api {
  BenchPlugin lib{"HollowmereCritters"};
  void (*Load)(IUnityInterfaces*) = nullptr;
  UnityRenderingEvent (*Event)() = nullptr;

  Api() {
    lib.get(Load, "UnityPluginLoad");
    lib.get(Event, "HMMetal_Event");
    host::LoadPlugin(Load);
  }
};

Api& TheApi() {
  static Api api;
  return api;
}

void EmptyCallback(int eventId) {
  benchmark::DoNotOptimize(eventId);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A batch of render events on a fresh current buffer per iteration; the
// counter ns_per_event is the batch's time over its events.
void RenderEvents(benchmark::State& state, UnityRenderingEvent callback) {
  double seconds = 0;
  for (auto _ : state) {
    auto buffer = host::CreateCommandBuffer();
    host::SetCurrentCommandBuffer(buffer);
    const auto start = std::chrono::steady_clock::now();
    host::IssueRenderEvent(callback, 0, kEventsPerBatch);
    const double batch = Seconds(start);
    state.SetIterationTime(batch);
    seconds += batch;
    host::SetCurrentCommandBuffer(nullptr);
    host::CompleteCommandBuffer(buffer, CommandBufferStatus::Completed);
    host::WaitUntilHandlersReturned(*buffer);
  }
  const double events = static_cast<double>(state.iterations()) * kEventsPerBatch;
  state.counters["ns_per_event"] = seconds * 1e9 / events;
  state.SetItemsProcessed(static_cast<int64_t>(events));
}

void BM_RenderEvent_Watch(benchmark::State& state) {
  RenderEvents(state, TheApi().Event());
}
void BM_RenderEvent_EmptyCallback(benchmark::State& state) {
  RenderEvents(state, &EmptyCallback);
}

// Complete to handlers returned, for a buffer with one handler that attach
// put on it.
template <class Attach>
void Completion(benchmark::State& state, CommandBufferStatus status, Ref<Error> error,
                Attach attach) {
  for (auto _ : state) {
    auto buffer = host::CreateCommandBuffer();
    attach(buffer);
    const auto start = std::chrono::steady_clock::now();
    host::CompleteCommandBuffer(buffer, status, error);
    host::WaitUntilHandlersReturned(*buffer);
    state.SetIterationTime(Seconds(start));
  }
}

void AttachWatch(const Ref<gpu::CommandBuffer>& buffer) {
  host::SetCurrentCommandBuffer(buffer);
  host::IssueRenderEvent(TheApi().Event(), 0);
  host::SetCurrentCommandBuffer(nullptr);
}

void BM_Completion_Watch(benchmark::State& state) {
  Completion(state, CommandBufferStatus::Completed, nullptr, AttachWatch);
}
void BM_Completion_WatchFailure(benchmark::State& state) {
  Completion(state, CommandBufferStatus::Error,
             Error::Make("GPU", 3, "Caused GPU Timeout Error (00000002)"), AttachWatch);
}
void BM_Completion_EmptyHandler(benchmark::State& state) {
  Completion(state, CommandBufferStatus::Completed, nullptr, [](const Ref<gpu::CommandBuffer>& b) {
    b->addCompletedHandler([](gpu::CommandBuffer&) {});
  });
}

}  // namespace

BENCHMARK(BM_RenderEvent_Watch)->UseManualTime();
BENCHMARK(BM_RenderEvent_EmptyCallback)->UseManualTime();
BENCHMARK(BM_Completion_Watch)->UseManualTime();
BENCHMARK(BM_Completion_WatchFailure)->UseManualTime();
BENCHMARK(BM_Completion_EmptyHandler)->UseManualTime();

BENCHMARK_MAIN();
