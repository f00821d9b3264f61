// Dispatch: the main thread, the main queue, global concurrent queues,
// semaphores and an unfair lock.
//
// Models: main-queue work runs only on the main thread (the thread that
// created the application) when a host pumps the main loop (host.h); timers
// set with after() fire when the media clock reaches their deadline and the
// loop is pumped; sync() from another thread blocks until the main thread has
// run the work; global-queue work runs on worker threads at once. Leaves out:
// serial queues of one's own, groups, sources, target queues.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/base.h"

namespace platform::dispatch {

using Work = std::function<void()>;

// A point in time: nanoseconds on the media clock, or one of the two marks.
using Time = uint64_t;
inline constexpr Time kTimeNow = 0;
inline constexpr Time kTimeForever = ~0ull;
inline constexpr int64_t kNanosecondsPerSecond = 1000000000;

// The time delta nanoseconds after when (kTimeNow: the media clock now).
PLATFORM_API Time MakeTime(Time when, int64_t delta);

enum class QualityOfService { Background, Utility, Default, UserInitiated, UserInteractive };

class PLATFORM_API Queue {
 public:
  virtual ~Queue() = default;
  virtual void async(Work work) = 0;
  // Runs work and returns when it has run. On the main queue from the main
  // thread itself, work runs at once.
  virtual void sync(Work work) = 0;
  // Runs work once the deadline has passed.
  virtual void after(Time deadline, Work work) = 0;
};

PLATFORM_API Queue& MainQueue();
PLATFORM_API Queue& GlobalQueue(QualityOfService qos);

// True on the thread that created the application.
PLATFORM_API bool IsMainThread();

class PLATFORM_API Semaphore {
 public:
  static Ref<Semaphore> Create(long value);
  explicit Semaphore(long value);
  ~Semaphore();
  // Returns non-zero when a thread was woken.
  long signal();
  // 0 once the count could be taken, non-zero when the deadline passed first.
  // The deadline is a media-clock time; while the clock is manual, what is
  // left of it at the call is waited in real time, or less when the host
  // moves the clock past the deadline meanwhile.
  long wait(Time deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A plain mutual-exclusion lock, never recursive.
class PLATFORM_API UnfairLock {
 public:
  UnfairLock() = default;
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool tryLock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

}  // namespace platform::dispatch
