// The player's keys as a window routes them to the game: O opens the panel
// and the chosen photo becomes the picture, R starts and finishes
// recordings, T puts the frame on screen into the timelapse, Escape shows
// the quit alert as a sheet. Played here on the headless backend, frame by
// frame as a frame callback would.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "game.h"
#include "libraries.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/host_alert.h"
#include "platform/host_snapshot.h"
#include "platform/open_panel.h"
#include "shell.h"
#include "temp_dir.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

class DemoKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    host::CreateApplication();
    host::GameWindowOptions options;
    options.size = {1280, 720};
    window_ = host::CreateGameWindow(options);
    fs::create_directories(dir_.path("out/snapshots"));
    game_ = std::make_unique<demo::Game>(libs_, *window_, dir_.path("out"));
    game_->begin(false);
    start_ = CurrentMediaTime();
  }
  void TearDown() override { host::SetOpenPanelResponder(nullptr); }

  // Plays frames for a while on the real clock, as a frame callback would.
  void play(double seconds) {
    const double until = CurrentMediaTime() + seconds;
    while (CurrentMediaTime() < until) frames(1);
  }
  // Plays count frames, however long they take.
  void frames(int count) {
    for (int i = 0; i < count; ++i) {
      host::RunOnce();
      ASSERT_TRUE(game_->frame(CurrentMediaTime() - start_));
      SleepForTimeInterval(1 / 30.0);
    }
  }
  double now() const { return CurrentMediaTime() - start_; }
  // The picture's box's middle on screen (outside its hole).
  bool pictureIsMagenta() {
    Ref<Image> frame = host::RenderWindow(*window_, CurrentMediaTime());
    uint8_t px[4];
    host::PixelAt(*frame, 1000, 250, px);
    return px[0] > 200 && px[1] < 60 && px[2] > 200;
  }
  int framesIn(const std::string& movie) {
    const CommandResult r = RunCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 " + Quote(movie));
    return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
  }

  TempDir dir_{"hm-demo-keys"};
  demo::Libraries libs_{HM_PLUGIN_DIR};
  Ref<Window> window_;
  std::unique_ptr<demo::Game> game_;
  double start_ = 0;
};

TEST_F(DemoKeys, OpenPhotoShowsTheChosenFileAndACancelChangesNothing) {
  ASSERT_TRUE(libs_.panel.complete && game_->picture());
  const std::string photo = dir_.path("magenta.jpg");
  {
    auto data = Data::Create(640 * 400 * 4);
    for (size_t i = 0; i < 640 * 400; ++i) {
      uint8_t* p = data->mutableBytes() + i * 4;
      p[0] = 255, p[1] = 0, p[2] = 255, p[3] = 255;
    }
    Ref<Image> image = Image::Create(640, 400, 8, 32, 640 * 4,
                                     ColorSpace::CreateWithName(kColorSpaceSRGB),
                                     BitmapInfo(AlphaInfo::Last), data);
    ASSERT_TRUE(host::WriteJPEG(*image, photo, 95));
  }
  play(1.0);  // the sample photo decoded, placed and faded in
  ASSERT_FALSE(pictureIsMagenta());

  std::optional<host::OpenPanelShown> shown;
  bool choose = false;
  host::SetOpenPanelResponder([&](const host::OpenPanelShown& panel) {
    shown = panel;
    if (choose)
      host::AnswerOpenPanel(kModalResponseOK, {photo});
    else
      host::AnswerOpenPanel(kModalResponseCancel);
  });
  game_->press(demo::Key::OpenPhoto, now());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->message, "Choose a photo for the picture.");
  play(1.0);
  EXPECT_FALSE(pictureIsMagenta()) << "a cancelled panel changed the picture";

  choose = true;
  game_->press(demo::Key::OpenPhoto, now());
  play(1.0);
  EXPECT_TRUE(pictureIsMagenta()) << "the chosen photo is not the picture";
  EXPECT_EQ(game_->failures(), 0);
}

TEST_F(DemoKeys, RecordStartsAndFinishesEachRecordingAndSnapshotsMakeATimelapse) {
  ASSERT_TRUE(game_->recording() && game_->timelapse());
  frames(5);
  EXPECT_FALSE(game_->recording()->running()) << "recording before R";
  game_->press(demo::Key::Record, now());
  frames(12);
  const int firstAppended = game_->recording()->appended();
  game_->press(demo::Key::Snapshot, now());
  game_->press(demo::Key::Record, now());
  frames(5);
  game_->press(demo::Key::Snapshot, now());
  game_->press(demo::Key::Record, now());  // a second recording, finished by the end
  frames(8);
  const int secondAppended = game_->recording()->appended();
  game_->end();

  const std::string first = dir_.path("out/play.mp4"), second = dir_.path("out/play-2.mp4");
  EXPECT_EQ(game_->movies(), (std::vector<std::string>{first, second}));
  // Each holds the frames appended while it ran (the rest the recorder
  // dropped, as a real-time recording does when it falls behind).
  EXPECT_GT(firstAppended, 0);
  EXPECT_GT(secondAppended, 0);
  EXPECT_EQ(framesIn(first), firstAppended);
  EXPECT_EQ(framesIn(second), secondAppended);
  EXPECT_EQ(game_->timelapse()->snapshots(), 2);
  EXPECT_EQ(framesIn(dir_.path("out/timelapse.mp4")), 2);
  EXPECT_EQ(game_->failures(), 0);
}

TEST_F(DemoKeys, EscapeShowsTheQuitAlertAsASheetOnceAtATime) {
  ASSERT_TRUE(game_->quitAlert());
  play(0.2);
  game_->press(demo::Key::Quit, now());
  game_->press(demo::Key::Quit, now());  // a second Escape while it is up
  play(0.2);
  std::optional<host::AlertInfo> up = game_->quitAlert()->onScreen();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->sheetParent, window_.get());
  EXPECT_EQ(up->messageText, "Leave the meadow?");
  EXPECT_EQ(up->buttons, (std::vector<std::string>{"Stay", "Quit"}));
  EXPECT_EQ(game_->quitAlert()->times(), 1);
  // Stay closes it and the play goes on; Escape shows it again.
  EXPECT_EQ(host::PressAlertButton(up->alert, 0), kAlertFirstButtonReturn);
  play(0.1);
  EXPECT_FALSE(game_->quitAlert()->onScreen());
  game_->press(demo::Key::Quit, now());
  EXPECT_TRUE(game_->quitAlert()->onScreen());
  EXPECT_EQ(game_->quitAlert()->times(), 2);
}

}  // namespace
