// The play with a person at the keys: the game window on the display (the
// desktop backend) until the player quits. The game (game.h) is driven by
// the window's frame handlers, which the backend calls at each refresh of
// the display: the frame's changes before it is rendered, the image shown
// after. The keys come in through a local monitor:
//
//   scroll               moves the critters' camera (they stay on the ground)
//   pinch, Ctrl+scroll   zooms the picture's box
//   O                    the file chooser; the chosen photo becomes the picture
//   R                    starts, then finishes, a recording
//   T                    the frame on screen into the timelapse
//   Escape, closing      the quit alert as a sheet; its Quit ends the play
//
// The end is the headless play's: the movies finished and the summary,
// with how the display's frames went before it.
#include <cstdio>
#include <filesystem>

#include "game.h"
#include "libraries.h"
#include "play.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/events.h"
#include "platform/host.h"
#include "scene.h"
#include "summary.h"

namespace fs = std::filesystem;
using namespace platform;

namespace demo {
namespace {

// The key that plays a part, or none.
bool KeyOf(const Event& event, Key* key) {
  switch (event.keyCode()) {
    case kKeyCodeO:
      *key = Key::OpenPhoto;
      return true;
    case kKeyCodeR:
      *key = Key::Record;
      return true;
    case kKeyCodeT:
      *key = Key::Snapshot;
      return true;
    case kKeyCodeEscape:
      *key = Key::Quit;
      return true;
    default:
      return false;
  }
}

}  // namespace

int PlayInWindow(const PlayOptions& options) {
  const std::string& out = options.out;
  std::error_code error;
  fs::create_directories(out + "/snapshots", error);
  for (const auto& entry : fs::directory_iterator(out, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("play", 0) == 0 || name == "timelapse.mp4") fs::remove(entry.path(), error);
  }
  for (const auto& entry : fs::directory_iterator(out + "/snapshots", error))
    fs::remove(entry.path(), error);

  std::string why;
  host::ApplicationOptions appOptions;
  appOptions.backend = host::BackendKind::Desktop;
  if (!host::CreateApplication(appOptions, &why)) {
    std::fprintf(stderr, "hollowmere-demo: --window needs a display: %s\n", why.c_str());
    return 1;
  }
  std::printf("hollowmere-demo: playing in a window until you quit; libraries from %s\n"
              "  scroll moves the camera, pinch or Ctrl+scroll zooms the picture, O opens a "
              "photo, R records, T snapshots, Escape quits\n",
              options.plugins.c_str());
  std::fflush(stdout);
  Libraries libs(options.plugins);
  // Static, since the handler stays installed for the process.
  static bool terminated = false;
  host::SetTerminateHandler([] { terminated = true; });
  host::GameWindowOptions windowOptions;
  windowOptions.size = {kScreenW, kScreenH};
  Ref<Window> window = host::CreateGameWindow(windowOptions);
  window->setTitle("Hollowmere");

  Game game(libs, *window, out);
  game.begin(false);
  const double start = CurrentMediaTime();
  auto played = [start] { return CurrentMediaTime() - start; };
  // Closing asks the quit alert, which decides.
  window->setShouldCloseHandler([&](Window&) {
    game.press(Key::Quit, played());
    return false;
  });
  host::SetFrameHandlers(
      *window, [&](double mediaTime) { game.update(mediaTime - start); },
      [&](const Ref<Image>& frame, double mediaTime) { game.presented(frame, mediaTime - start); });
  Ref<EventMonitor> keys =
      Event::AddLocalMonitor(EventMaskOf(EventType::KeyDown), [&](const Ref<Event>& event) {
        Key key;
        if (!KeyOf(*event, &key)) return event;
        // After this event's dispatch: the open panel runs its own modal loop.
        dispatch::MainQueue().async([&game, key, played] { game.press(key, played()); });
        return Ref<Event>();
      });

  host::RunUntil([] { return terminated; }, 365 * 24 * 3600.0);

  PlayRecord record;
  record.played = played();
  record.terminated = terminated;
  Event::RemoveMonitor(keys);
  const auto frames = host::FrameStatisticsOf(*window);
  host::SetFrameHandlers(*window, nullptr, nullptr);
  game.end();
  host::Shutdown();
  if (frames && frames->seconds > 0) {
    std::printf("hollowmere-demo: the display showed %ld frames in %.1f s (%.1f a second), "
                "dropped %ld refreshes of %.1f ms; a frame took %.2f ms on average (%.2f at "
                "most), the compositor's image of it %.2f ms (%.2f at most)\n",
                frames->shown, frames->seconds, static_cast<double>(frames->shown) / frames->seconds,
                frames->dropped, frames->refreshSeconds * 1e3, frames->frameSecondsMean * 1e3,
                frames->frameSecondsMax * 1e3, frames->compositorSecondsMean * 1e3,
                frames->compositorSecondsMax * 1e3);
  }
  PrintSummary(game, record);
  return game.failures() == 0 ? 0 : 1;
}

}  // namespace demo
