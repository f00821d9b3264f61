#include "summary.h"

#include <cstdio>

#include "report.h"

namespace demo {

void PrintSummary(Game& game, const PlayRecord& record) {
  const Recording* recording = game.recording();
  const Timelapse* timelapse = game.timelapse();
  const GesturePoll* gestures = game.gestures();
  const Engine* engine = game.engine();
  const QuitAlert* quit = game.quitAlert();
  std::printf("hollowmere-demo: summary after %.1f s of play\n", record.played);
  std::printf("  frames rendered %d, recorded %d, dropped %d\n", game.frames(),
              recording ? recording->appended() : 0, recording ? recording->dropped() : 0);
  if (game.critters()) std::printf("  critter chunks submitted %d\n", game.critters()->chunks());
  if (game.picture())
    std::printf("  picture placed %d times, zoom %.2f\n", game.picture()->places(),
                game.picture()->zoom());
  if (gestures)
    std::printf("  gesture events sent %d; records read %d (%d pinch, %d scroll), dropped %d\n",
                record.eventsSent, gestures->read(), gestures->pinches(), gestures->scrolls(),
                gestures->dropped());
  if (engine)
    std::printf("  command buffers watched %lld, finished %lld, failed %lld; last GPU error \"%s\"\n",
                static_cast<long long>(engine->watched()),
                static_cast<long long>(engine->finished()),
                static_cast<long long>(engine->failed()), engine->lastError().c_str());
  if (quit && record.quitPressed)
    std::printf("  quit alert \"%s\" shown as a sheet, answered Quit; ended by the terminate handler\n",
                quit->message().c_str());
  if (timelapse)
    std::printf("  snapshots %d, timelapse encoded %d times and appended %d times\n",
                timelapse->snapshots(), timelapse->encodes(), timelapse->appends());
  auto describe = [&](const std::string& movie) {
    std::string text;
    game.check(DescribeMovie(movie, &text));
    std::printf("  %s: %s\n", movie.c_str(), text.c_str());
  };
  for (const std::string& movie : game.movies()) describe(movie);
  if (game.lapsed() && timelapse && timelapse->encodes() > 0)
    describe(game.out() + "/timelapse.mp4");
  if (!record.contactSheet.empty())
    std::printf("  %s: %d frames\n", record.contactSheet.c_str(), record.sheetFrames);
  if (game.failures()) std::printf("hollowmere-demo: %d steps failed\n", game.failures());
}

}  // namespace demo
