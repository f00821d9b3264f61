// Alerts, sheets that wait their turn, terminate, and the UTF-8 check that
// platform strings make.
#include <gtest/gtest.h>

#include <thread>

#include "game_window_fixture.h"
#include "platform/alert.h"
#include "platform/app.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/host_alert.h"
#include "platform/utf8.h"

using namespace platform;

namespace {

// One sheet is attached at a time and later ones queue in the order they were begun. Ending the
// attached sheet shows the next in line, while ending a queued one takes it out without disturbing
// the sheet on screen.
TEST(SheetTest, LaterSheetsWaitTheirTurnAndCanBeEndedWhileWaiting) {
  host::CreateApplication();
  auto parent = host::CreateWindow(MakeRect(0, 0, 800, 600));
  auto a = std::make_shared<Window>(MakeRect(0, 0, 200, 100));
  auto b = std::make_shared<Window>(MakeRect(0, 0, 200, 100));
  auto c = std::make_shared<Window>(MakeRect(0, 0, 200, 100));
  auto d = std::make_shared<Window>(MakeRect(0, 0, 200, 100));
  std::vector<std::pair<char, long>> ended;
  // Each completion notes which sheet ended and with what code, so one vector shows both the order
  // and any double run. The name is captured by value because the parameter is gone once record
  // returns; ended is captured by reference and outlives all the sheets' completions.
  auto record = [&](char name) { return [&ended, name](long rc) { ended.push_back({name, rc}); }; };

  parent->beginSheet(a, record('a'));
  parent->beginSheet(b, record('b'));
  parent->beginSheet(c, record('c'));
  // The refused call's completion is dropped rather than run with an error code: 'x' appears in
  // none of the later lists.
  parent->beginSheet(b, record('x'));  // already waiting: refused
  EXPECT_EQ(parent->attachedSheet(), a);
  EXPECT_EQ(parent->waitingSheets(), (std::vector<Window*>{b.get(), c.get()}));
  EXPECT_FALSE(b->isVisible());
  // The parent is set as soon as the sheet queues, before it is visible or listed, so a non-null
  // sheetParent does not mean that the sheet is on screen.
  EXPECT_EQ(b->sheetParent(), parent.get());
  EXPECT_FALSE(InWindowList(b.get()));  // not shown yet

  // a's completion begins d, which waits behind those already waiting.
  ended.clear();
  // Ending a brings b forward, and d then queues behind c. The line is now c, d, which is why
  // removing c further down leaves d alone.
  parent->endSheet(a.get(), 1000);
  parent->beginSheet(d, record('d'));
  EXPECT_EQ(ended, (std::vector<std::pair<char, long>>{{'a', 1000}}));
  EXPECT_EQ(parent->attachedSheet(), b);
  EXPECT_TRUE(b->isVisible());
  EXPECT_TRUE(InWindowList(b.get()));
  EXPECT_FALSE(a->isVisible());
  EXPECT_EQ(a->sheetParent(), nullptr);

  parent->endSheet(c.get(), -1001);  // still waiting: removed, completion runs
  EXPECT_EQ(ended.back(), (std::pair<char, long>{'c', -1001}));
  EXPECT_FALSE(c->isVisible());
  EXPECT_EQ(c->sheetParent(), nullptr);
  EXPECT_EQ(parent->waitingSheets(), (std::vector<Window*>{d.get()}));
  // The size stays at 2, for a and c. A second end with another code neither runs the completion
  // again nor touches b, which is still attached.
  parent->endSheet(c.get(), 5);  // ended already: nothing runs twice
  EXPECT_EQ(ended.size(), 2u);

  // Ending b attaches d, so the next call ends d as the attached sheet and leaves nothing attached
  // or waiting.
  parent->endSheet(b.get(), 1001);
  parent->endSheet(d.get(), 1002);
  EXPECT_EQ(ended, (std::vector<std::pair<char, long>>{
                       {'a', 1000}, {'c', -1001}, {'b', 1001}, {'d', 1002}}));
  EXPECT_EQ(parent->attachedSheet(), nullptr);
  EXPECT_TRUE(parent->waitingSheets().empty());
  // The host keeps its own list of codes in the order the sheets ended. It includes c, which was
  // never shown, and has no entry for the refused begin or for the second end of c with code 5.
  EXPECT_EQ(host::EndedSheetResponses(), (std::vector<long>{1000, -1001, 1001, 1002}));
}

// The application holds its main and key windows without a reference, so one
// that goes away must stop being either; else the alert's parent choice
// would take a dead window.
TEST(SheetTest, AWindowThatGoesAwayIsNeitherMainNorKey) {
  Application& app = host::CreateApplication();
  auto listed = host::CreateWindow(MakeRect(0, 0, 800, 600));
  {
    auto passing = std::make_shared<Window>(MakeRect(0, 0, 300, 200));  // never listed
    // The roles are given as raw pointers and passing is the sole owner, so the window is
    // destroyed at the closing brace while it is both main and key.
    host::SetMainWindow(passing.get());
    host::SetKeyWindow(passing.get());
  }
  EXPECT_EQ(app.mainWindow(), nullptr);
  EXPECT_EQ(app.keyWindow(), nullptr);
  {
    auto passing = std::make_shared<Window>(MakeRect(0, 0, 300, 200));
    // Here the roles are split: the dying window is key only. Clearing both roles whenever a
    // window dies would pass the first half of this test and fail this one.
    host::SetMainWindow(listed.get());
    host::SetKeyWindow(passing.get());
  }
  EXPECT_EQ(app.mainWindow(), listed.get());  // others keep their roles
  EXPECT_EQ(app.keyWindow(), nullptr);
}

TEST(AlertTest, PanelJoinsTheWindowListWhenShownBecomesKeyNeverMainAndLeavesWithTheAlert) {
  Application& app = host::CreateApplication();
  auto game = host::CreateWindow(MakeRect(0, 0, 800, 600));
  game->makeKeyAndOrderFront();
  // A weak pointer shows whether the panel was destroyed without keeping it alive; a shared one
  // would make the expiry check below fail.
  std::weak_ptr<Window> weakPanel;
  {
    Ref<Alert> alert = Alert::Create();
    EXPECT_EQ(alert->alertStyle(), AlertStyle::Warning);
    weakPanel = alert->window();
    EXPECT_FALSE(InWindowList(alert->window().get()));
    EXPECT_FALSE(alert->window()->canBecomeMainWindow());
    // The game window held both roles until now. The panel refuses to be main, so it takes only
    // the key role and the game stays main.
    alert->window()->makeKeyAndOrderFront();
    EXPECT_TRUE(InWindowList(alert->window().get()));
    EXPECT_EQ(app.keyWindow(), alert->window().get());
    EXPECT_EQ(app.mainWindow(), game.get());
  }
  EXPECT_TRUE(weakPanel.expired());
  EXPECT_EQ(app.windows().size(), 1u);
  // The key role is cleared, not handed back to the game window, which has to be made key again if
  // it needs to be.
  EXPECT_EQ(app.keyWindow(), nullptr);
}

TEST(AlertTest, SheetButtonsAnswerInOrderAndTheCompletionRunsOnceOnTheMainThread) {
  host::CreateApplication();
  auto parent = host::CreateWindow(MakeRect(0, 0, 800, 600));
  for (int pressed = 0; pressed < 3; ++pressed) {
    SCOPED_TRACE(pressed);
    std::vector<long> responses;
    bool onMain = false;
    std::weak_ptr<Alert> weak;
    {
      Ref<Alert> alert = Alert::Create();
      weak = alert;
      for (const char* title : {"Save", "Quit", "Cancel"}) alert->addButtonWithTitle(title);
      alert->setAlertStyle(AlertStyle::Critical);
      // The lambda holds references to this pass's locals, so the sheet has to end before the pass
      // does. The button press below sees to that.
      alert->beginSheetModalForWindow(parent.get(), [&](long r) {
        responses.push_back(r);
        onMain = dispatch::IsMainThread();
      });
    }
    // The sheet keeps the alert alive while it is shown.
    auto shown = host::ShownAlert();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->style, AlertStyle::Critical);
    // An index outside 0 to 2 returns 0 and leaves the sheet up with its completion unrun, so the
    // valid press that follows still gets its answer.
    EXPECT_EQ(host::PressAlertButton(shown->alert, 3), 0);  // no fourth button
    EXPECT_EQ(host::PressAlertButton(shown->alert, -1), 0);
    // The response is the first button's code plus the button's position in the order added:
    // pressing "Cancel", index 2, gives kAlertFirstButtonReturn + 2.
    EXPECT_EQ(host::PressAlertButton(shown->alert, pressed), kAlertFirstButtonReturn + pressed);
    EXPECT_EQ(responses, (std::vector<long>{kAlertFirstButtonReturn + pressed}));
    EXPECT_TRUE(onMain);
    // The alert is gone although shown is still in scope, so the host's description of a shown
    // alert does not own it.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(host::PressAlertButton(shown->alert, pressed), 0);  // gone: nothing
    EXPECT_EQ(responses.size(), 1u);
  }
}

TEST(AlertTest, BeginWithoutAWindowOrWhileShownAbortsAtOnce) {
  host::CreateApplication();
  auto parent = host::CreateWindow(MakeRect(0, 0, 800, 600));
  Ref<Alert> alert = Alert::Create();
  std::vector<long> responses;
  alert->beginSheetModalForWindow(nullptr, [&](long r) { responses.push_back(r); });
  EXPECT_EQ(responses, (std::vector<long>{kModalResponseAbort}));
  alert->beginSheetModalForWindow(parent.get(), [&](long r) { responses.push_back(r); });
  // The second begin aborts only its own completion. The first sheet stays up with its completion
  // pending, and the alert is not queued behind itself.
  alert->beginSheetModalForWindow(parent.get(), [&](long r) { responses.push_back(r); });
  EXPECT_EQ(responses, (std::vector<long>{kModalResponseAbort, kModalResponseAbort}));
  EXPECT_TRUE(parent->waitingSheets().empty());
  // Ending the panel through its parent reaches the first begin's completion, which makes the
  // third response: two aborts, then the stop.
  parent->endSheet(alert->window().get(), kModalResponseStop);
  EXPECT_EQ(responses.back(), kModalResponseStop);
  EXPECT_EQ(responses.size(), 3u);
}

TEST(TerminateTest, HandlerRunsOnceAndOnTheMainThread) {
  Application& app = host::CreateApplication();
  int calls = 0;
  bool onMain = false;
  host::SetTerminateHandler([&] {
    ++calls;
    onMain = dispatch::IsMainThread();
  });
  // Joining first means terminate has already returned when the count is checked. It must not wait
  // for the handler, since the main thread is blocked in join and could never run it.
  std::thread([&] { app.terminate(); }).join();
  EXPECT_EQ(calls, 0);  // queued for the main thread
  host::Drain();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onMain);
  // The handler is used up by the first run, so this later call, made on the main thread, leaves
  // the count at 1.
  app.terminate();
  host::Drain();
  EXPECT_EQ(calls, 1);
}

TEST(UTF8Test, OnlyWellFormedTextsMakeStrings) {
  const struct {
    const char* name;
    const char* text;
    bool valid;
  } kCases[] = {
      {"empty", "", true},
      {"ASCII", "Quit", true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x9C\x93", true},
      {"four bytes", "\xF0\x9F\x90\xBE", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"bad continuation", "\xC3\x28", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"cut at the end", "ok \xE2\x82", false},
      {"FF", "\xFF", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both conversions must accept and refuse the same texts. The empty text counts as valid, so
    // it gives a string that holds nothing, not a missing one.
    EXPECT_EQ(StringWithUTF8String(c.text).has_value(), c.valid);
    EXPECT_EQ(UTF8String(c.text) != nullptr, c.valid);
  }
  EXPECT_FALSE(StringWithUTF8String(nullptr));
}

}  // namespace
