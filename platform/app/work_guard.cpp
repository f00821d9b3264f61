// Work guards: queued work that a closed guard drops. The queue itself holds
// only a task of this file's own (its code stays mapped), which runs the
// guard's oldest work if the guard is still open. Leaves out: cancelling
// one piece of work, timers (after) and sync.

#include "platform/work_guard.h"

#include <algorithm>

namespace platform::dispatch {

Ref<WorkGuard> WorkGuard::Create(Queue& queue) {
  return std::make_shared<WorkGuard>(queue);
}

void WorkGuard::async(Work work) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return;  // work goes here, on the caller's thread, while its code is mapped
  }
  pending_.push_back(std::move(work));
  lock.unlock();
  queue_.async([self = shared_from_this()] { self->runNext(); });
}

void WorkGuard::runNext() {
  Work work;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || pending_.empty()) return;
    work = std::move(pending_.front());
    pending_.pop_front();
    runners_.push_back(std::this_thread::get_id());
  }
  struct Done {
    WorkGuard& guard;
    Work& work;
    ~Done() {
      work = nullptr;  // destroyed before close may return
      std::lock_guard lock(guard.mutex_);
      auto& runners = guard.runners_;
      runners.erase(std::find(runners.begin(), runners.end(), std::this_thread::get_id()));
      guard.idle_.notify_all();
    }
  } done{*this, work};
  work();
}

void WorkGuard::close() {
  std::deque<Work> dropped;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    dropped.swap(pending_);
    // Work of this guard that closes it from inside runs on this thread:
    // it cannot be waited for, but work running on other threads is.
    const std::thread::id self = std::this_thread::get_id();
    idle_.wait(lock, [&] {
      return std::all_of(runners_.begin(), runners_.end(),
                         [&](std::thread::id runner) { return runner == self; });
    });
  }
  // dropped goes here, on the caller's thread.
}

bool WorkGuard::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace platform::dispatch
