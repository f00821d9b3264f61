// Events: local monitors and the application's sendEvent, low-level
// scroll-wheel events and their conversion, the host's gestures and posted
// events, and work guards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "game_window_fixture.h"
#include "platform/app.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/events.h"
#include "platform/host.h"
#include "platform/work_guard.h"

using namespace platform;

namespace {

// Sends events through the application and checks who sees them, what they carry and how long
// handlers, views and windows live. An event passes the local monitors in the order they were
// added, each able to replace or drop it, and then goes to the view under it or, without a window,
// to the key window's content view. sendEvent and the host's senders work on the main thread and
// return what was delivered, or null. The remaining tests cover low-level wheel events, which
// convert into application events by copy, and work guards, whose close drops waiting work and
// waits for running work.
Ref<Event> Make(EventType type, double magnification = 0) {
  return Event::Create({.type = type, .timestamp = 1.0, .magnification = magnification});
}

// A monitor that logs its name for each event it sees and returns what
// respond gives (the event itself by default).
struct Logged {
  // Held by reference: the log has to outlive every event sent while the monitor is registered.
  std::vector<std::string>& log;
  std::string name;
  std::function<Ref<Event>(const Ref<Event>&)> respond;
  Ref<Event> operator()(const Ref<Event>& e) const {
    log.push_back(name);
    // An empty respond passes the event on unchanged, while one that returns null drops it.
    return respond ? respond(e) : e;
  }
};

}  // namespace

// ---- Local monitors ---------------------------------------------------------------

TEST_F(GameWindowTest, MonitorsRunInOrderEachSeeingWhatTheOneBeforeReturned) {
  std::vector<std::string> log;
  // The refs are compared by identity below, so c and the view must get this very object and not
  // an equal copy.
  const Ref<Event> swapped = Make(EventType::Magnify, 2.0);
  Ref<Event> seenByC;
  auto a = Event::AddLocalMonitor(EventMaskOf(EventType::Magnify), Logged{log, "a", nullptr});
  auto b = Event::AddLocalMonitor(EventMaskOf(EventType::Magnify),
                                  Logged{log, "b", [&](const Ref<Event>&) { return swapped; }});
  auto c = Event::AddLocalMonitor(kEventMaskAny, Logged{log, "c", [&](const Ref<Event>& e) {
                                                          seenByC = e;
                                                          return e;
                                                        }});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(host::EventMonitorCount(), 3u);

  // The event has no window, so it goes to the key window's content view, which sendEvent hands
  // back.
  EXPECT_EQ(Application::Shared()->sendEvent(Make(EventType::Magnify, 1.0)).get(), gameView);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seenByC, swapped);
  EXPECT_EQ(gameView->lastEvent(), swapped);
}

TEST_F(GameWindowTest, MasksSelectByTypeNumberAcrossAll64Bits) {
  std::vector<std::string> log;
  // These types have numbers above 31, so a mask cut to 32 bits would lose them.
  auto high = Event::AddLocalMonitor(
      EventMaskOf(EventType::SmartMagnify) | EventMaskOf(EventType::ChangeMode),
      Logged{log, "high", nullptr});
  // A type's bit is its number: 0x40440000 has bits 18, 22 and 30 set, which pick out Rotate,
  // ScrollWheel and Magnify.
  auto watch = Event::AddLocalMonitor(0x40440000, Logged{log, "watch", nullptr});
  const struct {
    EventType type;
    const char* expected;
  } kCases[] = {{EventType::Rotate, "watch"},      {EventType::ScrollWheel, "watch"},
                {EventType::Magnify, "watch"},     {EventType::Swipe, ""},
                {EventType::SmartMagnify, "high"}, {EventType::ChangeMode, "high"},
                {EventType::LeftMouseDown, ""},    {EventType::Gesture, ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // Emptied for each case, so log[0] belongs to this event and more than one entry would mean
    // both masks matched.
    log.clear();
    Application::Shared()->sendEvent(Make(c.type));
    EXPECT_EQ(log.empty() ? "" : log[0], std::string(c.expected));
    EXPECT_LE(log.size(), 1u);
  }
  // Bit 64 does not exist in the mask, and shifting a 64-bit value by 64 is undefined in C++, so
  // such a type has to give an empty mask.
  EXPECT_EQ(EventMaskOf(static_cast<EventType>(64)), 0u);
}

TEST_F(GameWindowTest, AMonitorReturningNullConsumesTheEvent) {
  std::vector<std::string> log;
  auto eat = Event::AddLocalMonitor(kEventMaskAny,
                                    Logged{log, "eat", [](const Ref<Event>&) { return nullptr; }});
  auto later = Event::AddLocalMonitor(kEventMaskAny, Logged{log, "later", nullptr});
  EXPECT_EQ(Application::Shared()->sendEvent(Make(EventType::ScrollWheel)), nullptr);
  EXPECT_EQ(host::Click(*window, {5, 5}), nullptr);
  // One entry for the wheel event and one for the click. "later" is missing because a null result
  // ends the chain at once.
  EXPECT_EQ(log, (std::vector<std::string>{"eat", "eat"}));
  EXPECT_EQ(gameView->eventCount(), 0);
  EXPECT_EQ(gameView->clicks(), 0);
}

TEST_F(GameWindowTest, RemovedMonitorsAreNeverCalledAgainEvenMidDispatch) {
  std::vector<std::string> log;
  // Declared ahead of the handlers, which capture them by reference and read them only once an
  // event arrives, after both have been assigned.
  Ref<EventMonitor> b, self;
  // a removes b while the event is on its way to b; self removes itself.
  auto a = Event::AddLocalMonitor(kEventMaskAny, Logged{log, "a", [&](const Ref<Event>& e) {
                                                          Event::RemoveMonitor(b);
                                                          return e;
                                                        }});
  b = Event::AddLocalMonitor(kEventMaskAny, Logged{log, "b", nullptr});
  auto token = std::make_shared<int>(0);  // held by self's handler
  std::weak_ptr<int> handlerAlive = token;
  self = Event::AddLocalMonitor(kEventMaskAny, [&, token](const Ref<Event>& e) {
    log.push_back("self");
    // Removal from inside the handler can't wait for the handler to finish, or it would wait for
    // itself. It must also leave the running closure alive until it returns.
    Event::RemoveMonitor(self);
    EXPECT_FALSE(handlerAlive.expired());  // not while it runs
    return e;
  });
  // Leaves the handler's copy as the only owner, so the weak pointer tells whether the handler
  // itself still exists.
  token.reset();
  Application::Shared()->sendEvent(Make(EventType::Rotate));
  EXPECT_TRUE(handlerAlive.expired());  // let go once it returned
  Application::Shared()->sendEvent(Make(EventType::Rotate));
  // The first event reaches a and self but not b, which a removed on the way; the second reaches a
  // alone.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "self", "a"}));
  EXPECT_EQ(host::EventMonitorCount(), 1u);
  Event::RemoveMonitor(b);  // again: nothing
  Event::RemoveMonitor(nullptr);
  Event::RemoveMonitor(a);
  EXPECT_EQ(host::EventMonitorCount(), 0u);
}

TEST_F(GameWindowTest, AMonitorAddedMidDispatchSeesOnlyLaterEvents) {
  std::vector<std::string> log;
  std::vector<Ref<EventMonitor>> added;
  auto adder = Event::AddLocalMonitor(kEventMaskAny, [&](const Ref<Event>& e) {
    log.push_back("adder");
    // Adds just once; without the check the second event would register another monitor.
    if (added.empty())
      added.push_back(Event::AddLocalMonitor(kEventMaskAny, Logged{log, "new", nullptr}));
    return e;
  });
  Application::Shared()->sendEvent(Make(EventType::Magnify));
  Application::Shared()->sendEvent(Make(EventType::Magnify));
  // The first event logs "adder" alone although "new" was registered during it. The second logs
  // both, with the newcomer last.
  EXPECT_EQ(log, (std::vector<std::string>{"adder", "adder", "new"}));
}

TEST_F(GameWindowTest, RemovalOnAnotherThreadWaitsForTheRunningHandler) {
  std::atomic<bool> inHandler{false}, handlerDone{false}, removedWhileRunning{false};
  Ref<EventMonitor> m = Event::AddLocalMonitor(kEventMaskAny, [&](const Ref<Event>& e) {
    inHandler = true;
    // Stretches the handler so that the remover gets into RemoveMonitor while it is still running.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    handlerDone = true;
    return e;
  });
  std::thread remover([&] {
    while (!inHandler) std::this_thread::yield();
    Event::RemoveMonitor(m);
    // Read right after the removal returns: if the handler has not reached its last step by then,
    // the removal did not wait for it.
    removedWhileRunning = !handlerDone.load();
  });
  Application::Shared()->sendEvent(Make(EventType::Magnify));
  remover.join();
  EXPECT_FALSE(removedWhileRunning);
}

// A library unloading on another thread removes its monitor there: once
// RemoveMonitor has returned, the handler (whose destructor is the
// library's code) must already be gone, even when the main thread was
// inside it and let it go at the same moment.
TEST_F(GameWindowTest, RemovalOnAnotherThreadDestroysTheHandlerBeforeItReturns) {
  // Sets the flag at the very end of a slow destructor, so a removal that returns during the
  // destruction is caught as well as one that returns before it.
  struct Capture {
    std::atomic<bool>* destroyed = nullptr;
    ~Capture() {
      if (!destroyed) return;
      for (int i = 0; i < 2000; ++i) std::this_thread::yield();
      destroyed->store(true);
    }
  };
  // Which thread lets go of the handler last depends on timing, so the case is repeated with fresh
  // flags to meet more than one order.
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> inHandler{false}, destroyed{false}, destroyedAtReturn{false};
    auto capture = std::make_shared<Capture>();
    capture->destroyed = &destroyed;
    // The closure holds the capture through a shared pointer. Copies of the closure share one
    // object, and its destructor runs once, when the last copy goes.
    Ref<EventMonitor> m = Event::AddLocalMonitor(kEventMaskAny, [&, capture](const Ref<Event>& e) {
      inHandler = true;
      for (int i = 0; i < 200; ++i) std::this_thread::yield();
      return e;
    });
    // Without this the test's own reference would keep the capture alive and the flag could not be
    // set by the removal.
    capture.reset();
    std::thread remover([&] {
      while (!inHandler) std::this_thread::yield();
      Event::RemoveMonitor(m);
      // Saved at once on the removing thread; looking only after the join would also accept a
      // destruction that came too late.
      destroyedAtReturn = destroyed.load();
    });
    Application::Shared()->sendEvent(Make(EventType::Magnify));
    remover.join();
    EXPECT_TRUE(destroyedAtReturn.load()) << "round " << round;
    EXPECT_TRUE(destroyed.load());
  }
}

TEST_F(GameWindowTest, TheHostCanRefuseNewMonitors) {
  host::SetEventMonitorsRefused(true);
  EXPECT_EQ(Event::AddLocalMonitor(kEventMaskAny, [](const Ref<Event>& e) { return e; }), nullptr);
  // Switched back before the next call, so that the null there comes from the missing handler and
  // not from the refusal.
  host::SetEventMonitorsRefused(false);
  EXPECT_EQ(Event::AddLocalMonitor(kEventMaskAny, nullptr), nullptr);
  EXPECT_NE(Event::AddLocalMonitor(kEventMaskAny, [](const Ref<Event>& e) { return e; }), nullptr);
}

// ---- Where sendEvent delivers -------------------------------------------------------

TEST_F(GameWindowTest, EventsGoToTheViewUnderThemOrTheKeyWindowsContentView) {
  auto child = std::make_shared<host::GameContentView>(MakeRect(0, 0, 100, 100));
  gameView->addSubview(child);
  Application& app = *Application::Shared();

  // (50, 50) lies inside the 100 by 100 child. (500, 500) lies outside it but still inside the
  // content view, which then takes the click itself.
  EXPECT_EQ(host::Click(*window, {50, 50}).get(), child.get());
  EXPECT_EQ(host::Click(*window, {500, 500}).get(), gameView);
  EXPECT_EQ(host::Click(*window, {5000, 5}), nullptr);           // outside the window's view
  EXPECT_EQ(app.sendEvent(Make(EventType::Magnify)).get(), gameView);  // no window: the key window

  Ref<Event> scroll = host::SendScroll({.deltaY = 1});
  EXPECT_EQ(gameView->lastEvent(), scroll);
  EXPECT_EQ(gameView->eventCount(EventType::ScrollWheel), 1);
  // Of the three clicks only the first was over the child, and the wheel event went to the content
  // view.
  EXPECT_EQ(child->clicks(), 1);

  window->orderOut();  // no key window now
  EXPECT_EQ(app.sendEvent(Make(EventType::Magnify)), nullptr);
  EXPECT_EQ(app.sendEvent(nullptr), nullptr);

  // An event for a window that has gone goes nowhere.
  auto other = host::CreateWindow(MakeRect(0, 0, 10, 10));
  other->setContentView(View::Create(MakeRect(0, 0, 10, 10)));
  Ref<Event> late = Event::Create(
      {.type = EventType::LeftMouseDown, .window = other.get(), .locationInWindow = {1, 1}});
  EXPECT_EQ(late->window(), other);
  // The application holds the window too, so it must let go as well as the local reference before
  // the window is really gone.
  app.removeWindow(other.get());
  other.reset();
  EXPECT_EQ(late->window(), nullptr);
  // window() is now null, as for an event made without a window; hadWindow still tells the two
  // apart.
  EXPECT_TRUE(late->hadWindow());
  EXPECT_EQ(app.sendEvent(late), nullptr);
}

// A view that takes itself out of its window when clicked, letting go of
// the last reference that its window held.
class LeavingView : public View {
 public:
  using View::View;
  void mouseDown(const Event&) override {
    ++clicks;
    // Comes last: once the superview lets go, this object lives only through a reference that the
    // sender of the event keeps.
    removeFromSuperview();
  }
  int clicks = 0;
};

TEST_F(GameWindowTest, TheViewAnEventWentToOutlivesItsOwnRemoval) {
  auto leaving = std::make_shared<LeavingView>(MakeRect(0, 0, 100, 100));
  gameView->addSubview(leaving);
  // Watches the view without owning it, so it can show when the last owner lets go.
  const std::weak_ptr<View> weak = leaving;
  leaving.reset();  // only its window holds it now

  auto hit = host::Click(*window, {50, 50});
  EXPECT_FALSE(weak.expired()) << "the returned view is kept until the caller lets it go";
  ASSERT_EQ(&*hit, weak.lock().get());
  // Reads a member of the removed view, which is valid because hit still owns it.
  EXPECT_EQ(static_cast<LeavingView&>(*hit).clicks, 1);
  EXPECT_EQ(hit->superview(), nullptr);
  EXPECT_TRUE(gameView->subviews().empty());
  // Drops the last owner. Had anything else kept a reference, the weak pointer would not expire.
  hit = {};
  EXPECT_TRUE(weak.expired());
}

TEST_F(GameWindowTest, SendEventOffTheMainThreadDoesNothing) {
  int calls = 0;
  auto m = Event::AddLocalMonitor(kEventMaskAny, [&](const Ref<Event>& e) {
    ++calls;
    return e;
  });
  // Starts out non-null, so the null checked below must have come from sendEvent.
  Ref<View> target = gameView->weak_from_this().lock();
  std::thread([&] { target = Application::Shared()->sendEvent(Make(EventType::Magnify)); }).join();
  EXPECT_EQ(target, nullptr);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(gameView->eventCount(), 0);
}

TEST_F(GameWindowTest, PostedEventsArriveInOrderAtTheNextTurn) {
  std::vector<double> seen;
  auto m = Event::AddLocalMonitor(EventMaskOf(EventType::Magnify), [&](const Ref<Event>& e) {
    seen.push_back(e->magnification());
    return e;
  });
  // Joined before the main thread posts the fourth event, which fixes the expected order as 1 to
  // 4.
  std::thread([] {
    for (int i = 1; i <= 3; ++i) host::PostEvent(Make(EventType::Magnify, i));
  }).join();
  host::PostEvent(Make(EventType::Magnify, 4));
  // Posting only puts the events in line, even when done on the main thread; the single turn below
  // delivers all four.
  EXPECT_TRUE(seen.empty());
  host::RunOnce();
  EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(gameView->eventCount(EventType::Magnify), 4);
}

// ---- The host's gestures ----------------------------------------------------------------

TEST_F(GameWindowTest, GestureSequencesCarryTheirPhases) {
  // Two deltas make five events: may begin, began, one changed for each delta, and ended. Only the
  // changed ones carry magnification.
  const std::vector<Ref<Event>> pinch = host::SendPinch({0.5, 0.25}, kEventModifierFlagShift);
  ASSERT_EQ(pinch.size(), 5u);
  const uint32_t pinchPhases[] = {kEventPhaseMayBegin, kEventPhaseBegan, kEventPhaseChanged,
                                  kEventPhaseChanged, kEventPhaseEnded};
  const double magnifications[] = {0, 0, 0.5, 0.25, 0};
  for (size_t i = 0; i < pinch.size(); ++i) {
    EXPECT_EQ(pinch[i]->type(), EventType::Magnify);
    EXPECT_EQ(pinch[i]->phase(), pinchPhases[i]) << i;
    EXPECT_EQ(pinch[i]->magnification(), magnifications[i]) << i;
    EXPECT_EQ(pinch[i]->modifierFlags(), kEventModifierFlagShift);
    if (i > 0) {
      // Equal times are accepted, since events sent without moving the clock in between may share
      // one.
      EXPECT_GE(pinch[i]->timestamp(), pinch[i - 1]->timestamp());
    }
  }

  // One finger delta and two momentum deltas also give five events. Unlike the pinch, the first
  // delta of each part travels with its began event, and each ended event carries 0.
  const std::vector<Ref<Event>> scroll = host::SendScrollWithMomentum({{0, 3}}, {{0, 2}, {0, 1}});
  ASSERT_EQ(scroll.size(), 5u);
  // The two phases are not mixed: once the fingers have lifted, phase is 0 and momentumPhase takes
  // over.
  const uint32_t phases[] = {kEventPhaseBegan, kEventPhaseEnded, 0, 0, 0};
  const uint32_t momentum[] = {0, 0, kEventPhaseBegan, kEventPhaseChanged, kEventPhaseEnded};
  const double deltas[] = {3, 0, 2, 1, 0};
  for (size_t i = 0; i < scroll.size(); ++i) {
    EXPECT_EQ(scroll[i]->phase(), phases[i]) << i;
    EXPECT_EQ(scroll[i]->momentumPhase(), momentum[i]) << i;
    EXPECT_EQ(scroll[i]->scrollingDeltaY(), deltas[i]) << i;
    EXPECT_TRUE(scroll[i]->hasPreciseScrollingDeltas());
  }
  EXPECT_EQ(gameView->eventCount(EventType::Magnify), 5);
  EXPECT_EQ(gameView->eventCount(EventType::ScrollWheel), 5);

  // Starts as a real event, so that null afterwards shows the call off the main thread returned
  // nothing.
  Ref<Event> fromWorker = pinch[0];
  std::thread([&] { fromWorker = host::SendMagnify(1, kEventPhaseChanged); }).join();
  EXPECT_EQ(fromWorker, nullptr);
}

// ---- Low-level scroll-wheel events -------------------------------------------------------

TEST(LowLevelEventTest, ScrollWheelCreationInPixelsAndLines) {
  // Wheel counts of 0 and 4 are refused, and so is a unit that is neither pixels nor lines.
  EXPECT_EQ(LowLevelEvent::CreateScrollWheel(ScrollEventUnit::Pixel, 0, 1), nullptr);
  EXPECT_EQ(LowLevelEvent::CreateScrollWheel(ScrollEventUnit::Pixel, 4, 1), nullptr);
  EXPECT_EQ(LowLevelEvent::CreateScrollWheel(static_cast<ScrollEventUnit>(2), 1, 1), nullptr);

  // Taken before the creation as a lower bound. Uptime is in seconds and the event's timestamp in
  // nanoseconds, hence the factor of 1e9.
  const double before = SystemUptime();
  auto pixels = LowLevelEvent::CreateScrollWheel(ScrollEventUnit::Pixel, 2, -25, 7, 99);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->type(), EventType::ScrollWheel);
  EXPECT_GE(pixels->timestamp(), static_cast<uint64_t>(before * 1e9));
  EXPECT_EQ(pixels->integerValueField(kScrollWheelEventIsContinuous), 1);
  EXPECT_EQ(pixels->integerValueField(kScrollWheelEventPointDeltaAxis1), -25);
  EXPECT_EQ(pixels->integerValueField(kScrollWheelEventPointDeltaAxis2), 7);
  EXPECT_EQ(pixels->integerValueField(kScrollWheelEventPointDeltaAxis3), 0);  // two wheels only
  // Ten pixels make a line and the division cuts toward zero: -25 gives -2, where rounding down
  // would give -3.
  EXPECT_EQ(pixels->integerValueField(kScrollWheelEventDeltaAxis1), -2);
  EXPECT_EQ(pixels->integerValueField(kScrollWheelEventScrollPhase), 0);

  auto lines = LowLevelEvent::CreateScrollWheel(ScrollEventUnit::Line, 1, 3, 5);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->integerValueField(kScrollWheelEventIsContinuous), 0);
  EXPECT_EQ(lines->integerValueField(kScrollWheelEventDeltaAxis1), 3);
  // The second value, 5, is ignored because the event was created with one wheel.
  EXPECT_EQ(lines->integerValueField(kScrollWheelEventDeltaAxis2), 0);
  // The same ratio the other way: 3 lines are 30 points.
  EXPECT_EQ(lines->integerValueField(kScrollWheelEventPointDeltaAxis1), 30);
}

TEST(LowLevelEventTest, ConversionMapping) {
  // The scroll phase is read as bits, so 16 | 64 matches no known one and gives 0. The momentum
  // phase is a plain number: 3 means ended, not 1 and 2 together, and 7 gives 0.
  const struct {
    const char* name;
    ScrollEventUnit units;
    int64_t scrollPhase, momentumPhase;
    uint32_t phase, momentum;
    bool precise;
    double deltaY;
  } kCases[] = {
      {"pixels, no phase", ScrollEventUnit::Pixel, 0, 0, 0, 0, true, 40},
      {"may begin", ScrollEventUnit::Pixel, 128, 0, kEventPhaseMayBegin, 0, true, 40},
      {"began", ScrollEventUnit::Pixel, 1, 0, kEventPhaseBegan, 0, true, 40},
      {"changed", ScrollEventUnit::Pixel, 2, 0, kEventPhaseChanged, 0, true, 40},
      {"ended", ScrollEventUnit::Pixel, 4, 0, kEventPhaseEnded, 0, true, 40},
      {"cancelled", ScrollEventUnit::Pixel, 8, 0, kEventPhaseCancelled, 0, true, 40},
      {"unknown scroll phase bits", ScrollEventUnit::Pixel, 16 | 64, 0, 0, 0, true, 40},
      {"momentum begin", ScrollEventUnit::Pixel, 0, 1, 0, kEventPhaseBegan, true, 40},
      {"momentum continue", ScrollEventUnit::Pixel, 0, 2, 0, kEventPhaseChanged, true, 40},
      {"momentum end", ScrollEventUnit::Pixel, 0, 3, 0, kEventPhaseEnded, true, 40},
      {"momentum unknown", ScrollEventUnit::Pixel, 0, 7, 0, 0, true, 40},
      {"lines", ScrollEventUnit::Line, 0, 0, 0, 0, false, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto low = LowLevelEvent::CreateScrollWheel(c.units, 2,
                                                c.units == ScrollEventUnit::Pixel ? 40 : 4, -6);
    // Set by hand because a freshly created wheel event has no scroll phase.
    low->setIntegerValueField(kScrollWheelEventScrollPhase, c.scrollPhase);
    low->setIntegerValueField(kScrollWheelEventMomentumPhase, c.momentumPhase);
    low->setFlags(kEventModifierFlagCommand);
    // 1500000000 ns become the 1.5 seconds checked below.
    low->setTimestamp(1500000000);
    Ref<Event> e = Event::CreateWithLowLevelEvent(*low);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type(), EventType::ScrollWheel);
    EXPECT_EQ(e->phase(), c.phase);
    EXPECT_EQ(e->momentumPhase(), c.momentum);
    EXPECT_EQ(e->hasPreciseScrollingDeltas(), c.precise);
    EXPECT_FALSE(e->isDirectionInvertedFromDevice());
    EXPECT_EQ(e->scrollingDeltaY(), c.deltaY);
    // The first wheel is the vertical axis and the second the horizontal one.
    EXPECT_EQ(e->scrollingDeltaX(), -6);
    EXPECT_EQ(e->modifierFlags(), kEventModifierFlagCommand);
    EXPECT_EQ(e->timestamp(), 1.5);
    EXPECT_FALSE(e->hadWindow());

    // The application event keeps its own copy.
    low->setIntegerValueField(kScrollWheelEventPointDeltaAxis1, 1);
    // Both delta fields are changed, so the check holds for pixel events as well as for line
    // events, whichever field the conversion read.
    low->setIntegerValueField(kScrollWheelEventDeltaAxis1, 1);
    low->setIntegerValueField(kScrollWheelEventScrollPhase, 4);
    EXPECT_EQ(e->scrollingDeltaY(), c.deltaY);
    EXPECT_EQ(e->phase(), c.phase);
  }
  // Conversion covers wheel events alone; another type gives null.
  LowLevelEvent notScroll(EventType::KeyDown);
  EXPECT_EQ(Event::CreateWithLowLevelEvent(notScroll), nullptr);
}

// ---- Work guards ---------------------------------------------------------------------------

TEST(WorkGuardTest, RunsInOrderUntilClosedThenDropsWhatIsLeft) {
  // There is no fixture here, so the test sets up the application itself before it uses the main
  // queue.
  host::CreateApplication();
  auto guard = dispatch::WorkGuard::Create(dispatch::MainQueue());
  std::vector<int> ran;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> captured = token;
  guard->async([&] { ran.push_back(1); });
  guard->async([&] { ran.push_back(2); });
  host::RunOnce();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // Waits in the main queue, which is not pumped before the close, so this piece is certain not to
  // have started.
  guard->async([&, token] { ran.push_back(3); });
  token.reset();
  // The waiting work is now the only owner of the token, which makes its destruction visible.
  EXPECT_FALSE(captured.expired());
  guard->close();
  EXPECT_TRUE(guard->isClosed());
  EXPECT_TRUE(captured.expired());  // destroyed by close, not later by the queue
  guard->async([&] { ran.push_back(4); });
  // Pumps the queue after the close to show that neither the dropped third piece nor the late
  // fourth one runs.
  host::Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(WorkGuardTest, CloseWaitsForWorkRunningOnAnotherThread) {
  host::CreateApplication();
  auto guard =
      dispatch::WorkGuard::Create(dispatch::GlobalQueue(dispatch::QualityOfService::Default));
  std::atomic<bool> started{false}, finished{false};
  guard->async([&] {
    started = true;
    // Keeps the work running long enough for close to be called in the middle of it.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    finished = true;
  });
  while (!started) std::this_thread::yield();
  // Called only after the work has started; earlier, close could drop it and finished would
  // rightly stay false.
  guard->close();
  EXPECT_TRUE(finished.load());
}

// On a concurrent queue two pieces of work of one guard may run at once;
// the one that closes the guard waits for the other, not for itself.
TEST(WorkGuardTest, CloseFromInsideWaitsForTheOthersRunningAtTheSameTime) {
  host::CreateApplication();
  auto guard =
      dispatch::WorkGuard::Create(dispatch::GlobalQueue(dispatch::QualityOfService::Default));
  std::atomic<bool> firstStarted{false}, secondStarted{false}, secondFinished{false};
  std::atomic<bool> closed{false}, secondFinishedAtClose{false};
  // Each piece spins until the other has started, so both are surely running when this one closes
  // the guard. That needs two workers at the same time.
  guard->async([&] {
    firstStarted = true;
    while (!secondStarted) std::this_thread::yield();
    guard->close();
    // Copied before closed is set, so the main thread, which reads it after seeing closed, gets
    // the value from the moment close returned.
    secondFinishedAtClose = secondFinished.load();
    closed = true;
  });
  guard->async([&] {
    secondStarted = true;
    while (!firstStarted) std::this_thread::yield();
    // Holds the second piece open so that close has something to wait for.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    secondFinished = true;
  });
  // A close that waits for itself never returns: fail rather than hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!closed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(closed.load()) << "close waited for the work that called it";
  EXPECT_TRUE(secondFinishedAtClose.load());
}
