// The gesture watch: its module state, the monitor's handler, the ring's
// enqueue and read, start and stop on and off the main thread, and the
// synthetic scroll and test records.
//
// Threads: the handler, the monitor's installation and removal and the work
// of start and stop run on the main thread, the only writer of `monitor`.
// Read, Dropped, Running and RecordForTest may be called from any thread:
// the ring is under queueLock, held for index arithmetic and copies only,
// and `running` mirrors `monitor` for the other threads.
#include "gestures.h"

#include <atomic>
#include <mutex>

#include "platform/app.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/events.h"
#include "platform/work_guard.h"
#include "record.h"

namespace gesturepad {
namespace {

using platform::Event;
using platform::EventMonitor;
using platform::EventType;
using platform::Ref;
namespace dispatch = platform::dispatch;

// Rotate (18), scroll wheel (22) and magnify (30).
constexpr platform::EventMask kWatchedTypes = platform::EventMaskOf(EventType::Rotate) |
                                              platform::EventMaskOf(EventType::ScrollWheel) |
                                              platform::EventMaskOf(EventType::Magnify);
static_assert(kWatchedTypes == 0x40440000);

struct WatchState {
  // Present exactly while the watch runs. Main thread only.
  Ref<EventMonitor> monitor;
  // monitor is present; what other threads read.
  std::atomic<bool> running{false};
  // Starts and stops made on the main thread itself. Work that a start or
  // stop off the main thread queued does nothing once a call on the main
  // thread has come after it, so the last call wins.
  std::atomic<uint64_t> mainThreadCalls{0};
  // The main-queue work of starts and stops off the main thread; closed at
  // unload so that none of it runs after.
  Ref<dispatch::WorkGuard> mainQueueWork = dispatch::WorkGuard::Create(dispatch::MainQueue());

  dispatch::UnfairLock queueLock;
  EventRing ring;  // guarded by queueLock

  WatchState() = default;
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;

  // The library is unloaded (or the process ends): no queued start or stop
  // and no call of the handler may run this library's code after this.
  ~WatchState() {
    try {
      mainQueueWork->close();
      if (monitor) Event::RemoveMonitor(monitor);
      monitor.reset();
      running.store(false);
    } catch (...) {
    }
  }
};

WatchState watch;

void ResetQueue() {
  std::lock_guard lock(watch.queueLock);
  watch.ring.Reset();
}

// Puts a record into the ring while the watch runs; the check under the
// lock means that nothing lands after a stop has returned.
bool Enqueue(const HMTrackpadEvent& record) {
  std::lock_guard lock(watch.queueLock);
  if (!watch.running.load()) return false;
  watch.ring.Enqueue(record);
  return true;
}

// The monitor's handler: records the event and hands it on unchanged.
Ref<Event> Handle(const Ref<Event>& event) {
  HMTrackpadEvent r{};
  switch (event->type()) {
    case EventType::Rotate:
      r.kind = kKindRotate;
      r.value = event->rotation();
      break;
    case EventType::Magnify:
      r.kind = kKindMagnify;
      r.value = RecordFloat(event->magnification());
      break;
    case EventType::ScrollWheel:
      r.kind = kKindScroll;
      r.momentumPhase = static_cast<int32_t>(event->momentumPhase());
      r.flags = (event->hasPreciseScrollingDeltas() ? kFlagPrecise : 0) |
                (event->isDirectionInvertedFromDevice() ? kFlagInverted : 0);
      r.deltaX = RecordFloat(event->scrollingDeltaX());
      r.deltaY = RecordFloat(event->scrollingDeltaY());
      break;
    default:
      return event;
  }
  r.phase = static_cast<int32_t>(event->phase());
  r.modifiers = static_cast<int32_t>((event->modifierFlags() >> 17) & 15);
  r.timestamp = event->timestamp();
  try {
    Enqueue(r);
  } catch (...) {
  }
  return event;
}

// Main thread, monitor absent.
bool Install() {
  ResetQueue();
  watch.monitor = Event::AddLocalMonitor(kWatchedTypes, Handle);
  watch.running.store(watch.monitor != nullptr);
  return watch.monitor != nullptr;
}

// Main thread.
void StopNow() {
  if (watch.monitor) Event::RemoveMonitor(watch.monitor);
  watch.monitor.reset();
  watch.running.store(false);
  ResetQueue();
}

// Hands work to the main queue on behalf of a call made off the main thread.
template <class Work>
void QueueFromWorker(Work work) {
  const uint64_t seen = watch.mainThreadCalls.load();
  watch.mainQueueWork->async([seen, work] {
    if (watch.mainThreadCalls.load() == seen) work();
  });
}

}  // namespace

int32_t Start() {
  if (!platform::Application::Shared()) return 0;
  if (!dispatch::IsMainThread()) {
    QueueFromWorker([] {
      if (!watch.monitor) Install();
    });
    return 2;
  }
  watch.mainThreadCalls.fetch_add(1);
  if (watch.monitor) return 1;
  return Install() ? 1 : 0;
}

void Stop() {
  if (!dispatch::IsMainThread()) {
    QueueFromWorker(StopNow);
    return;
  }
  watch.mainThreadCalls.fetch_add(1);
  StopNow();
}

bool Running() {
  return watch.running.load();
}

int32_t Read(void* records, int32_t maxRecords) {
  if (!records || maxRecords <= 0) return 0;
  std::lock_guard lock(watch.queueLock);
  return watch.ring.Take(records, maxRecords);
}

int32_t Dropped() {
  std::lock_guard lock(watch.queueLock);
  return watch.ring.dropped;
}

int32_t SendScrollForTest(int32_t kind, int32_t amount) {
  platform::Application* app = platform::Application::Shared();
  if (!app) return 0;
  if (kind < 1 || kind > 3 || !dispatch::IsMainThread()) return 0;
  const auto units = kind == 2 ? platform::ScrollEventUnit::Line : platform::ScrollEventUnit::Pixel;
  Ref<platform::LowLevelEvent> scroll =
      platform::LowLevelEvent::CreateScrollWheel(units, 1, amount);
  if (!scroll) return 0;
  if (kind == 1) {
    scroll->setIntegerValueField(platform::kScrollWheelEventScrollPhase,
                                 platform::kScrollPhaseMayBegin);
  } else if (kind == 3) {
    scroll->setIntegerValueField(platform::kScrollWheelEventMomentumPhase,
                                 platform::kMomentumPhaseContinue);
  }
  Ref<Event> event = Event::CreateWithLowLevelEvent(*scroll);
  scroll.reset();
  if (!event) return 0;
  app->sendEvent(event);
  return 1;
}

int32_t RecordForTest(int32_t kind, float value) {
  if (kind != kKindMagnify && kind != kKindRotate) return 0;
  HMTrackpadEvent r{};
  r.kind = kind;
  r.phase = static_cast<int32_t>(platform::kEventPhaseChanged);
  r.value = value;
  r.timestamp = platform::SystemUptime();
  return Enqueue(r) ? 1 : 0;
}

}  // namespace gesturepad
