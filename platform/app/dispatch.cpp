// Dispatch: the main queue with its timers, global concurrent queues,
// semaphores, and the main loop that hosts pump.
//
// Models: main-queue work and timers run only when the main thread pumps
// (host::RunOnce and friends); a timer is due once the media clock has
// reached its deadline, so on the manual clock timers fire exactly when the
// host advances past them. Global queues run work on a pool of worker
// threads, and their timers wait in the pool without holding a worker; work
// that throws ends there, never the process. A host can hold the global
// queues back and wait until they are idle.
// Leaves out: serial queues of one's own, barriers, groups, sources.

#include "platform/dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal.h"
#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/host.h"

namespace platform {
namespace dispatch {
namespace {

std::atomic<bool> haveMainThread{false};
std::thread::id mainThreadId;

Time NowNanoseconds() {
  double t = CurrentMediaTime();
  if (!(t > 0)) return 1;
  return static_cast<Time>(t * 1e9);
}

// Work waiting for a deadline on the media clock, earliest first (ties in
// order of arrival). Its owner's mutex guards it.
class Timers {
 public:
  void add(Time deadline, Work work) {
    timers_.emplace(std::make_pair(deadline, nextSerial_++), std::move(work));
  }

  // Moves the work whose deadline the media clock has reached onto due.
  template <class Container>
  void takeDue(Container& due) {
    const Time now = NowNanoseconds();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
  }

  // Real seconds to wait for the earliest deadline, at most maxSeconds. On
  // the manual clock a deadline is reached only when the host moves the
  // clock, which wakes the waiter, so only maxSeconds counts there.
  double waitSeconds(double maxSeconds) const {
    if (timers_.empty() || host::ClockIsManual()) return maxSeconds;
    const double untilFirst = (static_cast<double>(timers_.begin()->first.first) -
                               static_cast<double>(NowNanoseconds())) *
                              1e-9;
    return std::min(maxSeconds, std::max(0.0, untilFirst));
  }

 private:
  std::map<std::pair<Time, uint64_t>, Work> timers_;
  uint64_t nextSerial_ = 0;
};

// Waits on cv for at most seconds (real time); forever when seconds is
// infinite.
void WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds) {
  if (seconds == std::numeric_limits<double>::infinity()) {
    cv.wait(lock);
  } else if (seconds > 0) {
    cv.wait_for(lock, std::chrono::duration<double>(seconds));
  }
}

// The main queue: immediate work in order of arrival, and timers.
class MainQueueImpl final : public Queue {
 public:
  void async(Work work) override {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(work));
    }
    wake_.notify_all();
    detail::WakeBackend();
  }

  void sync(Work work) override {
    if (IsMainThread()) {
      work();
      return;
    }
    Semaphore done(0);
    async([&] {
      work();
      done.signal();
    });
    done.wait(kTimeForever);
  }

  void after(Time deadline, Work work) override {
    if (deadline == kTimeForever) return;
    {
      std::lock_guard lock(mutex_);
      timers_.add(deadline, std::move(work));
    }
    wake_.notify_all();
    detail::WakeBackend();
  }

  // Takes the work that is due now: what was queued before this call, then
  // the timers whose deadline has passed.
  std::vector<Work> takeDue() {
    std::lock_guard lock(mutex_);
    std::vector<Work> due(std::make_move_iterator(ready_.begin()),
                          std::make_move_iterator(ready_.end()));
    ready_.clear();
    timers_.takeDue(due);
    return due;
  }

  // Waits (real time) until work may be due, at most maxSeconds.
  void waitForWork(double maxSeconds) {
    std::unique_lock lock(mutex_);
    if (ready_.empty()) WaitFor(wake_, lock, timers_.waitSeconds(maxSeconds));
  }

  // Real seconds until work may be due, at most maxSeconds; 0 when some is.
  double secondsUntilWork(double maxSeconds) {
    std::lock_guard lock(mutex_);
    return ready_.empty() ? timers_.waitSeconds(maxSeconds) : 0.0;
  }

  // The media clock moved. Taking the lock first means a waiter either sees
  // the new time or is already waiting when woken.
  void notify() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> ready_;
  Timers timers_;
};

MainQueueImpl& TheMainQueue() {
  // Never destroyed: worker threads may still post to it during exit.
  static MainQueueImpl* queue = new MainQueueImpl;
  return *queue;
}

// A pool of worker threads shared by every global queue, with the global
// queues' timers: a worker takes a timer's work once its deadline passed.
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

  void postAfter(Time deadline, Work work) {
    {
      std::lock_guard lock(mutex_);
      timers_.add(deadline, std::move(work));
    }
    cv_.notify_all();
  }

  // The media clock moved (as MainQueueImpl::notify).
  void notify() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }

  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    cv_.notify_all();
  }

  bool waitIdle(double seconds) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                          [this] { return work_.empty() && running_ == 0; });
  }

 private:
  void run() {
    for (;;) {
      Work w;
      {
        std::unique_lock lock(mutex_);
        timers_.takeDue(work_);
        while (work_.empty() || held_) {
          WaitFor(cv_, lock, timers_.waitSeconds(std::numeric_limits<double>::infinity()));
          timers_.takeDue(work_);
        }
        w = std::move(work_.front());
        work_.pop_front();
        ++running_;
      }
      try {
        w();
      } catch (...) {
        // A task that throws ends here; the worker goes on with the next.
      }
      w = nullptr;  // what the task captured goes before it counts as done
      {
        std::lock_guard lock(mutex_);
        --running_;
      }
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<Work> work_;
  Timers timers_;
  int running_ = 0;    // tasks being run now
  bool held_ = false;  // no task starts while set
};

// Set once the pool exists, so that a clock change wakes its timers without
// starting the pool.
std::atomic<WorkerPool*> thePool{nullptr};

WorkerPool& ThePool() {
  static WorkerPool* pool = thePool = new WorkerPool;  // threads outlive static destruction
  return *pool;
}

class GlobalQueueImpl final : public Queue {
 public:
  void async(Work work) override { ThePool().post(std::move(work)); }
  void sync(Work work) override { work(); }
  void after(Time deadline, Work work) override {
    if (deadline != kTimeForever) ThePool().postAfter(deadline, std::move(work));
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

namespace {

// The condition variables of semaphore waits with a deadline on the manual
// clock; a move of the clock wakes each of them. Never destroyed: the clock
// may move during exit.
struct ClockWaits {
  std::mutex mutex;
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waits;
};

ClockWaits& TheClockWaits() {
  static auto* waits = new ClockWaits;
  return *waits;
}

// Registers a wait for the clock's moves while it exists. It is made before
// the waiter takes mutex and goes after the waiter released it, so the
// waiter never holds mutex while it takes the registry's, as
// WakeClockWaits does in the other order.
class ClockWatch {
 public:
  ClockWatch(std::mutex& mutex, std::condition_variable& cv) : entry_(&mutex, &cv) {
    ClockWaits& w = TheClockWaits();
    std::lock_guard lock(w.mutex);
    w.waits.push_back(entry_);
  }
  ~ClockWatch() {
    ClockWaits& w = TheClockWaits();
    std::lock_guard lock(w.mutex);
    w.waits.erase(std::find(w.waits.begin(), w.waits.end(), entry_));
  }
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

 private:
  std::pair<std::mutex*, std::condition_variable*> entry_;
};

// The media clock moved. Taking each waiter's mutex first means that a
// waiter either sees the new time or is already waiting when woken.
void WakeClockWaits() {
  ClockWaits& w = TheClockWaits();
  std::lock_guard lock(w.mutex);
  for (const auto& [mutex, cv] : w.waits) {
    { std::lock_guard waiterLock(*mutex); }
    cv->notify_all();
  }
}

}  // namespace

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  long count;
  long waiters = 0;  // threads blocked in wait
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
  // Each blocked waiter takes one count; this one goes to a waiter when no
  // more counts are pending than there are waiters.
  if (state_->count > state_->waiters) return 0;
  state_->cv.notify_one();
  return 1;
}

long Semaphore::wait(Time deadline) {
  // While the clock is manual the host may move it past the deadline during
  // the wait, and each move wakes it. Watched before the lock is taken and
  // until after it is released (see ClockWatch).
  std::optional<ClockWatch> watch;
  if (deadline != kTimeForever && host::ClockIsManual()) watch.emplace(state_->mutex, state_->cv);
  std::unique_lock lock(state_->mutex);
  auto available = [this] { return state_->count > 0; };
  if (!available()) {
    ++state_->waiters;
    if (deadline == kTimeForever) {
      state_->cv.wait(lock, available);
    } else {
      // What is left of the deadline now, waited at most in real time.
      const Time now = NowNanoseconds();
      const auto end = std::chrono::steady_clock::now() +
                       std::chrono::nanoseconds(deadline > now ? deadline - now : 0);
      state_->cv.wait_until(lock, end, [&] { return available() || NowNanoseconds() >= deadline; });
    }
    --state_->waiters;
  }
  if (!available()) return 1;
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
  if (dispatch::WorkerPool* pool = dispatch::thePool.load()) pool->notify();
  dispatch::WakeClockWaits();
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

void HoldGlobalQueues(bool hold) {
  dispatch::ThePool().hold(hold);
}

bool WaitForGlobalQueuesIdle(double timeoutSeconds) {
  return dispatch::ThePool().waitIdle(timeoutSeconds);
}

bool RunUntil(const std::function<bool()>& done, double timeoutSeconds) {
  const double start = SystemUptime();
  const Backend& backend = detail::ActiveBackend();
  for (;;) {
    if (done()) return true;
    const double left = timeoutSeconds - (SystemUptime() - start);
    if (left <= 0) return done();
    const int ran = RunOnce();
    if (!backend.waitForEvents) {
      if (ran == 0) dispatch::TheMainQueue().waitForWork(std::min(left, 0.01));
    } else {
      // Native events are handled every turn, so a main queue that is never
      // empty does not keep them waiting; with nothing run, the wait ends
      // when work is due.
      backend.waitForEvents(
          ran == 0 ? dispatch::TheMainQueue().secondsUntilWork(std::min(left, 0.01)) : 0.0);
    }
  }
}

}  // namespace host
}  // namespace platform
