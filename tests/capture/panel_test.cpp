// The file picker through its export, the open panel answered through the
// host API.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture_api.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/open_panel.h"
#include "platform/utf8.h"
#include "temp_dir.h"

namespace {

using platform::host::OpenPanelShown;

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The export returns 0 without showing a panel when no application exists, so this comes
    // before any test body.
    platform::host::CreateApplication();
    // Time now moves only when a test advances it, so a timer cannot fire by chance.
    platform::host::SetManualClock(100.0);
    api = LoadCapture();
    image = dir.path("shot.png");
    movie = dir.path("clip.mp4");
    text = dir.path("notes.txt");
    // Real first bytes, so the MIME database judges contents as well as names.
    std::ofstream(image, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // The explicit length keeps the embedded zero bytes, which would otherwise end the string at
    // once. The literal is split after \x18 because the f of ftyp is a hex digit and would join
    // the escape.
    std::ofstream(movie, std::ios::binary) << std::string("\0\0\0\x18" "ftypisom\0\0\0\0isomavc1", 24);
    std::ofstream(text) << "just words\n";
  }
  // Responders capture the fixture or a test's locals by address, so none may stay installed after
  // the test.
  void TearDown() override { platform::host::SetOpenPanelResponder(nullptr); }

  // A responder that answers every panel at once and keeps what it saw.
  void AnswerWith(long response, std::vector<std::string> paths) {
    // response and paths are captured by value because AnswerWith returns before any panel opens.
    platform::host::SetOpenPanelResponder([this, response, paths](const OpenPanelShown& panel) {
      shown = panel;
      std::string why;
      answered = platform::host::AnswerOpenPanel(response, paths, &why);
      refusal = why;
    });
  }

  std::unique_ptr<CaptureApi> api;
  TempDir dir{"hm-panel"};
  std::string image, movie, text;
  // Empty until a responder has run, which tells a panel that was never shown from one shown with
  // blank settings.
  std::optional<OpenPanelShown> shown;
  bool answered = false;
  std::string refusal;
};

TEST_F(PanelTest, WithoutAResponderThePanelCancelsAtOnce) {
  char buffer[64] = "untouched";
  // A result of 0 covers both cancelling and showing no panel. The prefilled text proves that the
  // buffer was not written.
  EXPECT_EQ(api->OpenPanel(dir.dir().c_str(), "Pick", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "untouched");
}

TEST_F(PanelTest, ThePanelShowsItsSettingsAndCancelLeavesTheBuffer) {
  AnswerWith(platform::kModalResponseCancel, {});
  char buffer[64] = "untouched";
  EXPECT_EQ(api->OpenPanel(dir.dir().c_str(), "Add to the report", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "untouched");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->canChooseFiles);
  EXPECT_FALSE(shown->canChooseDirectories);
  EXPECT_TRUE(shown->allowsMultipleSelection);
  EXPECT_EQ(shown->message, "Add to the report");
  EXPECT_EQ(shown->prompt, "Include");
  EXPECT_EQ(shown->allowedContentTypes, (std::vector<std::string>{"public.image", "public.movie"}));
  EXPECT_EQ(shown->directory, dir.dir());
  EXPECT_TRUE(shown->directoryIsFolder);
  EXPECT_TRUE(shown->onMainThread);
  EXPECT_EQ(shown->thread, std::this_thread::get_id());
}

TEST_F(PanelTest, ChosenFilesComeBackInOrderWhenTheyFit) {
  AnswerWith(platform::kModalResponseOK, {movie, image});
  // Every path ends with a newline, the last one included. The terminator comes on top, so the
  // smallest buffer that fits is length + 1.
  const std::string expected = movie + "\n" + image + "\n";
  const int32_t length = int32_t(expected.size());
  const struct {
    const char* name;
    int32_t size;
    int32_t result;
  } kCases[] = {
      {"one byte more than the text", length + 1, 2},
      {"the text's length: no room for the terminator", length, -1},
      {"zero", 0, -1},
      {"negative", -4, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The x filling makes stray writes visible. On success c_str() stops at the terminator the
    // export wrote, so equality also proves that it directly follows the last newline; on failure
    // the whole filling must be unchanged.
    std::string buffer(size_t(length) + 8, 'x');  // its terminator follows
    const std::string before = buffer;
    EXPECT_EQ(api->OpenPanel(dir.dir().c_str(), "Pick", buffer.data(), c.size), c.result);
    EXPECT_EQ(std::string(buffer.c_str()), c.result > 0 ? expected : before);
  }
  // 4096 would be ample room, so only the null pointer can cause this -1.
  EXPECT_EQ(api->OpenPanel(dir.dir().c_str(), "Pick", nullptr, 4096), -1);  // no buffer
}

// The panel's rules hold on the host's answer: what the user could not have
// picked is refused and the panel waits on.
TEST_F(PanelTest, AnswersThatBreakThePanelsRulesAreRefused) {
  // A real PNG whose name is not UTF-8: the game could not read its path.
  const std::string latin1 = dir.path("caf\xe9 au lait.png");
  std::ofstream(latin1, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
      {"a folder", {dir.dir()}},
      {"a name that is not UTF-8", {latin1}},
      {"a name that is not UTF-8 after a good one", {image, latin1}},
      {"a text file", {text}},
      {"a missing file", {dir.path("gone.png")}},
      {"OK with no file", {}},
  };
  std::vector<std::string> refusals;
  platform::host::SetOpenPanelResponder([&](const OpenPanelShown&) {
    for (const auto& [name, paths] : refused) {
      std::string why;
      EXPECT_FALSE(platform::host::AnswerOpenPanel(platform::kModalResponseOK, paths, &why)) << name;
      refusals.push_back(why);
    }
    EXPECT_TRUE(platform::host::AnswerOpenPanel(platform::kModalResponseOK, {image}));
  });
  char buffer[512];
  EXPECT_EQ(api->OpenPanel(dir.dir().c_str(), "Pick", buffer, sizeof buffer), 1);
  EXPECT_EQ(std::string(buffer), image + "\n");
  EXPECT_TRUE(platform::IsValidUTF8(buffer));
  ASSERT_EQ(refusals.size(), refused.size());
  for (const auto& why : refusals) EXPECT_FALSE(why.empty());

  // Several files on a panel without multiple selection, straight on the model.
  platform::host::SetOpenPanelResponder([&](const OpenPanelShown&) {
    std::string why;
    EXPECT_FALSE(platform::host::AnswerOpenPanel(platform::kModalResponseOK, {image, movie}, &why));
    EXPECT_NE(why.find("one item"), std::string::npos) << why;
    platform::host::AnswerOpenPanel(platform::kModalResponseCancel);
  });
  auto panel = platform::OpenPanel::Create();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->runModal(), platform::kModalResponseCancel);
  EXPECT_TRUE(panel->URLs().empty());
}

// A FIFO is refused without being opened for reading, which would wait for
// a writer while the panel and the game's call wait for the answer. A
// watchdog writes to a FIFO that is still being read after a while, so the
// old fault shows as a failure, not a hang.
TEST_F(PanelTest, FifosAreRefusedWithoutWaitingForAWriter) {
  std::vector<std::string> fifos = {dir.path("pipe"), dir.path("pipe.png")};
  for (const auto& f : fifos) ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
  std::string link = dir.path("link.png");
  ASSERT_EQ(symlink(image.c_str(), link.c_str()), 0);
  std::atomic<bool> done{false}, unblocked{false};
  std::thread watchdog([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (std::chrono::steady_clock::now() < until) continue;
      for (const auto& f : fifos) {
        int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK);  // succeeds only with a reader
        if (fd >= 0) {
          unblocked = true;
          close(fd);
        }
      }
    }
  });
  std::vector<std::string> refusals;
  platform::host::SetOpenPanelResponder([&](const OpenPanelShown&) {
    for (const auto& f : fifos) {
      std::string why;
      EXPECT_FALSE(platform::host::AnswerOpenPanel(platform::kModalResponseOK, {f}, &why)) << f;
      refusals.push_back(why);
    }
    // A link to a regular picture is a file like any other.
    EXPECT_TRUE(platform::host::AnswerOpenPanel(platform::kModalResponseOK, {link}));
  });
  char buffer[512];
  EXPECT_EQ(api->OpenPanel(dir.dir().c_str(), "Pick", buffer, sizeof buffer), 1);
  done = true;
  watchdog.join();
  EXPECT_FALSE(unblocked) << "a FIFO was opened for reading";
  EXPECT_EQ(std::string(buffer), link + "\n");
  for (const auto& why : refusals) EXPECT_NE(why.find("Not a regular file"), std::string::npos) << why;
  EXPECT_FALSE(platform::ContentType::Image().conformsFile(fifos[1]));
}

// While the panel is open the main loop keeps turning: main-queue work and
// timers run, and an answer from another thread ends the panel.
TEST_F(PanelTest, ModalPanelKeepsTheMainLoopRunningUntilAnotherThreadAnswers) {
  // Set by the main loop and polled by the answering thread, hence atomic.
  std::atomic<bool> taskRan{false}, timerFired{false};
  std::thread answerer;
  platform::host::SetOpenPanelResponder([&](const OpenPanelShown&) {
    namespace dispatch = platform::dispatch;
    dispatch::MainQueue().async([&] { taskRan = true; });
    // Due one second ahead on the manual clock, so it stays pending until the answering thread
    // advances time by two.
    dispatch::MainQueue().after(dispatch::MakeTime(dispatch::kTimeNow, dispatch::kNanosecondsPerSecond),
                                [&] { timerFired = true; });
    // The waiting is done on a second thread because the responder has to return before the main
    // loop can run the queued work. The order matters: the clock moves after the task has run, and
    // the answer comes after the timer, since an earlier answer could end the panel with the timer
    // still pending. If the loop stood still, the test would hang here.
    answerer = std::thread([&] {
      while (!taskRan) std::this_thread::yield();
      platform::host::AdvanceClock(2.0);
      while (!timerFired) std::this_thread::yield();
      platform::host::AnswerOpenPanel(platform::kModalResponseOK, {image, movie});
    });
  });
  char buffer[512];
  EXPECT_EQ(api->OpenPanel(dir.dir().c_str(), "Pick", buffer, sizeof buffer), 2);
  // The thread uses this function's locals by reference and must end before they do.
  answerer.join();
  EXPECT_TRUE(taskRan);
  EXPECT_TRUE(timerFired);
  EXPECT_EQ(std::string(buffer), image + "\n" + movie + "\n");
}

// A caller on another thread waits while the panel runs on the main thread.
TEST_F(PanelTest, CallerOnAnotherThreadGetsThePanelOnTheMainThread) {
  AnswerWith(platform::kModalResponseOK, {image});
  // -9 means no result yet; the export's results here are 0, -1 or a count of files.
  std::atomic<int32_t> result{-9};
  char buffer[512] = "";
  std::thread caller([&] { result = api->OpenPanel(dir.dir().c_str(), "Pick", buffer, sizeof buffer); });
  // The main thread has to turn its loop here. Joining first would deadlock, as the caller waits
  // for a panel that only this thread can run.
  ASSERT_TRUE(platform::host::RunUntil([&] { return result != -9; }, 30));
  caller.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(std::string(buffer), image + "\n");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->onMainThread);
  EXPECT_EQ(shown->thread, std::this_thread::get_id());
}

TEST_F(PanelTest, MissingOrBadTextsLeaveTheirSettingsUnset) {
  AnswerWith(platform::kModalResponseCancel, {});
  // The byte 0xFF never occurs in valid UTF-8. The closing 0 makes the array a C string.
  const char bad[] = {'a', char(0xFF), 'b', 0};
  const struct {
    const char* name;
    const char* directory;
    const char* message;
  } kCases[] = {{"null", nullptr, nullptr}, {"not UTF-8", bad, bad}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Otherwise the second case could pass on the panel recorded by the first.
    shown.reset();
    char buffer[16];
    // Here 0 comes from the cancel answer: bad texts do not stop the panel from being shown, as
    // the next check confirms.
    EXPECT_EQ(api->OpenPanel(c.directory, c.message, buffer, sizeof buffer), 0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->message, "");
    EXPECT_EQ(shown->directory, "");
  }
}

// Content types come from the shared MIME database, by name and by contents.
TEST_F(PanelTest, ContentTypesFollowTheMimeDatabase) {
  const auto& imageType = platform::ContentType::Image();
  const auto& movieType = platform::ContentType::Movie();
  std::string jpeg = dir.path("photo.jpeg"), mkv = dir.path("clip.mkv"), noName = dir.path("blob");
  std::ofstream(jpeg, std::ios::binary) << std::string("\xFF\xD8\xFF\xE0", 4);
  std::ofstream(mkv, std::ios::binary) << std::string("\x1A\x45\xDF\xA3", 4);
  // A PNG signature under a name without an extension, so only the contents can identify it.
  std::ofstream(noName, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  const struct {
    std::string path;
    bool isImage, isMovie;
  } kCases[] = {{image, true, false}, {jpeg, true, false}, {noName, true, false},
                {movie, false, true}, {mkv, false, true},  {text, false, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // Both types are checked for every file, so one that matched image and movie alike would fail.
    EXPECT_EQ(imageType.conformsFile(c.path), c.isImage);
    EXPECT_EQ(movieType.conformsFile(c.path), c.isMovie);
  }
}

}  // namespace

// No application object: the panel returns 0 at once (a process of its own
// under CTest, so no application exists yet).
TEST(PanelWithoutApplication, ReturnsZeroAtOnce) {
  // A plain TEST without the fixture, whose SetUp would create the application that must be absent
  // here.
  auto api = LoadCapture();
  char buffer[16] = "untouched";
  EXPECT_EQ(api->OpenPanel("/tmp", "Pick", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "untouched");
}
