// The quit alert and the open panel on the desktop backend, answered with
// the keyboard as a user would: the alert as its own dialog window over the
// game window, the panel as GTK's file chooser.
#include <atomic>
#include <fstream>
#include <thread>

#include "desktop_fixture.h"
#include "libraries.h"
#include "platform/alert.h"
#include "platform/host.h"
#include "platform/open_panel.h"
#include "temp_dir.h"

using namespace platform;

namespace {

class DesktopDialogTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host::GameWindowOptions options;
    options.size = {640, 360};
    window = host::CreateGameWindow(options);
    window->setTitle("Hollowmere dialog test");
    ASSERT_FALSE(WaitForWindowNamed("^Hollowmere dialog test$").empty());
    host::SetTerminateHandler([this] { ++quits; });
  }

  // Gives the X window the keyboard and types keys (xdotool key names).
  static void Keys(const std::string& windowId, const std::string& keys) {
    Xdotool("windowfocus --sync " + windowId);
    Xdotool("key --delay 60 " + keys);
  }

  demo::Libraries libs{HM_PLUGIN_DIR};
  Ref<Window> window;
  int quits = 0;
};

TEST_F(DesktopDialogTest, QuitAlertIsADialogWhoseDefaultStaysAndWhoseSecondButtonQuitsOnce) {
  auto& alert = libs.alert;
  ASSERT_TRUE(alert.complete);
  ASSERT_EQ(alert.Show("Leave Hollowmere?", "Your critters will wait.", "Stay", "Quit"), 1);
  std::string dialog = WaitForWindowNamed("^Leave Hollowmere\\?$");
  ASSERT_FALSE(dialog.empty()) << "no dialog window titled with the alert's text";
  EXPECT_EQ(alert.IsOpen(), 1);

  Keys(dialog, "Return");  // the default, first button
  ASSERT_TRUE(host::RunUntil([&] { return alert.IsOpen() == 0; }, 5));
  EXPECT_TRUE(WaitForNoWindowNamed("^Leave Hollowmere\\?$"));
  Pump(0.3);
  EXPECT_EQ(quits, 0);

  ASSERT_EQ(alert.Show("Leave Hollowmere?", "Your critters will wait.", "Stay", "Quit"), 1);
  dialog = WaitForWindowNamed("^Leave Hollowmere\\?$");
  ASSERT_FALSE(dialog.empty());
  Keys(dialog, "Tab Return");  // the focus moves to the second button
  ASSERT_TRUE(host::RunUntil([&] { return quits > 0; }, 5));
  EXPECT_EQ(alert.IsOpen(), 0);
  Pump(0.5);
  EXPECT_EQ(quits, 1);
}

// A sheet begun while another is up waits, here as headless: its dialog
// comes only when the first sheet has ended.
TEST_F(DesktopDialogTest, AQueuedSheetWaitsForTheOneBeforeIt) {
  std::vector<long> responses;
  Ref<Alert> first = Alert::Create(), second = Alert::Create();
  first->setMessageText("First sheet");
  second->setMessageText("Second sheet");
  for (const Ref<Alert>& a : {first, second}) {
    a->addButtonWithTitle("OK");
    a->addButtonWithTitle("Cancel");
    a->beginSheetModalForWindow(window.get(), [&](long r) { responses.push_back(r); });
  }
  const std::string one = WaitForWindowNamed("^First sheet$");
  ASSERT_FALSE(one.empty());
  Pump(0.3);
  EXPECT_TRUE(Xdotool("search --onlyvisible --name '^Second sheet$'").empty());
  Keys(one, "Return");
  const std::string two = WaitForWindowNamed("^Second sheet$");
  ASSERT_FALSE(two.empty());
  EXPECT_TRUE(WaitForNoWindowNamed("^First sheet$"));
  Keys(two, "Tab Return");
  ASSERT_TRUE(host::RunUntil([&] { return responses.size() == 2; }, 5));
  EXPECT_EQ(responses, (std::vector<long>{kAlertFirstButtonReturn, kAlertSecondButtonReturn}));
}

// Without a game window the alert floats in a dialog of its own; as on the
// platform, its buttons neither close it nor quit, and HMAlert_Close does.
TEST_F(DesktopDialogTest, AFloatingAlertStaysUntilClosed) {
  window->orderOut();
  host::SetMainWindow(nullptr);
  host::SetKeyWindow(nullptr);
  ASSERT_TRUE(WaitForNoWindowNamed("^Hollowmere dialog test$"));
  // Out of the window list too, so the alert finds no parent at all.
  Application::Shared()->removeWindow(window.get());
  auto& alert = libs.alert;
  ASSERT_EQ(alert.Show("Floating alert", nullptr, nullptr, nullptr), 1);
  const std::string dialog = WaitForWindowNamed("^Floating alert$");
  ASSERT_FALSE(dialog.empty());
  Keys(dialog, "Tab Return");
  Pump(0.5);
  EXPECT_EQ(alert.IsOpen(), 1);
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(Xdotool("search --onlyvisible --name '^Floating alert$'").empty());
  alert.Close();
  EXPECT_EQ(alert.IsOpen(), 0);
  EXPECT_TRUE(WaitForNoWindowNamed("^Floating alert$"));
}

class DesktopPanelTest : public DesktopDialogTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Not a fault of ours to find: the chooser draws its icons on GLib's
    // worker threads through cairo, all uninstrumented, and cairo's memory
    // handed between them looks like a race.
    GTEST_SKIP() << "GTK's file chooser works on GLib's threads through cairo, which "
                    "ThreadSanitizer cannot see into; the chooser is not tested under it.";
#endif
    DesktopDialogTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openPanel = reinterpret_cast<int32_t (*)(const char*, const char*, char*, int32_t)>(
        libs.captureLibrary.find("HMCapture_OpenPanel"));
    ASSERT_NE(openPanel, nullptr);
    // A real PNG (the smallest there is) and a text file.
    const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
        0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
        0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
        0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    photo = dir.dir() + "/photo.png";
    std::ofstream(photo, std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
    notes = dir.dir() + "/notes.txt";
    std::ofstream(notes) << "not a picture\n";

    folder = dir.dir() + "/album";
    std::filesystem::create_directory(folder);
  }

  // Runs the panel on the main thread, as the game does, while user() types
  // from another thread.
  int32_t RunPanel(const std::function<void()>& user, char* result, int32_t size) {
    std::thread person([&] {
      user();
      // A person who gave up still ends the panel, so a failing test fails
      // instead of waiting for ever.
      for (int i = 0; i < 100 && host::RunningOpenPanel(); ++i) usleep(50000);
      if (host::RunningOpenPanel()) host::AnswerOpenPanel(kModalResponseCancel);
    });
    const int32_t r = openPanel(dir.dir().c_str(), "Pick a photo", result, size);
    person.join();
    return r;
  }

  // Types a path into the chooser's location entry and presses Return.
  static void TypePath(const std::string& chooser, const std::string& path) {
    Xdotool("windowfocus --sync " + chooser);
    Xdotool("key --delay 80 ctrl+l");
    usleep(400000);  // the location entry opens
    Xdotool("type --delay 30 " + Quote(path));
    usleep(400000);  // its completion settles
    Xdotool("key --delay 300 Return");
  }

  // Waits (from the person's thread) up to seconds for the chooser; "" when
  // none came.
  static std::string Chooser(double seconds = 10) {
    for (int i = 0; i < seconds * 10; ++i) {
      std::string id = Xdotool("search --onlyvisible --name '^Pick a photo'");
      if (const auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
      if (!id.empty()) return id;
      usleep(100000);
    }
    return "";
  }

  int32_t (*openPanel)(const char*, const char*, char*, int32_t) = nullptr;
  TempDir dir;
  std::string photo, notes, folder;
};

TEST_F(DesktopPanelTest, ATypedPhotoIsAnsweredAfterAFolderAndATextFileAreRefused) {
  char result[4096] = "untouched";
  bool stayedUp = false;
  std::atomic<int> refusedByRules{0};
  const int32_t r = RunPanel(
      [&] {
        std::string chooser = Chooser();
        if (chooser.empty()) return;
        TypePath(chooser, folder);  // a folder: the chooser goes into it
        TypePath(chooser, notes);   // not an image: the chooser stays
        usleep(800000);
        // What the chooser hands back goes through the panel's own rules,
        // which refuse a folder and a text file and keep the chooser up.
        for (const std::string& p : {folder, notes}) {
          std::string why;
          refusedByRules += !host::AnswerOpenPanel(kModalResponseOK, {p}, &why) && !why.empty();
        }
        chooser = Chooser();
        stayedUp = !chooser.empty();
        if (stayedUp) TypePath(chooser, photo);
        // Whatever happened, the panel ends.
        for (int i = 0; i < 50 && !Chooser(0.1).empty(); ++i) usleep(100000);
        if (!Chooser(0.1).empty()) Xdotool("key Escape");
      },
      result, sizeof result);
  EXPECT_TRUE(stayedUp);
  EXPECT_EQ(refusedByRules, 2);
  ASSERT_EQ(r, 1) << result;
  EXPECT_EQ(std::string(result), photo + "\n");
}

TEST_F(DesktopPanelTest, EscapeCancelsWithZero) {
  char result[64] = "untouched";
  const int32_t r = RunPanel(
      [&] {
        const std::string chooser = Chooser();
        if (chooser.empty()) return;
        Xdotool("windowfocus --sync " + chooser);
        Xdotool("key --delay 200 Escape");
      },
      result, sizeof result);
  EXPECT_EQ(r, 0);
  EXPECT_STREQ(result, "untouched");
}

}  // namespace
