// The main queue, timers on the manual clock, global queues and semaphores.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "game_window_fixture.h"
#include "platform/clock.h"
#include "platform/dispatch.h"

using namespace platform;
using dispatch::kNanosecondsPerSecond;

// Checks when queued work runs, on which thread, and what lets a deadline pass, mostly with a
// clock the tests move by hand. The test body is the main thread, so main-queue work waits until a
// host call such as RunOnce, Advance, RunUntil or Drain pumps it. Global-queue work runs on other
// threads by itself and hands its results back through atomics or through the main queue. Tasks
// capture locals by reference, so a test waits for its results or joins its threads before those
// locals go.
class DispatchTest : public GameWindowTest {};

TEST_F(DispatchTest, MainQueueWorkRunsOnlyWhenTheMainThreadPumps) {
  std::vector<int> order;
  dispatch::MainQueue().async([&] { order.push_back(1); });
  dispatch::MainQueue().async([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  // The return value counts the tasks that ran, so one turn must take both.
  EXPECT_EQ(host::RunOnce(), 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(DispatchTest, AfterFiresWhenTheManualClockPassesItsDeadline) {
  std::vector<std::string> fired;
  auto& q = dispatch::MainQueue();
  // Multiplying first keeps the delay whole: 3e9 / 2 is 1.5e9 ns. The later deadline is queued
  // first, so the firing order has to come from the deadlines and not from the order of the calls.
  q.after(dispatch::MakeTime(dispatch::kTimeNow, 3 * kNanosecondsPerSecond / 2),
          [&] { fired.push_back("1.5"); });
  q.after(dispatch::MakeTime(dispatch::kTimeNow, kNanosecondsPerSecond / 2),
          [&] { fired.push_back("0.5"); });
  q.after(dispatch::kTimeForever, [&] { fired.push_back("never"); });

  // Advances add up: 0, 0.4999, 0.5, 1.4, 1.6 and 101.6 seconds after the start. The third step
  // lands on the 0.5 deadline itself, so a timer is due when its time is reached, not just after
  // it.
  const struct {
    double advance;
    std::vector<std::string> expected;
  } kSteps[] = {
      {0.0, {}},      {0.4999, {}},          {0.0001, {"0.5"}},
      {0.9, {"0.5"}}, {0.2, {"0.5", "1.5"}}, {100, {"0.5", "1.5"}},
  };
  for (const auto& s : kSteps) {
    // Advance moves the clock and also runs what became due; no separate pump follows before the
    // check.
    host::Advance(s.advance);
    EXPECT_EQ(fired, s.expected) << "at " << CurrentMediaTime();
  }
}

TEST_F(DispatchTest, TimeArithmetic) {
  // The manual clock stands still between calls, so exact comparison with a delta of zero works.
  const dispatch::Time now = dispatch::MakeTime(dispatch::kTimeNow, 0);
  EXPECT_EQ(now, static_cast<dispatch::Time>(kStartTime * 1e9));
  EXPECT_EQ(dispatch::MakeTime(now, 5), now + 5);
  EXPECT_EQ(dispatch::MakeTime(now, -5), now - 5);
  EXPECT_EQ(dispatch::MakeTime(dispatch::kTimeForever, 5), dispatch::kTimeForever);
  EXPECT_EQ(dispatch::MakeTime(now, INT64_MAX), now + static_cast<dispatch::Time>(INT64_MAX));
  // The sum would pass forever by 90. It must stop there, because wrapping round would turn a very
  // late deadline into one long past.
  EXPECT_EQ(dispatch::MakeTime(dispatch::kTimeForever - 10, 100), dispatch::kTimeForever);
}

TEST_F(DispatchTest, SyncFromAnotherThreadBlocksUntilTheMainThreadRanIt) {
  std::atomic<int> ranOn{0};
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    // 1 means the main thread, 2 another thread, and a 0 left over means the work never ran.
    dispatch::MainQueue().sync([&] { ranOn = dispatch::IsMainThread() ? 1 : 2; });
    returned = true;
  });
  // This sleep blocks without pumping, which gives the worker time to get into sync and stay stuck
  // there.
  SleepForTimeInterval(0.05);
  EXPECT_FALSE(returned.load()) << "sync returned before the main thread pumped";
  // Pumping has to come before the join: the worker can't finish until this thread runs its work,
  // so joining first would deadlock.
  EXPECT_TRUE(host::RunUntil([&] { return returned.load(); }, 5.0));
  worker.join();
  EXPECT_EQ(ranOn.load(), 1);
}

TEST_F(DispatchTest, SyncOnTheMainThreadRunsAtOnce) {
  int ran = 0;
  // Waiting for a pump here would hang, since the caller is the thread that pumps; the work runs
  // inside the call instead.
  dispatch::MainQueue().sync([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST_F(DispatchTest, GlobalQueueRunsOnAWorkerAndReportsBackThroughTheMainQueue) {
  std::atomic<bool> onWorker{false};
  // A plain bool is enough: it is written by main-queue work and read by the predicate, both on
  // this thread. onWorker is written on another thread and so is atomic.
  bool reported = false;
  dispatch::GlobalQueue(dispatch::QualityOfService::UserInitiated).async([&] {
    onWorker = !dispatch::IsMainThread();
    dispatch::MainQueue().async([&] { reported = true; });
  });
  EXPECT_TRUE(host::RunUntil([&] { return reported; }, 5.0));
  EXPECT_TRUE(onWorker.load());
}

// Timers of the global queues wait without holding a worker thread: far more
// of them than there are workers leave room for other work, and each fires
// on a worker once the clock passes its deadline.
TEST_F(DispatchTest, GlobalQueueTimersWaitWithoutHoldingAWorker) {
  constexpr int kTimers = 256;
  auto& q = dispatch::GlobalQueue(dispatch::QualityOfService::Default);
  std::atomic<int> fired{0};
  std::atomic<bool> onWorker{true};
  for (int i = 0; i < kTimers; ++i) {
    q.after(dispatch::MakeTime(dispatch::kTimeNow, 10 * kNanosecondsPerSecond), [&] {
      if (dispatch::IsMainThread()) onWorker = false;
      ++fired;
    });
  }
  std::atomic<bool> ran{false};
  q.async([&] { ran = true; });
  // The clock does not move here, so timers that each held a worker would keep this task from
  // starting and the wait would run out.
  EXPECT_TRUE(host::RunUntil([&] { return ran.load(); }, 5.0));
  EXPECT_EQ(fired.load(), 0);

  host::AdvanceClock(9.999);
  // Real time for the workers to fire wrongly; without it the zero below could just mean they had
  // not got round to it yet.
  SleepForTimeInterval(0.02);
  EXPECT_EQ(fired.load(), 0) << "fired before the deadline";
  host::AdvanceClock(0.001);
  EXPECT_TRUE(host::RunUntil([&] { return fired.load() == kTimers; }, 5.0));
  EXPECT_TRUE(onWorker.load());
}

TEST_F(DispatchTest, SemaphoreSignalAndDeadline) {
  auto sem = dispatch::Semaphore::Create(0);
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(dispatch::Semaphore::Create(-1), nullptr);
  // The manual clock stands still; what is left of the deadline passes in real time.
  const double start = SystemUptime();
  // A twentieth of a second is 50 ms, and a result other than 0 means the wait timed out. The
  // check below allows 5 ms of slack.
  EXPECT_NE(sem->wait(dispatch::MakeTime(dispatch::kTimeNow, kNanosecondsPerSecond / 20)), 0);
  EXPECT_GE(SystemUptime() - start, 0.045);
  EXPECT_NE(sem->wait(dispatch::kTimeNow), 0);

  std::thread t([&] {
    SleepForTimeInterval(0.02);
    sem->signal();
  });
  EXPECT_EQ(sem->wait(dispatch::kTimeForever), 0);
  t.join();
  // With nobody waiting the signal is stored, and the next wait takes it even with a deadline of
  // now.
  sem->signal();
  EXPECT_EQ(sem->wait(dispatch::kTimeNow), 0);
}

TEST_F(DispatchTest, SemaphoreSignalSaysWhetherItWokeAWaiter) {
  auto sem = dispatch::Semaphore::Create(0);
  EXPECT_EQ(sem->signal(), 0) << "nobody waits";
  // Takes the stored signal back, so that the waiter below really has to block.
  EXPECT_EQ(sem->wait(dispatch::kTimeNow), 0);

  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    EXPECT_EQ(sem->wait(dispatch::kTimeForever), 0);
  });
  while (!waiting.load()) std::this_thread::yield();
  SleepForTimeInterval(0.05);  // into the wait
  EXPECT_NE(sem->signal(), 0);
  // This signal wakes nobody but still raises the count, which the last wait of the test uses up.
  EXPECT_EQ(sem->signal(), 0) << "the one waiter is already woken";
  waiter.join();
  EXPECT_EQ(sem->wait(dispatch::kTimeNow), 0);
}

TEST_F(DispatchTest, UnfairLockExcludes) {
  dispatch::UnfairLock lock;
  // Deliberately not atomic: four threads of 10000 increments give 40000 only if the lock keeps
  // them apart.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        lock.lock();
        ++counter;
        lock.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_TRUE(lock.tryLock());
  // The lock is not recursive: a second try fails even on the thread that holds it.
  EXPECT_FALSE(lock.tryLock());
  lock.unlock();
}

TEST(ClockTest, RealAndManual) {
  host::UseRealClock();
  const double a = CurrentMediaTime();
  SleepForTimeInterval(0.01);
  EXPECT_GT(CurrentMediaTime(), a);
  host::SetManualClock(50.0);
  EXPECT_TRUE(host::ClockIsManual());
  EXPECT_EQ(CurrentMediaTime(), 50.0);
  host::AdvanceClock(0.25);
  // 50, 0.25 and their sum are exact in binary, so equality needs no tolerance.
  EXPECT_EQ(CurrentMediaTime(), 50.25);
  EXPECT_GT(SystemUptime(), 0.0);  // uptime stays real
  host::UseRealClock();
  EXPECT_FALSE(host::ClockIsManual());
}

TEST_F(DispatchTest, AGlobalTaskThatThrowsEndsThereAndTheQueuesGoOn) {
  auto& q = dispatch::GlobalQueue(dispatch::QualityOfService::UserInitiated);
  std::atomic<int> ran{0};
  // An exception that left a worker's thread function would end the whole process, so the queue
  // has to stop it at the task.
  for (int i = 0; i < 8; ++i) q.async([] { throw std::runtime_error("a task's own failure"); });
  for (int i = 0; i < 8; ++i) q.async([&] { ++ran; });
  ASSERT_TRUE(host::WaitForGlobalQueuesIdle(30));
  EXPECT_EQ(ran.load(), 8);
}

TEST_F(DispatchTest, HeldGlobalQueuesStartNothingUntilReleased) {
  auto& q = dispatch::GlobalQueue(dispatch::QualityOfService::Default);
  std::atomic<int> ran{0};
  // Held before anything is posted; otherwise a worker could start a task first and the count of 0
  // would be luck.
  host::HoldGlobalQueues(true);
  for (int i = 0; i < 3; ++i) q.async([&] { ++ran; });
  // Waiting while held times out: the held tasks count as waiting.
  EXPECT_FALSE(host::WaitForGlobalQueuesIdle(0.05));
  EXPECT_EQ(ran.load(), 0);
  host::HoldGlobalQueues(false);
  ASSERT_TRUE(host::WaitForGlobalQueuesIdle(30));
  EXPECT_EQ(ran.load(), 3);
  // Idle means none running either: a task in progress is waited for, and
  // what it posts to the main queue is there once the wait returns.
  std::atomic<bool> release{false};
  bool reported = false;
  q.async([&] {
    while (!release.load()) std::this_thread::yield();
    dispatch::MainQueue().async([&] { reported = true; });
  });
  EXPECT_FALSE(host::WaitForGlobalQueuesIdle(0.05));
  release = true;
  ASSERT_TRUE(host::WaitForGlobalQueuesIdle(30));
  // Idle covers the global queues only; the report is still sitting in the main queue and needs a
  // pump.
  host::Drain();
  EXPECT_TRUE(reported);
  // Timers not yet due do not count.
  q.after(dispatch::MakeTime(dispatch::kTimeNow, 100 * kNanosecondsPerSecond), [] {});
  EXPECT_TRUE(host::WaitForGlobalQueuesIdle(30));
}
