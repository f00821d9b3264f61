// The ring under load: four threads read and ask for the drop count while
// the main thread dispatches 100,000 scroll events and a worker adds test
// records, with a stop and a fresh start in the middle. Run under the tsan
// preset as well as the default one.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "trackpad_api.h"

using namespace platform;

namespace {

constexpr int kEvents = 100000;
constexpr int kStopAfter = 50000;
constexpr int kReaders = 4;

// 0 first half; 1 the stop has returned; 2 a start may come; 3 all sent.
enum Stage { kFirstHalf, kStopped, kRestarting, kDone };

// A record is either a dispatched scroll (deltaY its number, 1 to
// kEvents) or a test record (value its serial number).
bool WellFormed(const Record& r) {
  if (!(r.timestamp > 0)) return false;
  if (r.kind == 1) {
    return r.phase == 4 && r.momentumPhase == 0 && r.flags == 1 && r.modifiers == 0 &&
           r.deltaX == 0.5f && r.deltaY >= 1 && r.deltaY <= kEvents &&
           r.deltaY == static_cast<float>(static_cast<int>(r.deltaY)) && r.value == 0;
  }
  return r.kind == 3 && r.phase == 4 && r.momentumPhase == 0 && r.flags == 0 && r.modifiers == 0 &&
         r.deltaX == 0 && r.deltaY == 0 && r.value >= 0 &&
         r.value == static_cast<float>(static_cast<int>(r.value));
}

}  // namespace

TEST_F(TrackpadTest, ReadersWorkerAndAStopInTheMiddle) {
  ASSERT_EQ(api.Start(), 1);
  std::atomic<int> stage{kFirstHalf};
  std::atomic<int> dispatched{0};
  std::atomic<bool> workerSawStop{false};
  std::atomic<bool> readersDone{false};

  // The worker: one test record per two events dispatched (paced, so that
  // the readers' logs stay small), serial numbers from 0.
  int firstSerialAfterStop = -1;
  int acceptedAfterStop = 0;     // with serial >= firstSerialAfterStop
  int acceptedWhileStopped = 0;  // calls wholly inside the stopped stretch
  std::thread worker([&] {
    for (int serial = 0;;) {
      const int before = stage.load();
      if (before == kDone) return;
      if (before == kStopped && firstSerialAfterStop < 0) {
        firstSerialAfterStop = serial;
        workerSawStop = true;
      }
      if (before != kStopped && serial > dispatched.load() / 2 + 64) {
        std::this_thread::yield();
        continue;
      }
      const int32_t ok = api.RecordForTest(3, static_cast<float>(serial));
      const int after = stage.load();
      if (ok && before == kStopped && after == kStopped) ++acceptedWhileStopped;
      if (ok && firstSerialAfterStop >= 0) ++acceptedAfterStop;
      ++serial;
    }
  });

  struct Log {
    std::vector<Record> records;
    int readWhileStopped = 0;
    int badDropped = 0;
  };
  std::vector<Log> logs(kReaders);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      Log& log = logs[t];
      std::vector<unsigned char> buffer(64 * kRecordSize);
      for (int i = 0; !readersDone.load(); ++i) {
        const int before = stage.load();
        const int32_t room = 1 + (i * 7 + t) % 64;
        const int32_t n = api.Read(buffer.data(), room);
        const int32_t d = api.Dropped();
        const int after = stage.load();
        if (before == kStopped && after == kStopped && (n != 0 || d != 0)) ++log.readWhileStopped;
        if (d < 0) ++log.badDropped;
        api.Running();
        for (int32_t k = 0; k < n; ++k) log.records.push_back(RecordAt(&buffer[k * kRecordSize]));
      }
    });
  }

  for (int i = 1; i <= kEvents; ++i) {
    host::ScrollGesture g;
    g.deltaX = 0.5;
    g.deltaY = i;
    g.phase = kEventPhaseChanged;
    host::SendScroll(g);
    dispatched = i;
    if (i == kStopAfter) {
      api.Stop();
      stage = kStopped;
      while (!workerSawStop.load()) std::this_thread::yield();
      stage = kRestarting;
      ASSERT_EQ(api.Start(), 1);
    }
  }
  stage = kDone;
  worker.join();
  readersDone = true;
  for (auto& r : readers) r.join();
  Log last;
  last.records = ReadRecords(api, 512);
  const int32_t droppedAfterRestart = api.Dropped();

  // Every record well formed, none read twice, each producer's in order
  // for every reader.
  std::set<std::pair<int, int>> seen;
  int readAfterRestart = 0;
  logs.push_back(std::move(last));
  for (const Log& log : logs) {
    EXPECT_EQ(log.readWhileStopped, 0);
    EXPECT_EQ(log.badDropped, 0);
    int lastEvent = 0, lastSerial = -1;
    for (const Record& r : log.records) {
      ASSERT_TRUE(WellFormed(r)) << r.kind << " " << r.deltaY << " " << r.value;
      const int id = r.kind == 1 ? static_cast<int>(r.deltaY) : static_cast<int>(r.value);
      ASSERT_TRUE(seen.insert({r.kind, id}).second) << "read twice: " << r.kind << " " << id;
      if (r.kind == 1) {
        ASSERT_GT(id, lastEvent);
        lastEvent = id;
        if (id > kStopAfter) ++readAfterRestart;
      } else {
        ASSERT_GT(id, lastSerial);
        lastSerial = id;
        if (id >= firstSerialAfterStop) ++readAfterRestart;
      }
    }
  }
  EXPECT_EQ(acceptedWhileStopped, 0);
  // From the fresh start on, nothing is lost without being counted.
  const int madeAfterRestart = (kEvents - kStopAfter) + acceptedAfterStop;
  EXPECT_EQ(readAfterRestart + droppedAfterRestart, madeAfterRestart);
  EXPECT_EQ(gameView->eventCount(EventType::ScrollWheel), kEvents);
}
