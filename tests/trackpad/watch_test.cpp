// The gesture watch through GesturePad's exports: the record's bytes, the
// ring, the field mapping, start and stop on and off the main thread, the
// synthetic scrolls and test records, and unloading while it runs.
#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "trackpad_api.h"

using namespace platform;

namespace {

// Sends n magnify events whose magnification is their number, 1 to n.
void SendNumberedMagnifies(int from, int to) {
  // Whole numbers this small are exact in a float, so the tests can compare the recorded values
  // with ==.
  for (int i = from; i <= to; ++i) host::SendMagnify(i, kEventPhaseChanged);
}

// Joins before returning, so f may capture the caller's locals by reference. The calling thread is
// blocked meanwhile, so work that f queues for the main thread is still waiting when this returns.
template <class F>
void OnWorker(F f) {
  std::thread(f).join();
}

}  // namespace

// ---- Surface --------------------------------------------------------------------

TEST(TrackpadSurface, ExportsExactlyTheDocumentedNames) {
  // Comparing whole sets makes an extra export fail the test just as a missing one does.
  const std::set<std::string> expected = {
      "HMTrackpad_Version",      "HMTrackpad_EventSize", "HMTrackpad_SourceHash",
      "HMTrackpad_Start",        "HMTrackpad_Stop",      "HMTrackpad_Running",
      "HMTrackpad_Read",         "HMTrackpad_Dropped",   "HMTrackpad_SendScrollForTest",
      "HMTrackpad_RecordForTest"};
  EXPECT_EQ(PluginLibrary::ExportedNames("GesturePad"), expected);
}

// A plain TEST without the window fixture, so the exports are called in the state where Start has
// nothing to attach to.
TEST(TrackpadSurface, IdentifiesItselfAndDoesNothingWithoutAnApplication) {
  TrackpadApi api;  // no application object in this process
  EXPECT_EQ(api.Version(), 2);
  EXPECT_EQ(api.EventSize(), 40);
  const std::string hash = api.SourceHash();
  EXPECT_TRUE(std::regex_match(hash, std::regex("source-sha256:[0-9a-f]{64}"))) << hash;
  // Both sides are char pointers, so this compares addresses: repeated calls must return the same
  // string, not a new copy.
  EXPECT_EQ(api.SourceHash(), api.SourceHash());
  EXPECT_EQ(api.Start(), 0);
  EXPECT_EQ(api.Running(), 0);
  EXPECT_EQ(api.SendScrollForTest(1, 10), 0);
  EXPECT_EQ(api.RecordForTest(2, 1.0f), 0);
  unsigned char buffer[kRecordSize];
  EXPECT_EQ(api.Read(buffer, 1), 0);
  EXPECT_EQ(api.Dropped(), 0);
  api.Stop();  // harmless
}

// ---- The record, byte for byte ---------------------------------------------------

TEST_F(TrackpadTest, RecordBytesAtTheirOffsetsIntoAnUnalignedBuffer) {
  ASSERT_EQ(api.Start(), 1);
  host::ScrollGesture g;
  g.deltaX = 1.1;  // not a float: the record holds it rounded
  g.deltaY = -3.25;
  g.phase = kEventPhaseChanged;
  g.momentumPhase = kEventPhaseNone;
  g.precise = true;
  g.inverted = true;
  g.modifierFlags = kEventModifierFlagShift | kEventModifierFlagCommand;
  // The event is kept so that its own timestamp can be compared with the recorded one below.
  Ref<Event> event = host::SendScroll(g);
  ASSERT_TRUE(event);

  // Three spare bytes: one in front, which makes the record start at an odd offset, and two
  // behind. The 0xAB fill shows whether a neighbouring byte was touched. The record covers
  // storage[1] to storage[40], so storage[41] is the first byte past it.
  unsigned char storage[kRecordSize + 3];
  std::memset(storage, 0xAB, sizeof storage);
  unsigned char* out = storage + 1;  // odd address
  ASSERT_EQ(api.Read(out, 1), 1);
  EXPECT_EQ(storage[0], 0xAB);
  EXPECT_EQ(storage[kRecordSize + 1], 0xAB);  // nothing written past the record

  // Little-endian integers: kind 1 for a scroll, phase 4 for changed, momentum 0, flags 3 for
  // precise (1) plus inverted (2), and modifiers 9 for Shift with Command.
  const unsigned char ints[20] = {1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, ints, sizeof ints), 0);  // kind, phase, momentum, flags, modifiers
  const Record r = RecordAt(out);
  EXPECT_EQ(Bits(r.deltaX), Bits(static_cast<float>(1.1)));
  EXPECT_EQ(Bits(r.deltaY), Bits(-3.25f));
  // A scroll leaves value at positive zero, since that field carries magnification or rotation.
  EXPECT_EQ(Bits(r.value), 0u);
  EXPECT_EQ(Bits(r.timestamp), Bits(event->timestamp()));
  // -3.25 is -1.625 times 2, which is 0xC0500000 as a float; the lowest byte comes first in
  // memory.
  const unsigned char deltaY[4] = {0x00, 0x00, 0x50, 0xC0};  // -3.25f, little-endian
  EXPECT_EQ(std::memcmp(out + 24, deltaY, 4), 0);
}

// ---- The ring ----------------------------------------------------------------------

TEST_F(TrackpadTest, SixHundredEventsLeaveTheLast512AndDrop88) {
  ASSERT_EQ(api.Start(), 1);
  // 600 events into 512 places push out the oldest 88, so 89 is the first survivor and 600 the
  // last.
  SendNumberedMagnifies(1, 600);
  EXPECT_EQ(api.Dropped(), 88);
  // Asks for more than the ring can hold, so the count that comes back is the ring's content and
  // not the buffer's limit.
  const std::vector<Record> records = ReadRecords(api, 1000);
  ASSERT_EQ(records.size(), 512u);
  for (int i = 0; i < 512; ++i) {
    // An ASSERT, so that one shifted record ends the test instead of reporting hundreds of
    // mismatches.
    ASSERT_EQ(records[i].value, 89.0f + i) << "record " << i;
  }
  // The batch above took the records out, so a further read finds none. The temporary vector lives
  // until the whole statement ends, long enough for Read to write into it.
  EXPECT_EQ(api.Read(std::vector<unsigned char>(kRecordSize).data(), 1), 0);
  EXPECT_EQ(api.Dropped(), 88);  // reading does not reset the count
}

TEST_F(TrackpadTest, ReadsAcrossTheWrapOneAtATimeAndInOneBatch) {
  ASSERT_EQ(api.Start(), 1);
  SendNumberedMagnifies(1, 600);  // the oldest, 89, sits at index 88
  // One at a time: 512 sits at index 511, 513 at index 0.
  for (int expected = 89; expected <= 540; ++expected) {
    // 452 reads of one record each take 89 to 540 and leave 541 to 600, with the step from index
    // 511 to index 0 falling between two calls.
    const std::vector<Record> one = ReadRecords(api, 1);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(one[0].value, static_cast<float>(expected));
  }
  // 60 left at indexes 28 to 87; 500 more push 48 of them out and leave the
  // oldest at index 76, so one batch copies indexes 76 to 511, then 0 to 75.
  SendNumberedMagnifies(601, 1100);
  // The count adds up over the whole run: 88 from the first burst and 48 from the second, 136 in
  // all.
  EXPECT_EQ(api.Dropped(), 88 + 48);
  const std::vector<Record> batch = ReadRecords(api, 600);
  ASSERT_EQ(batch.size(), 512u);
  // The 48 pushed out were 541 to 588, so the batch runs from 589 to 1100 without a gap at the
  // wrap.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(batch[i].value, 589.0f + i) << i;
}

TEST_F(TrackpadTest, ReadWithoutRoomTakesNothing) {
  ASSERT_EQ(api.Start(), 1);
  SendNumberedMagnifies(1, 3);
  unsigned char buffer[kRecordSize];
  // A null buffer is refused even with a positive count, and a count of zero or less is refused
  // even with a buffer. None of the three calls may consume a record, which the last line checks
  // by still finding all 3.
  EXPECT_EQ(api.Read(nullptr, 10), 0);
  EXPECT_EQ(api.Read(buffer, 0), 0);
  EXPECT_EQ(api.Read(buffer, -1), 0);
  EXPECT_EQ(ReadRecords(api, 10).size(), 3u);
}

// ---- Field mapping -------------------------------------------------------------------

struct Expected {
  // The fields of Record without the timestamp, which is checked against the sent event instead of
  // a fixed number.
  int32_t kind, phase, momentumPhase, flags, modifiers;
  float deltaX, deltaY, value;
};

TEST_F(TrackpadTest, FieldMapping) {
  using Send = std::function<std::vector<Ref<Event>>()>;
  // Wraps a gesture in a function so that the table can be built before the watch starts, with the
  // event sent only when the case runs. The inner lambda copies g because it outlives this call's
  // parameter.
  auto scroll = [](host::ScrollGesture g) -> Send {
    return [g] { return std::vector<Ref<Event>>{host::SendScroll(g)}; };
  };
  constexpr uint64_t kShift = kEventModifierFlagShift, kControl = kEventModifierFlagControl,
                     kOption = kEventModifierFlagOption, kCommand = kEventModifierFlagCommand;
  // Rows give kind, phase, momentum phase, flags, modifiers, delta X, delta Y and value. Phases
  // read 1 began, 4 changed, 8 ended, 16 cancelled and 32 may begin. Flags add 1 for precise and 2
  // for inverted; a gesture that sets neither is precise, hence the 1 in the modifier cases.
  const struct {
    const char* name;
    Send send;
    std::vector<Expected> records;
  } kCases[] = {
      {"pinch: may begin, began, changed, changed, ended",
       [] {
         return host::SendPinch({0.25, -0.125});
       },
       {{2, 32, 0, 0, 0, 0, 0, 0},
        {2, 1, 0, 0, 0, 0, 0, 0},
        {2, 4, 0, 0, 0, 0, 0, 0.25f},
        {2, 4, 0, 0, 0, 0, 0, -0.125f},
        {2, 8, 0, 0, 0, 0, 0, 0}}},
      {"magnification rounded to float",
       [] { return std::vector<Ref<Event>>{host::SendMagnify(0.1, kEventPhaseChanged)}; },
       {{2, 4, 0, 0, 0, 0, 0, static_cast<float>(0.1)}}},
      {"rotation in degrees, cancelled",
       [] { return std::vector<Ref<Event>>{host::SendRotate(-15.5f, kEventPhaseCancelled)}; },
       {{3, 16, 0, 0, 0, 0, 0, -15.5f}}},
      {"rotation sequence with Option",
       [=] { return host::SendRotation({30.0f}, kOption); },
       {{3, 32, 0, 0, 4, 0, 0, 0},
        {3, 1, 0, 0, 4, 0, 0, 0},
        {3, 4, 0, 0, 4, 0, 0, 30.0f},
        {3, 8, 0, 0, 4, 0, 0, 0}}},
      {"Shift + Command: 9",
       scroll({.deltaY = 2, .phase = kEventPhaseChanged, .modifierFlags = kShift | kCommand}),
       {{1, 4, 0, 1, 9, 0, 2, 0}}},
      {"Caps Lock alone: 0",
       scroll(
           {.deltaY = 2, .phase = kEventPhaseChanged, .modifierFlags = kEventModifierFlagCapsLock}),
       {{1, 4, 0, 1, 0, 0, 2, 0}}},
      {"Control + Option: 6; Function and numeric pad left out",
       scroll({.deltaY = 2,
               .modifierFlags =
                   kControl | kOption | kEventModifierFlagFunction | kEventModifierFlagNumericPad}),
       {{1, 0, 0, 1, 6, 0, 2, 0}}},
      {"trackpad with natural direction: flags 3",
       scroll({.deltaX = -4,
               .deltaY = 7.5,
               .phase = kEventPhaseBegan,
               .precise = true,
               .inverted = true}),
       {{1, 1, 0, 3, 0, -4, 7.5f, 0}}},
      {"line wheel, natural direction off: flags 0",
       scroll({.deltaY = -1, .precise = false, .inverted = false}),
       {{1, 0, 0, 0, 0, 0, -1, 0}}},
      {"line wheel with natural direction: flags 2",
       scroll({.deltaY = 3, .precise = false, .inverted = true}),
       {{1, 0, 0, 2, 0, 0, 3, 0}}},
      {"scroll with momentum after the fingers lift",
       [] {
         // Two finger steps and two momentum steps give six events, because each part closes with
         // an ended event whose deltas are 0. While the momentum runs, phase stays 0 and the
         // momentum phase goes 1, 4, 8.
         return host::SendScrollWithMomentum({{0, 5}, {1, 6}}, {{0, 4}, {0, 2}}, true);
       },
       {{1, 1, 0, 3, 0, 0, 5, 0},
        {1, 4, 0, 3, 0, 1, 6, 0},
        {1, 8, 0, 3, 0, 0, 0, 0},
        {1, 0, 1, 3, 0, 0, 4, 0},
        {1, 0, 4, 3, 0, 0, 2, 0},
        {1, 0, 8, 3, 0, 0, 0, 0}}},
  };
  // The watch is started once for the whole table. Each case reads out what it sent, so the next
  // one begins with an empty ring.
  ASSERT_EQ(api.Start(), 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Ref<Event>> events = c.send();
    const std::vector<Record> got = ReadRecords(api, 100);
    // Both lengths must match before the loop, which indexes the two lists and the expected rows
    // with the same i.
    ASSERT_EQ(got.size(), c.records.size());
    ASSERT_EQ(events.size(), c.records.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const Expected& e = c.records[i];
      EXPECT_EQ(got[i].kind, e.kind);
      EXPECT_EQ(got[i].phase, e.phase);
      EXPECT_EQ(got[i].momentumPhase, e.momentumPhase);
      EXPECT_EQ(got[i].flags, e.flags);
      EXPECT_EQ(got[i].modifiers, e.modifiers);
      // Bitwise, so a delta recorded as -0.0 where 0 is expected fails.
      EXPECT_EQ(Bits(got[i].deltaX), Bits(e.deltaX));
      EXPECT_EQ(Bits(got[i].deltaY), Bits(e.deltaY));
      EXPECT_EQ(Bits(got[i].value), Bits(e.value));
      // Records come back in sending order, so record i belongs to event i and must carry its
      // timestamp unchanged.
      EXPECT_EQ(Bits(got[i].timestamp), Bits(events[i]->timestamp()));
    }
  }
}

// Scroll deltas and magnifications beyond float's range land in the record's
// float bytes as infinities of their sign (also just past the largest float,
// which a plain conversion rounds back to it); NaN stays NaN.
TEST_F(TrackpadTest, ValuesBeyondFloatsRangeBecomeInfinities) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // The next double above the largest float. It differs by far less than half a float step, which
  // is why rounding alone would hide that it is out of range.
  const double justAbove = std::nextafter(kLargest, INFINITY);
  // kNaN is a marker, not a bit pattern to match: NaN has many encodings, so those cases are
  // tested with isnan. No other case expects the value 1.
  constexpr uint32_t kInf = 0x7F800000, kMinusInf = 0xFF800000, kNaN = 1;  // kNaN: any NaN
  // The largest float itself is still in range and must come through as a finite number, which
  // marks the edge from the inside.
  const uint32_t largest = Bits(std::numeric_limits<float>::max());
  const struct {
    const char* name;
    std::function<Ref<Event>()> send;
    size_t offset;  // deltaX 20, deltaY 24, value 28
    uint32_t bits;
  } kCases[] = {
      {"delta X just above the largest float",
       [&] { return host::SendScroll({.deltaX = justAbove}); }, 20, kInf},
      {"delta Y far below", [] { return host::SendScroll({.deltaY = -1e300}); }, 24, kMinusInf},
      {"delta Y the largest float", [] { return host::SendScroll({.deltaY = kLargest}); }, 24,
       largest},
      {"delta X infinite", [] { return host::SendScroll({.deltaX = -INFINITY}); }, 20, kMinusInf},
      {"delta Y NaN", [] { return host::SendScroll({.deltaY = NAN}); }, 24, kNaN},
      {"magnification far above", [] { return host::SendMagnify(1e39, kEventPhaseChanged); }, 28,
       kInf},
      {"magnification just below the lowest float",
       [&] { return host::SendMagnify(-justAbove, kEventPhaseChanged); }, 28, kMinusInf},
      {"magnification NaN", [] { return host::SendMagnify(-NAN, kEventPhaseChanged); }, 28, kNaN},
  };
  ASSERT_EQ(api.Start(), 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.send());
    unsigned char bytes[kRecordSize];
    // Exactly one record per case, taken out at once so that the next case reads its own.
    ASSERT_EQ(api.Read(bytes, 1), 1);
    const uint32_t bits = FieldAt<uint32_t>(bytes, c.offset);
    if (c.bits == kNaN) {
      EXPECT_TRUE(std::isnan(FieldAt<float>(bytes, c.offset))) << std::hex << bits;
    } else {
      EXPECT_EQ(bits, c.bits) << std::hex << bits;
    }
  }
}

// ---- The watch only observes -----------------------------------------------------------

TEST_F(TrackpadTest, EventsGoOnToLaterMonitorsAndTheGameView) {
  // Before the watch: a monitor that swaps scrolls for one of its own and
  // consumes rotations.
  host::ScrollGesture swapped;
  swapped.deltaY = 42;
  // The timestamp 5.0 and the delta 42 identify this event: a record holding them shows that the
  // watch saw what the earlier monitor returned and not the scroll with delta 1 that was sent.
  const Ref<Event> replacement =
      Event::Create({.type = EventType::ScrollWheel, .timestamp = 5.0, .scrollingDeltaY = 42});
  // Monitors run in the order they were added, so this one sits in front of the watch and the one
  // added after Start sits behind it. Returning null ends an event's journey there.
  Ref<EventMonitor> before =
      Event::AddLocalMonitor(EventMaskOf(EventType::ScrollWheel) | EventMaskOf(EventType::Rotate),
                             [&](const Ref<Event>& e) -> Ref<Event> {
                               return e->type() == EventType::Rotate ? nullptr : replacement;
                             });
  ASSERT_EQ(api.Start(), 1);
  std::vector<Ref<Event>> seenAfter;
  // Listens to all types and passes each event on, so seenAfter lists exactly what the watch let
  // through.
  Ref<EventMonitor> after = Event::AddLocalMonitor(kEventMaskAny, [&](const Ref<Event>& e) {
    seenAfter.push_back(e);
    return e;
  });

  const Ref<Event> magnify = host::SendMagnify(0.5, kEventPhaseChanged);
  host::SendScroll({.deltaY = 1});
  host::SendRotate(10, kEventPhaseChanged);

  const std::vector<Record> records = ReadRecords(api, 10);
  ASSERT_EQ(records.size(), 2u);  // the rotation never reached the watch
  EXPECT_EQ(records[0].value, 0.5f);
  EXPECT_EQ(records[1].deltaY, 42.0f);  // what the monitor before returned
  EXPECT_EQ(records[1].timestamp, 5.0);
  ASSERT_EQ(seenAfter.size(), 2u);
  EXPECT_EQ(seenAfter[0], magnify);  // the very event, unchanged
  EXPECT_EQ(seenAfter[1], replacement);
  // The game view is last in line: it gets the magnify and the replacement scroll, but not the
  // rotation consumed at the front.
  EXPECT_EQ(gameView->eventCount(EventType::Magnify), 1);
  EXPECT_EQ(gameView->eventCount(EventType::ScrollWheel), 1);
  EXPECT_EQ(gameView->eventCount(EventType::Rotate), 0);
  EXPECT_EQ(gameView->lastEvent(), replacement);
  // Both callbacks refer to locals of this test, so they must be removed before those go out of
  // scope.
  Event::RemoveMonitor(before);
  Event::RemoveMonitor(after);
}

TEST_F(TrackpadTest, OtherEventTypesAreIgnored) {
  ASSERT_EQ(api.Start(), 1);
  // Types with no record kind of their own. They must take no place in the ring and count as no
  // drop, yet still reach the game view, as the counts below show.
  for (EventType t : {EventType::Swipe, EventType::SmartMagnify, EventType::BeginGesture,
                      EventType::EndGesture, EventType::Gesture, EventType::LeftMouseUp}) {
    host::SendGestureEvent(t);
  }
  host::Click(*window, {10, 10});
  EXPECT_EQ(ReadRecords(api, 10).size(), 0u);
  EXPECT_EQ(api.Dropped(), 0);
  EXPECT_EQ(gameView->eventCount(EventType::Swipe), 1);
  EXPECT_EQ(gameView->eventCount(EventType::SmartMagnify), 1);
  EXPECT_EQ(gameView->clicks(), 1);
}

// ---- Start and stop ------------------------------------------------------------------------

TEST_F(TrackpadTest, StartAndStopOnTheMainThread) {
  EXPECT_EQ(api.Running(), 0);
  SendNumberedMagnifies(1, 3);  // before the watch: nothing recorded
  ASSERT_EQ(api.Start(), 1);
  EXPECT_EQ(api.Running(), 1);
  // The number of installed monitors shows that a start adds one, that a second start adds no
  // other, and that a stop takes it away.
  EXPECT_EQ(host::EventMonitorCount(), 1u);
  EXPECT_EQ(ReadRecords(api, 10).size(), 0u);

  SendNumberedMagnifies(1, 600);
  EXPECT_EQ(api.Start(), 1);  // already running: keeps records and count
  EXPECT_EQ(host::EventMonitorCount(), 1u);
  EXPECT_EQ(api.Dropped(), 88);
  // 89 at the front shows that the second Start left the full ring alone. This read takes 10
  // records, so 502 are still unread when Stop is called.
  EXPECT_EQ(ReadRecords(api, 10).front().value, 89.0f);

  api.Stop();
  EXPECT_EQ(api.Running(), 0);
  EXPECT_EQ(host::EventMonitorCount(), 0u);
  // Stop discards the unread records and sets the drop count back to 0.
  EXPECT_EQ(ReadRecords(api, 1000).size(), 0u);
  EXPECT_EQ(api.Dropped(), 0);
  SendNumberedMagnifies(1, 3);
  EXPECT_EQ(ReadRecords(api, 10).size(), 0u);
  // 3 before the start, 600 during the watch and 3 after the stop: the view receives magnifies
  // whether or not the watch runs.
  EXPECT_EQ(gameView->eventCount(EventType::Magnify), 606);
  api.Stop();  // stopping again does nothing

  ASSERT_EQ(api.Start(), 1);  // a fresh start counts from 0
  // One more than the ring holds, so a count left over from the earlier run would show up as more
  // than 1.
  SendNumberedMagnifies(1, 513);
  EXPECT_EQ(api.Dropped(), 1);
}

TEST_F(TrackpadTest, StartFailsWhenNoMonitorCanBeInstalled) {
  host::SetEventMonitorsRefused(true);
  EXPECT_EQ(api.Start(), 0);
  EXPECT_EQ(api.Running(), 0);
  // Starts at -1 so that the check below cannot pass unless the worker stored a result.
  int32_t queued = -1;
  OnWorker([&] { queued = api.Start(); });
  // Off the main thread Start answers 2, meaning queued. It cannot know yet that the monitor will
  // be refused, so a caller learns the outcome from Running once the main queue has run.
  EXPECT_EQ(queued, 2);
  host::Drain();
  EXPECT_EQ(api.Running(), 0);
  // After a failed start the watch counts as stopped, so test records are refused too.
  EXPECT_EQ(api.RecordForTest(2, 1.0f), 0);
  host::SetEventMonitorsRefused(false);
  // The two failed starts leave nothing behind that would block a later one.
  EXPECT_EQ(api.Start(), 1);
}

TEST_F(TrackpadTest, StartAndStopOffTheMainThreadWaitForTheMainQueue) {
  int32_t started = -1;
  OnWorker([&] { started = api.Start(); });
  EXPECT_EQ(started, 2);
  // The queued start has no effect until the main queue runs its turn.
  EXPECT_EQ(api.Running(), 0);
  host::RunOnce();
  EXPECT_EQ(api.Running(), 1);

  SendNumberedMagnifies(1, 5);
  OnWorker([&] { started = api.Start(); });  // already running by then: nothing reset
  host::Drain();
  // Takes 2 of the 5 records, which also shows that the second start did not clear them. The other
  // 3 stay behind for the stop to discard.
  EXPECT_EQ(ReadRecords(api, 2).size(), 2u);

  OnWorker([&] { api.Stop(); });
  // A stop from a worker is queued as well, so the watch keeps running until the next turn of the
  // main queue.
  EXPECT_EQ(api.Running(), 1);
  host::RunOnce();
  EXPECT_EQ(api.Running(), 0);
  EXPECT_EQ(ReadRecords(api, 10).size(), 0u);
  EXPECT_EQ(host::EventMonitorCount(), 0u);
}

// Calls from several threads: the last call wins, whichever thread made it
// and whenever the main queue runs what the others queued.
TEST_F(TrackpadTest, TheLastStartOrStopWins) {
  // Each name gives the thread and the call. Worker calls are queued, while main calls take effect
  // at once, so the order of the calls can differ from the order in which they are carried out.
  enum Call { WorkerStart, WorkerStop, MainStart, MainStop };
  const struct {
    const char* name;
    bool runningBefore;
    std::vector<Call> calls;
    bool runningAfter;
    // In the second case the queued stop is overtaken by a later start before it runs, so it must
    // do nothing and all 3 records survive. In the third both calls are queued and the stop is
    // still carried out first, so the watch ends up running with an empty ring.
    size_t recordsKept;  // of the 3 sent before the calls
  } kCases[] = {
      {"queued start, later stop on the main thread", false, {WorkerStart, MainStop}, false, 0},
      {"queued stop, later start on the main thread", true, {WorkerStop, MainStart}, true, 3},
      {"queued start and stop in turn", true, {WorkerStop, WorkerStart}, true, 0},
      {"queued stop after a queued start", false, {WorkerStart, WorkerStop}, false, 0},
      {"main stop, then a queued start", true, {MainStop, WorkerStart}, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Brings each case to the same stopped, empty state, whatever the case before left running.
    api.Stop();
    if (c.runningBefore) {
      ASSERT_EQ(api.Start(), 1);
    }
    // Recorded only in the cases where the watch was running before.
    SendNumberedMagnifies(1, 3);
    for (Call call : c.calls) {
      switch (call) {
        case WorkerStart:
          // OnWorker joins its thread, so the calls are made strictly in the order listed, even
          // though they come from different threads.
          OnWorker([&] { EXPECT_EQ(api.Start(), 2); });
          break;
        case WorkerStop:
          OnWorker([&] { api.Stop(); });
          break;
        case MainStart:
          api.Start();
          break;
        case MainStop:
          api.Stop();
          break;
      }
    }
    // Runs whatever is queued before looking, so a stale start or stop that still took effect
    // would be caught.
    host::Drain();
    EXPECT_EQ(api.Running(), c.runningAfter ? 1 : 0);
    EXPECT_EQ(ReadRecords(api, 10).size(), c.recordsKept);
  }
}

// ---- Synthetic gestures ------------------------------------------------------------------------

TEST_F(TrackpadTest, SyntheticScrollKinds) {
  const struct {
    // The amount goes to delta Y with its sign. -2000000 is exact in a float and must arrive
    // without being clamped.
    int32_t kind, amount;
    Expected record;
  } kCases[] = {
      {1, 7, {1, 32, 0, 1, 0, 0, 7, 0}},   // pixels, may begin
      {2, -3, {1, 0, 0, 0, 0, 0, -3, 0}},  // lines
      {3, 12, {1, 0, 4, 1, 0, 0, 12, 0}},  // pixels, momentum continues
      {1, -2000000, {1, 32, 0, 1, 0, 0, -2000000, 0}},
  };
  ASSERT_EQ(api.Start(), 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    // The scroll is delivered before the call returns: the view's last event and the record are
    // examined with no turn of the main queue in between.
    ASSERT_EQ(api.SendScrollForTest(c.kind, c.amount), 1);
    const Ref<const Event>& sent = gameView->lastEvent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type(), EventType::ScrollWheel);
    const std::vector<Record> got = ReadRecords(api, 10);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, c.record.kind);
    EXPECT_EQ(got[0].phase, c.record.phase);
    EXPECT_EQ(got[0].momentumPhase, c.record.momentumPhase);
    EXPECT_EQ(got[0].flags, c.record.flags);
    EXPECT_EQ(got[0].modifiers, 0);
    EXPECT_EQ(got[0].deltaX, 0.0f);
    EXPECT_EQ(Bits(got[0].deltaY), Bits(c.record.deltaY));
    EXPECT_EQ(got[0].value, 0.0f);
    // The record and the view must describe the same event, so the timestamp comes from the event
    // the view received.
    EXPECT_EQ(Bits(got[0].timestamp), Bits(sent->timestamp()));
  }
  EXPECT_EQ(gameView->eventCount(EventType::ScrollWheel), 4);
}

TEST_F(TrackpadTest, SyntheticScrollRefusals) {
  ASSERT_EQ(api.Start(), 1);
  // Kinds run from 1 to 3; the values on either side and a negative one are refused.
  EXPECT_EQ(api.SendScrollForTest(0, 5), 0);
  EXPECT_EQ(api.SendScrollForTest(4, 5), 0);
  EXPECT_EQ(api.SendScrollForTest(-1, 5), 0);
  int32_t fromWorker = -1;
  // A worker's request is refused outright and not queued. The drain after it would deliver a
  // scroll that had been queued after all.
  OnWorker([&] { fromWorker = api.SendScrollForTest(1, 5); });
  EXPECT_EQ(fromWorker, 0);
  host::Drain();
  EXPECT_EQ(gameView->eventCount(), 0);
  EXPECT_EQ(ReadRecords(api, 10).size(), 0u);

  api.Stop();  // sent even while the watch is stopped, but not recorded
  EXPECT_EQ(api.SendScrollForTest(2, 1), 1);
  EXPECT_EQ(gameView->eventCount(EventType::ScrollWheel), 1);
  EXPECT_EQ(ReadRecords(api, 10).size(), 0u);
}

TEST_F(TrackpadTest, TestRecords) {
  EXPECT_EQ(api.RecordForTest(3, 15.0f), 0);  // stopped
  ASSERT_EQ(api.Start(), 1);
  // Test records exist for kind 2, magnify, and kind 3, rotate. Scrolls have an export of their
  // own, so kind 1 is refused here.
  EXPECT_EQ(api.RecordForTest(1, 1.0f), 0);
  EXPECT_EQ(api.RecordForTest(0, 1.0f), 0);
  EXPECT_EQ(api.RecordForTest(4, 1.0f), 0);

  // The record's time has to fall between two readings of the uptime. The comparisons allow
  // equality, so a clock that stands still between the calls passes too.
  const double before = SystemUptime();
  ASSERT_EQ(api.RecordForTest(3, 15.0f), 1);
  const double after = SystemUptime();
  unsigned char bytes[kRecordSize];
  ASSERT_EQ(api.Read(bytes, 1), 1);
  // Kind 3, phase 4 and zeros up to the value, where 15.0f is 0x41700000 with its lowest byte
  // first. The timestamp behind it varies and is checked on its own.
  const unsigned char head[32] = {3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x70, 0x41};
  EXPECT_EQ(std::memcmp(bytes, head, sizeof head), 0);  // value 15.0f at 28
  const double t = FieldAt<double>(bytes, 32);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);

  // From any thread; a full ring gives its oldest up.
  OnWorker([&] {
    // The read above emptied the ring, so these 512 fill it exactly and nothing is dropped yet.
    for (int i = 0; i < 512; ++i) EXPECT_EQ(api.RecordForTest(2, static_cast<float>(i)), 1);
  });
  EXPECT_EQ(api.Dropped(), 0);
  // The 513th record pushes out the one with value 0, which leaves 1 to 512.
  EXPECT_EQ(api.RecordForTest(2, 512.0f), 1);
  EXPECT_EQ(api.Dropped(), 1);
  const std::vector<Record> all = ReadRecords(api, 1000);
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.front().value, 1.0f);
  EXPECT_EQ(all.back().value, 512.0f);
}

// A test record made on another thread never lands once a stop has
// returned, however the two meet.
TEST_F(TrackpadTest, NoTestRecordLandsAfterAStopReturns) {
  // The threads meet at a different point each time, so the race is repeated over 20 rounds.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(api.Start(), 1);
    std::atomic<bool> stopped{false};
    std::atomic<int> acceptedAfterStop{0};
    std::atomic<bool> begun{false};
    std::thread worker([&] {
      for (int i = 0;; ++i) {
        // Read before the call, not after it. If the flag is already set here, Stop had returned
        // before this record was attempted, so accepting it is an error. Reading it afterwards
        // could blame a record that was rightly accepted before the stop.
        const bool stopReturned = stopped.load();
        const int32_t ok = api.RecordForTest(2, 1.0f);
        // Lets the main thread go on only after 101 attempts, so that Stop arrives while the
        // worker is in full swing.
        if (i == 100) begun = true;
        if (stopReturned) {
          if (ok) ++acceptedAfterStop;
          // Goes on after the stop until i is a multiple of 200, so there are usually many
          // attempts against the stopped watch and not just one.
          if (i > 0 && i % 200 == 0) return;
        }
      }
    });
    while (!begun) std::this_thread::yield();
    api.Stop();
    // Set only once Stop has returned, which is what gives the worker's reading of the flag its
    // meaning.
    stopped = true;
    worker.join();
    EXPECT_EQ(acceptedAfterStop.load(), 0);
    // Stop cleared what the worker had recorded before it, so a record found here would have
    // landed afterwards.
    EXPECT_EQ(ReadRecords(api, 1000).size(), 0u);
    EXPECT_EQ(api.Dropped(), 0);
  }
}

// ---- Unloading ----------------------------------------------------------------------------------

TEST_F(GameWindowTest, UnloadingWhileRunningRemovesTheMonitorAndQueuedWork) {
  // Built on GameWindowTest because TrackpadTest's own api member would hold the library open and
  // keep it from unloading.
  auto loaded = std::make_unique<TrackpadApi>();
  ASSERT_EQ(loaded->Start(), 1);
  SendNumberedMagnifies(1, 3);
  // Both calls come from a worker, so they are queued on the main queue and still pending when the
  // library goes.
  OnWorker([&] {
    loaded->Stop();
    loaded->Start();
  });
  loaded.reset();  // the game unloads the library; its queued stop and start wait on the main queue

  // With RTLD_NOLOAD dlopen loads nothing and returns a handle only if the library is already in
  // the process, so null proves that it is gone.
  EXPECT_EQ(dlopen(PluginLibrary::PathOf("GesturePad").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the library stayed loaded";
  EXPECT_EQ(host::EventMonitorCount(), 0u);
  host::Drain();  // must not run the library's code
  // Events sent after the unload must pass straight to the view; a monitor left behind would call
  // into code that is no longer mapped.
  host::SendScroll({.deltaY = 3});
  SendNumberedMagnifies(1, 2);
  EXPECT_EQ(gameView->eventCount(EventType::ScrollWheel), 1);
  // 3 sent before the unload and 2 after it.
  EXPECT_EQ(gameView->eventCount(EventType::Magnify), 5);

  TrackpadApi again;  // loads afresh, stopped
  EXPECT_EQ(again.Running(), 0);
  EXPECT_EQ(again.Start(), 1);
}
