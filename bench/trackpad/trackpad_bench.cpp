// GesturePad costs, each beside what it is measured against:
//
// - One scroll event through the application's sendEvent to the game view:
//   with no monitor (the dispatch alone), with one monitor that only hands
//   the event on, and with the gesture watch running, whose handler turns it
//   into a record in the ring (the ring is full, so each event also drops
//   the oldest record: the most work an event can cost).
// - HMTrackpad_Read of 512 records into the game's buffer, beside an
//   unlocked memcpy of the same 20,480 bytes; and the same read while four
//   threads contend for the ring's lock (each adding test records and
//   asking for the drop count in turn).
//
// Reads are timed one call at a time (manual time, the ring refilled with
// the clock stopped). Refilling costs far more than the read it serves (with
// four contenders, over fifty times more), so a read benchmark left to run
// until its measured time reaches Google Benchmark's minimum takes minutes;
// by default each read and its anchor run a fixed number of calls
// instead (kQuickReads, kQuickContendedReads), and the whole run takes a few
// seconds.
//
// Run: build/bin/bench_trackpad [--long] [Google Benchmark flags]
//   --long  the read benchmarks run until Google Benchmark's minimum time
//           (about three minutes in all)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_plugin.h"
#include "platform/events.h"
#include "platform/host.h"

using namespace platform;

namespace {

constexpr int kRing = 512;
constexpr size_t kRecordSize = 40;
constexpr int64_t kQuickReads = 20000;          // about 0.4 s of refilling
constexpr int64_t kQuickContendedReads = 5000;  // about 1.2 s of refilling under contention

struct Api {
  BenchPlugin lib{"GesturePad"};
  int32_t (*Start)() = nullptr;
  void (*Stop)() = nullptr;
  int32_t (*Read)(void*, int32_t) = nullptr;
  int32_t (*Dropped)() = nullptr;
  int32_t (*RecordForTest)(int32_t, float) = nullptr;

  Api() {
    lib.get(Start, "HMTrackpad_Start");
    lib.get(Stop, "HMTrackpad_Stop");
    lib.get(Read, "HMTrackpad_Read");
    lib.get(Dropped, "HMTrackpad_Dropped");
    lib.get(RecordForTest, "HMTrackpad_RecordForTest");
  }
};

Api& TheApi() {
  static Api api;
  return api;
}

Ref<Event> Scroll() {
  return Event::Create({.type = EventType::ScrollWheel,
                        .timestamp = 1234.5,
                        .modifierFlags = kEventModifierFlagShift,
                        .phase = kEventPhaseChanged,
                        .hasPreciseScrollingDeltas = true,
                        .scrollingDeltaX = 0.25,
                        .scrollingDeltaY = -3.5});
}

void DispatchLoop(benchmark::State& state) {
  Application& app = *Application::Shared();
  const Ref<Event> event = Scroll();
  for (auto _ : state) benchmark::DoNotOptimize(app.sendEvent(event));
  state.SetItemsProcessed(state.iterations());
}

void BM_Dispatch_NoMonitor(benchmark::State& state) {
  DispatchLoop(state);
}
BENCHMARK(BM_Dispatch_NoMonitor);

void BM_Dispatch_PassThroughMonitor(benchmark::State& state) {
  Ref<EventMonitor> m =
      Event::AddLocalMonitor(kEventMaskAny, [](const Ref<Event>& e) { return e; });
  DispatchLoop(state);
  Event::RemoveMonitor(m);
}
BENCHMARK(BM_Dispatch_PassThroughMonitor);

void BM_Dispatch_ThroughWatchIntoRing(benchmark::State& state) {
  Api& api = TheApi();
  if (api.Start() != 1) {
    state.SkipWithError("the watch did not start");
    return;
  }
  DispatchLoop(state);
  state.counters["dropped"] = api.Dropped();
  api.Stop();
}
BENCHMARK(BM_Dispatch_ThroughWatchIntoRing);

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void Fill(Api& api) {
  for (int i = 0; i < kRing; ++i) api.RecordForTest(2, static_cast<float>(i));
}

void ReadLoop(benchmark::State& state) {
  Api& api = TheApi();
  std::vector<unsigned char> out(kRing * kRecordSize);
  int64_t records = 0;
  for (auto _ : state) {
    Fill(api);
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t n = api.Read(out.data(), kRing);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out.data());
    records += n;
    state.SetIterationTime(Seconds(t0, t1));
  }
  state.counters["records_per_read"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(records * static_cast<int64_t>(kRecordSize));
}

void BM_Read512(benchmark::State& state) {
  Api& api = TheApi();
  api.Start();
  ReadLoop(state);
  api.Stop();
}


void BM_UnlockedCopy512(benchmark::State& state) {
  // The source and the destination sit 2 KiB apart modulo 4 KiB. Two 20 KiB
  // vectors allocated one after the other sit a multiple of 4 KiB (plus the
  // allocator's 16-byte header) apart, and on x86 a copy between them runs
  // about eighteen times slower (4K aliasing: each load seems to depend on a
  // store before it); that measured the heap's layout, not the copy.
  constexpr size_t kBytes = kRing * kRecordSize;
  std::vector<unsigned char> arena(2 * kBytes + 2048 + 64, 0x5A);
  unsigned char* ring = arena.data() + (64 - reinterpret_cast<uintptr_t>(arena.data()) % 64) % 64;
  unsigned char* out = ring + kBytes + 2048;
  for (auto _ : state) {
    benchmark::ClobberMemory();
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(out, ring, kBytes);
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out);
    state.SetIterationTime(Seconds(t0, t1));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}


void BM_Read512_FourContending(benchmark::State& state) {
  Api& api = TheApi();
  api.Start();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> contenderCalls{0};
  std::vector<std::thread> contenders;
  for (int t = 0; t < 4; ++t) {
    contenders.emplace_back([&, t] {
      int64_t calls = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        api.RecordForTest(3, static_cast<float>(t));
        benchmark::DoNotOptimize(api.Dropped());
        calls += 2;
      }
      contenderCalls += calls;
    });
  }
  ReadLoop(state);
  stop = true;
  for (auto& c : contenders) c.join();
  state.counters["contender_calls"] = static_cast<double>(contenderCalls.load());
  api.Stop();
}


}  // namespace

int main(int argc, char** argv) {
  bool longRun = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--long") == 0) {
      longRun = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;

  host::CreateApplication();  // this thread is the main thread
  host::CreateGameWindow();
  // The reads, each with a fixed number of calls unless --long; the anchor
  // runs as many as the read beside it.
  const struct {
    const char* name;
    void (*run)(benchmark::State&);
    int64_t quickIterations;
  } kReads[] = {
      {"BM_Read512", BM_Read512, kQuickReads},
      {"BM_UnlockedCopy512", BM_UnlockedCopy512, kQuickReads},
      {"BM_Read512_FourContending", BM_Read512_FourContending, kQuickContendedReads},
  };
  for (const auto& read : kReads) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(read.name, read.run);
    b->UseManualTime();
    if (!longRun) b->Iterations(read.quickIterations);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
