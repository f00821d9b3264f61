// The headless play: a 1280 by 720 game window on the real media clock,
// frames paced by this loop, the user played by a script (player.h), and
// every library doing its part through the game (game.h):
// - critters walking over a scrolling landscape, on the ground wherever the
//   camera goes (critters.h, scene.h);
// - the sample photo as a picture in a box with a rounded hole, panning,
//   zoomed by the pinch and faded out near the end (picture.h);
// - every frame recorded into <out>/play.mp4 (recorder.h);
// - a snapshot every second into <out>/timelapse.mp4 (timelapse.h);
// - a pinch and a scroll polled from GesturePad every frame (gestures.h);
// - a command buffer a frame for the GPU watch (gpu_watch.h);
// - at the end the quit alert as a sheet on the game window, answered with
//   its Quit button, which ends the play through the terminate handler
//   (alert.h);
// and then a summary and <out>/contact_sheet.png. A feature whose library
// or exports this build lacks is skipped with a line that says so.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "alert.h"
#include "contact_sheet.h"
#include "game.h"
#include "libraries.h"
#include "play.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "player.h"
#include "scene.h"
#include "status_line.h"
#include "summary.h"

namespace fs = std::filesystem;
using namespace platform;

namespace demo {

namespace {

// Empties what an earlier run left in the out folder; false when the folder
// cannot be made.
bool PrepareOut(const std::string& out) {
  std::error_code error;
  fs::create_directories(out + "/snapshots", error);
  if (error) {
    std::fprintf(stderr, "hollowmere-demo: cannot make %s: %s\n", out.c_str(),
                 error.message().c_str());
    return false;
  }
  for (const char* stale : {"/play.mp4", "/timelapse.mp4", "/contact_sheet.png"})
    fs::remove(out + stale, error);
  for (const auto& entry : fs::directory_iterator(out + "/snapshots", error))
    fs::remove(entry.path(), error);
  return true;
}

std::string Seconds(double t) {
  char text[32];
  std::snprintf(text, sizeof text, "%4.1f s", t);
  return text;
}

}  // namespace

int Play(const PlayOptions& options) {
  const std::string& out = options.out;
  if (!PrepareOut(out)) return 1;

  std::printf("hollowmere-demo: %d seconds of play, libraries from %s\n",
              static_cast<int>(options.seconds), options.plugins.c_str());
  Libraries libs(options.plugins);
  for (const Library* l : {&libs.critterLibrary, &libs.timelapseLibrary, &libs.captureLibrary,
                           &libs.trackpadLibrary}) {
    if (l->loaded())
      std::printf("  loaded %s from %s\n", l->name().c_str(), l->file().c_str());
    else
      std::printf("  not loaded: %s (%s)\n", l->name().c_str(), l->error().c_str());
  }
  std::fflush(stdout);

  host::CreateApplication();  // this thread becomes the main thread; the clock is real
  // Static, since the handler stays installed for the process.
  static bool terminated = false;
  host::SetTerminateHandler([] { terminated = true; });
  host::GameWindowOptions windowOptions;
  windowOptions.size = {kScreenW, kScreenH};
  Ref<Window> window = host::CreateGameWindow(windowOptions);

  Game game(libs, *window, out);
  game.begin(true);
  ScriptedPlayer player;
  QuitAlert* quit = game.quitAlert();

  // The frames: paced on the real clock; a frame that comes late is
  // rendered at once and the next one keeps to the schedule.
  const double fps = options.framesPerSecond, seconds = options.seconds;
  const double start = CurrentMediaTime();
  const bool progressInPlace = isatty(STDOUT_FILENO);
  // The contact sheet: five frames spread from the first half second to the
  // middle of the fade-out, and one of the quit alert.
  std::vector<SheetFrame> sheet;
  const int spreadFrames = 5;
  bool sheetHasAlert = false;
  int nextSnapshot = 0, nextSheet = 0;
  for (int f = 0;; ++f) {
    const double due = start + f / fps;
    const double wait = due - CurrentMediaTime();
    if (wait > 0) SleepForTimeInterval(wait);
    const double t = CurrentMediaTime() - start;
    host::RunOnce();
    if (terminated) break;
    if (t >= seconds && !quit) break;
    if (t >= seconds + 2) {
      std::fprintf(stderr, "hollowmere-demo: the quit alert did not end the play\n");
      game.check(false);
      break;
    }

    if (game.gestures()) player.hands(t);
    if (quit) {
      if (t >= seconds - 0.6) game.press(Key::Quit, t);
      player.answer(*quit, t);
    }
    if (t >= seconds - 2.0) game.fadeOut();

    game.update(t);
    // Rendered as of now, after this frame's changes: a chunk submitted in
    // this turn begins on screen in this frame. No window server draws the
    // alert's sheet here, so it is drawn over the window's image.
    Ref<Image> frame = host::RenderWindow(*window, CurrentMediaTime());
    std::optional<host::AlertInfo> alert = quit ? quit->onScreen() : std::nullopt;
    if (frame && alert) frame = WithSheet(*frame, *alert);
    if (!frame) {
      std::fprintf(stderr, "hollowmere-demo: the window did not render\n");
      return 1;
    }
    game.presented(frame, t);
    if (t >= nextSnapshot) {
      game.snapshot();
      ++nextSnapshot;
    }
    if (nextSheet < spreadFrames && t >= 0.5 + nextSheet * (seconds - 1.7) / (spreadFrames - 1)) {
      sheet.push_back({frame, t, game.moment(t)});
      ++nextSheet;
    }
    if (!sheetHasAlert && alert && t >= quit->shownAt() + 0.2) {
      sheet.push_back({frame, t, game.moment(t)});
      sheetHasAlert = true;
    }

    if (f % static_cast<int>(fps / 2) == 0 || progressInPlace) {
      const std::string line = "  " + Seconds(t) + "  frames " + std::to_string(game.frames()) +
                               "  " + StatusText(game);
      if (progressInPlace)
        std::printf("\r%s\x1b[K", line.c_str());
      else if (f % static_cast<int>(fps) == 0)
        std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  if (progressInPlace) std::printf("\n");

  PlayRecord record;
  record.played = CurrentMediaTime() - start;
  record.eventsSent = player.sent();
  record.terminated = terminated;

  // The end: stop watching, finish the movies, then say what came of it.
  game.end();
  if (quit && !game.check(terminated && quit->asSheet() && player.pressedQuit()))
    std::fprintf(stderr, "hollowmere-demo: the quit alert %s\n",
                 !quit->shown()     ? "never showed"
                 : !quit->asSheet() ? "was not a sheet on the game window"
                                    : "did not quit");
  const std::string sheetPath = out + "/contact_sheet.png";
  char title[128];
  std::snprintf(title, sizeof title, "hollowmere-demo: %.1f s of play, %d frames", record.played,
                game.frames());
  if (game.check(WriteContactSheet(sheet, 3, 4, title, sheetPath))) {
    record.contactSheet = sheetPath;
    record.sheetFrames = static_cast<int>(sheet.size());
  }
  PrintSummary(game, record);
  return game.failures() == 0 ? 0 : 1;
}

}  // namespace demo
