// Dispatch: the main queue with its timers, global concurrent queues,
// semaphores, and the main loop that hosts pump.
//
// Models: main-queue work and timers run only when the main thread pumps
// (host::RunOnce and friends); a timer is due once the media clock has
// reached its deadline, so on the manual clock timers fire exactly when the
// host advances past them. Global queues run work on a pool of worker
// threads. Leaves out: serial queues of one's own, barriers, groups, sources.

#include "platform/dispatch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal.h"
#include "platform/clock.h"
#include "platform/host.h"

namespace platform {
namespace detail {
void SetMainThread();
void MediaClockChanged();
}  // namespace detail

namespace dispatch {
namespace {

std::atomic<bool> haveMainThread{false};
std::thread::id mainThreadId;

Time NowNanoseconds() {
  double t = CurrentMediaTime();
  if (!(t > 0)) return 1;
  return static_cast<Time>(t * 1e9);
}

// The main queue: immediate work in order of arrival, and timers by deadline
// (ties in order of arrival).
class MainQueueImpl final : public Queue {
 public:
  void async(Work work) override {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(work));
    }
    wake_.notify_all();
  }

  void sync(Work work) override {
    if (IsMainThread()) {
      work();
      return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    async([&] {
      work();
      std::lock_guard lock(doneMutex);
      done = true;
      doneCv.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
  }

  void after(Time deadline, Work work) override {
    if (deadline == kTimeForever) return;
    {
      std::lock_guard lock(mutex_);
      timers_.emplace(std::make_pair(deadline, nextSerial_++), std::move(work));
    }
    wake_.notify_all();
  }

  // Takes the work that is due now: what was queued before this call, then
  // the timers whose deadline has passed.
  std::vector<Work> takeDue() {
    std::vector<Work> due;
    const Time now = NowNanoseconds();
    std::lock_guard lock(mutex_);
    due.reserve(ready_.size());
    for (auto& w : ready_) due.push_back(std::move(w));
    ready_.clear();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    return due;
  }

  // Waits (real time) until work may be due, at most maxSeconds.
  void waitForWork(double maxSeconds) {
    std::unique_lock lock(mutex_);
    if (!ready_.empty()) return;
    double wait = maxSeconds;
    if (!timers_.empty() && !host::ClockIsManual()) {
      const double untilTimer = (static_cast<double>(timers_.begin()->first.first) -
                                 static_cast<double>(NowNanoseconds())) *
                                1e-9;
      wait = std::min(wait, std::max(0.0, untilTimer));
    }
    if (wait <= 0) return;
    wake_.wait_for(lock, std::chrono::duration<double>(wait));
  }

  void notify() { wake_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> ready_;
  std::map<std::pair<Time, uint64_t>, Work> timers_;
  uint64_t nextSerial_ = 0;
};

MainQueueImpl& TheMainQueue() {
  // Never destroyed: worker threads may still post to it during exit.
  static MainQueueImpl* queue = new MainQueueImpl;
  return *queue;
}

// A pool of worker threads shared by every global queue.
class WorkerPool {
 public:
  WorkerPool() {
    unsigned n = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) std::thread([this] { run(); }).detach();
  }

  void post(Work work) {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      Work w;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !work_.empty(); });
        w = std::move(work_.front());
        work_.pop_front();
      }
      w();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Work> work_;
};

WorkerPool& ThePool() {
  static WorkerPool* pool = new WorkerPool;  // threads outlive static destruction
  return *pool;
}

class GlobalQueueImpl final : public Queue {
 public:
  void async(Work work) override { ThePool().post(std::move(work)); }
  void sync(Work work) override { work(); }
  void after(Time deadline, Work work) override {
    if (deadline == kTimeForever) return;
    ThePool().post([deadline, w = std::move(work)] {
      for (;;) {
        const Time now = NowNanoseconds();
        if (now >= deadline) break;
        // On the manual clock the deadline moves only when the host advances.
        const double left = static_cast<double>(deadline - now) * 1e-9;
        SleepForTimeInterval(host::ClockIsManual() ? 0.001 : left);
      }
      w();
    });
  }
};

}  // namespace

Time MakeTime(Time when, int64_t delta) {
  if (when == kTimeForever) return kTimeForever;
  const Time base = when == kTimeNow ? NowNanoseconds() : when;
  if (delta >= 0) {
    const auto d = static_cast<Time>(delta);
    return base > kTimeForever - 1 - d ? kTimeForever : base + d;
  }
  const auto d = static_cast<Time>(-(delta + 1)) + 1;
  return base > d ? base - d : 1;
}

Queue& MainQueue() {
  return TheMainQueue();
}

Queue& GlobalQueue(QualityOfService qos) {
  static GlobalQueueImpl queues[5];
  return queues[std::clamp(static_cast<int>(qos), 0, 4)];
}

bool IsMainThread() {
  return haveMainThread.load() && std::this_thread::get_id() == mainThreadId;
}

// ---- Semaphores ---------------------------------------------------------------

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  long count;
};

Ref<Semaphore> Semaphore::Create(long value) {
  if (value < 0) return nullptr;
  return std::make_shared<Semaphore>(value);
}

Semaphore::Semaphore(long value) : state_(std::make_unique<State>()) {
  state_->count = value;
}
Semaphore::~Semaphore() = default;

long Semaphore::signal() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  state_->cv.notify_one();
  return state_->count <= 0 ? 1 : 0;
}

long Semaphore::wait(Time deadline) {
  std::unique_lock lock(state_->mutex);
  auto available = [this] { return state_->count > 0; };
  if (deadline == kTimeForever) {
    state_->cv.wait(lock, available);
  } else {
    const Time now = NowNanoseconds();
    const auto left = std::chrono::nanoseconds(deadline > now ? deadline - now : 0);
    if (!state_->cv.wait_for(lock, left, available)) return 1;
  }
  --state_->count;
  return 0;
}

}  // namespace dispatch

namespace detail {

void SetMainThread() {
  dispatch::mainThreadId = std::this_thread::get_id();
  dispatch::haveMainThread.store(true);
}

void MediaClockChanged() {
  dispatch::TheMainQueue().notify();
}

}  // namespace detail

// ---- The main loop ------------------------------------------------------------

namespace host {

int RunOnce() {
  std::vector<dispatch::Work> due = dispatch::TheMainQueue().takeDue();
  for (auto& work : due) work();
  detail::LayersEndOfTurn(CurrentMediaTime());
  return static_cast<int>(due.size());
}

void Drain() {
  // Work that keeps queueing more work is cut off after many turns.
  for (int turn = 0; turn < 100000; ++turn) {
    if (RunOnce() == 0) return;
  }
}

void Advance(double seconds) {
  AdvanceClock(seconds);
  Drain();
}

bool RunUntil(const std::function<bool()>& done, double timeoutSeconds) {
  const double start = SystemUptime();
  for (;;) {
    if (done()) return true;
    const double left = timeoutSeconds - (SystemUptime() - start);
    if (left <= 0) return done();
    if (RunOnce() == 0) dispatch::TheMainQueue().waitForWork(std::min(left, 0.01));
  }
}

}  // namespace host
}  // namespace platform
