// Queued work that must not outlive its owner.
//
// A library that may be unloaded queues its tasks through a guard and closes
// the guard before it goes (from its unload destructor): no work of a closed
// guard starts, work that has not run is destroyed by close itself, and close
// waits for guarded work running on another thread, so none of the
// library's code runs after close has returned. Work of one guard starts in
// the order it was queued (on a serial queue such as the main queue, one
// piece after the other).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base.h"
#include "platform/dispatch.h"

namespace platform::dispatch {

class PLATFORM_API WorkGuard : public std::enable_shared_from_this<WorkGuard> {
 public:
  // A guard for work on queue (which must outlive it; the main queue and
  // the global queues always do).
  static Ref<WorkGuard> Create(Queue& queue);
  explicit WorkGuard(Queue& queue) : queue_(queue) {}
  WorkGuard(const WorkGuard&) = delete;
  WorkGuard& operator=(const WorkGuard&) = delete;

  // Queues work on the guard's queue unless the guard is closed (then work
  // is destroyed at once). Any thread.
  void async(Work work);
  // Any thread; see above. Closing twice does nothing more.
  void close();
  bool isClosed() const;

 private:
  void runNext();

  Queue& queue_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Work> pending_;
  bool closed_ = false;
  // The threads running guarded work now, one entry per piece (a thread
  // appears twice when work pumps its queue and runs more of it).
  std::vector<std::thread::id> runners_;
};

}  // namespace platform::dispatch
