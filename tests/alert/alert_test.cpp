// The quit alert through the exports, as the game calls them, with the user's
// button presses made through the host.
#include <gtest/gtest.h>

#include <thread>

#include "game_window_fixture.h"
#include "platform/alert.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/host_alert.h"
#include "plugin_library.h"

using namespace platform;

namespace {

struct AlertApi {
  PluginLibrary lib{"HollowmereCritters"};
  int32_t (*Show)(const char*, const char*, const char*, const char*) =
      lib.get<int32_t(const char*, const char*, const char*, const char*)>("HMAlert_Show");
  void (*Close)() = lib.get<void()>("HMAlert_Close");
  int32_t (*IsOpen)() = lib.get<int32_t()>("HMAlert_IsOpen");
};

// Counts the terminate requests that reach the host, and on which thread.
struct TerminateCounter {
  int calls = 0;
  bool allOnMain = true;
  void install() {
    host::SetTerminateHandler([this] {
      ++calls;
      allOnMain = allOnMain && dispatch::IsMainThread();
    });
  }
};

class QuitAlertTest : public GameWindowTest {
 protected:
  void SetUp() override {
    GameWindowTest::SetUp();
    terminate.install();
  }
  host::AlertInfo Shown() {
    auto shown = host::ShownAlert();
    EXPECT_TRUE(shown.has_value());
    return shown.value_or(host::AlertInfo{});
  }

  AlertApi api;
  TerminateCounter terminate;
};

TEST_F(QuitAlertTest, FourNullsShowAWarningSheetOnTheMainWindow) {
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_EQ(api.Show(nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(api.IsOpen(), 1);
  ASSERT_EQ(host::Alerts().size(), 1u);
  const host::AlertInfo a = Shown();
  EXPECT_EQ(a.style, AlertStyle::Warning);
  EXPECT_EQ(a.messageText, "");
  EXPECT_EQ(a.informativeText, "");
  EXPECT_EQ(a.buttons, (std::vector<std::string>{"OK", "Quit"}));
  EXPECT_EQ(a.sheetParent, window.get());
  EXPECT_EQ(a.level, Window::kNormalLevel);
  // Attached at the top of the 1280 by 720 game window, centred across it.
  EXPECT_EQ(a.frame, MakeRect((1280 - 420) / 2, 720 - 160, 420, 160));
  EXPECT_EQ(window->attachedSheet().get(), host::Alerts()[0].alert->window().get());
  // The game window stays main.
  EXPECT_EQ(Application::Shared()->mainWindow(), window.get());
  EXPECT_EQ(terminate.calls, 0);
}

TEST_F(QuitAlertTest, SecondShowWhileOpenKeepsTheFirstAlertAndItsTexts) {
  EXPECT_EQ(api.Show("Leave the meadow?", "Your critters are saved.", "Stay", "Leave"), 1);
  EXPECT_EQ(api.Show("Other", "Other", "A", "B"), 1);
  const auto alerts = host::Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].messageText, "Leave the meadow?");
  EXPECT_EQ(alerts[0].informativeText, "Your critters are saved.");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Stay", "Leave"}));
  EXPECT_TRUE(window->waitingSheets().empty());
  EXPECT_EQ(api.IsOpen(), 1);
}

TEST_F(QuitAlertTest, ButtonsCloseTheSheetAndOnlyTheSecondQuits) {
  const struct {
    const char* name;
    int button;
    long response;
    int terminations;
  } kCases[] = {
      {"first button", 0, kAlertFirstButtonReturn, 0},
      {"second button", 1, kAlertSecondButtonReturn, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    terminate.calls = 0;
    ASSERT_EQ(api.Show("Quit?", nullptr, nullptr, nullptr), 1);
    const host::AlertInfo a = Shown();
    const Window* panel = a.alert->window().get();
    EXPECT_TRUE(InWindowList(panel));
    EXPECT_EQ(host::PressAlertButton(a.alert, c.button), c.response);
    EXPECT_EQ(api.IsOpen(), 0);
    EXPECT_EQ(window->attachedSheet(), nullptr);
    EXPECT_EQ(host::EndedSheetResponses().back(), c.response);
    EXPECT_EQ(terminate.calls, c.terminations);
    // The alert is released with its panel, which leaves the window list.
    EXPECT_TRUE(host::Alerts().empty());
    EXPECT_EQ(Application::Shared()->windows().size(), 1u);
    host::Drain();
    EXPECT_EQ(terminate.calls, c.terminations);  // once, not again later
  }
  EXPECT_TRUE(terminate.allOnMain);
}

TEST_F(QuitAlertTest, CloseDuringTheSheetAbortsItWithoutQuitting) {
  api.Show("Quit?", "", "OK", "Quit");
  api.Close();
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_EQ(window->attachedSheet(), nullptr);
  EXPECT_EQ(host::EndedSheetResponses(), (std::vector<long>{kModalResponseAbort}));
  EXPECT_TRUE(host::Alerts().empty());
  host::Drain();
  EXPECT_EQ(terminate.calls, 0);

  api.Close();  // nothing open: nothing happens
  EXPECT_EQ(host::EndedSheetResponses().size(), 1u);
  // A new alert can be shown after it.
  EXPECT_EQ(api.Show("Again", nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(Shown().messageText, "Again");
}

// Another sheet (say, an open panel) already on the game window: the alert
// waits for it instead of being lost, and closing it while it waits removes
// it for good.
TEST_F(QuitAlertTest, AlertWaitsBehindAnotherSheet) {
  auto other = std::make_shared<Window>(MakeRect(0, 0, 300, 200));
  long otherResponse = 0;
  window->beginSheet(other, [&](long r) { otherResponse = r; });

  api.Show("Quit?", nullptr, nullptr, nullptr);
  EXPECT_EQ(api.IsOpen(), 1);
  ASSERT_EQ(host::Alerts().size(), 1u);
  host::AlertInfo a = host::Alerts()[0];
  EXPECT_FALSE(a.visible);
  EXPECT_EQ(a.sheetParent, window.get());
  EXPECT_EQ(host::PressAlertButton(a.alert, 1), 0);  // not on screen: cannot be pressed

  window->endSheet(other.get(), kModalResponseStop);
  EXPECT_EQ(otherResponse, kModalResponseStop);
  a = Shown();
  EXPECT_EQ(window->attachedSheet().get(), a.alert->window().get());
  host::PressAlertButton(a.alert, 1);
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_EQ(terminate.calls, 1);
}

TEST_F(QuitAlertTest, CloseWhileWaitingRemovesTheAlertWithoutQuitting) {
  auto other = std::make_shared<Window>(MakeRect(0, 0, 300, 200));
  window->beginSheet(other, nullptr);
  api.Show("Quit?", nullptr, nullptr, nullptr);
  api.Close();
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_TRUE(window->waitingSheets().empty());
  EXPECT_EQ(host::EndedSheetResponses(), (std::vector<long>{kModalResponseAbort}));
  EXPECT_TRUE(host::Alerts().empty());
  window->endSheet(other.get(), kModalResponseStop);
  EXPECT_EQ(window->attachedSheet(), nullptr);  // nothing comes up after
  EXPECT_EQ(terminate.calls, 0);
}

TEST_F(QuitAlertTest, MalformedUTF8TextsTakeTheirDefaults) {
  // A bad continuation byte, a surrogate, an overlong slash, a cut-off
  // three-byte character.
  EXPECT_EQ(api.Show("\xC3\x28", "ok \xED\xA0\x80", "\xC0\xAF", "Quit \xE2\x82"), 1);
  const host::AlertInfo a = Shown();
  EXPECT_EQ(a.messageText, "");
  EXPECT_EQ(a.informativeText, "");
  EXPECT_EQ(a.buttons, (std::vector<std::string>{"OK", "Quit"}));
  api.Close();
  // Well-formed texts beyond ASCII stay as they are.
  api.Show("Spiel beenden?", "Fortschritt gespeichert \xE2\x9C\x93", "Bleiben",
           "Beenden \xF0\x9F\x90\xBE");
  EXPECT_EQ(Shown().informativeText, "Fortschritt gespeichert \xE2\x9C\x93");
  EXPECT_EQ(Shown().buttons[1], "Beenden \xF0\x9F\x90\xBE");
}

// ---- Without a window of the game's -----------------------------------------------

class QuitAlertNoWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::CreateApplication();
    terminate.install();
  }
  AlertApi api;
  TerminateCounter terminate;
};

TEST_F(QuitAlertNoWindowTest, FloatsCentredAndKeyWithInertButtonsUntilClosed) {
  EXPECT_EQ(api.Show("Quit?", nullptr, nullptr, nullptr), 1);
  auto shown = host::ShownAlert();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->sheetParent, nullptr);
  EXPECT_EQ(shown->level, Window::kFloatingLevel);
  EXPECT_EQ(shown->frame, MakeRect((1920 - 420) / 2, (1080 - 160) / 2, 420, 160));
  EXPECT_TRUE(shown->key);
  Application& app = *Application::Shared();
  EXPECT_EQ(app.mainWindow(), nullptr);  // a panel never becomes main
  EXPECT_TRUE(InWindowList(shown->alert->window().get()));

  for (int button : {0, 1}) {
    SCOPED_TRACE(button);
    host::PressAlertButton(shown->alert, button);
    host::Drain();
    EXPECT_EQ(api.IsOpen(), 1);
    EXPECT_TRUE(host::ShownAlert());
  }
  EXPECT_EQ(terminate.calls, 0);

  api.Close();
  EXPECT_EQ(api.IsOpen(), 0);
  EXPECT_FALSE(host::ShownAlert());
  EXPECT_TRUE(host::Alerts().empty());
  EXPECT_TRUE(app.windows().empty());
  EXPECT_EQ(app.keyWindow(), nullptr);
  EXPECT_TRUE(host::EndedSheetResponses().empty());
  EXPECT_EQ(terminate.calls, 0);
}

TEST(QuitAlertNoApplication, ShowsOnItsOwnAndCloses) {
  AlertApi api;  // no application object in this process
  EXPECT_EQ(api.Show(nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(api.IsOpen(), 1);
  api.Close();
  EXPECT_EQ(api.IsOpen(), 0);
}

// Main window first, then the key window, then the first window made, shown
// or not.
TEST_F(QuitAlertNoWindowTest, ParentIsTheMainThenKeyThenFirstWindow) {
  auto first = host::CreateWindow(MakeRect(0, 0, 640, 480));
  auto second = host::CreateWindow(MakeRect(0, 0, 800, 600));
  auto third = host::CreateWindow(MakeRect(0, 0, 1024, 768));
  const struct {
    const char* name;
    Window* main;
    Window* key;
    Window* expected;
  } kCases[] = {
      {"main and key", second.get(), third.get(), second.get()},
      {"key only", nullptr, third.get(), third.get()},
      {"neither", nullptr, nullptr, first.get()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host::SetMainWindow(c.main);
    host::SetKeyWindow(c.key);
    api.Show("Quit?", nullptr, nullptr, nullptr);
    auto shown = host::ShownAlert();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->sheetParent, c.expected);
    EXPECT_EQ(c.expected->attachedSheet().get(), shown->alert->window().get());
    api.Close();
    EXPECT_EQ(c.expected->attachedSheet(), nullptr);
  }
}

}  // namespace
