/*
 * Prints the closing report to standard output, one block per library, from the counters the
 * game's features kept and from the play record. PrintSummary fetches each feature as a pointer,
 * null when it took no part, and prints its details only if it is there. Movies are probed along
 * the way through Movie, which passes the outcome to the game's own check.
 */
#include "summary.h"

#include <cstdio>

#include "report.h"

namespace demo {

// Zero takes the general form, "0 times".
std::string Times(int n) {
  return n == 1 ? "once" : n == 2 ? "twice" : std::to_string(n) + " times";
}

namespace {

void LibraryHeading(const char* name, bool any) {
  std::printf("  %s%s\n", name, any ? "" : ": nothing played (skipped in this build)");
}

void Movie(Game& game, const std::string& path) {
  std::string text;
  // The text is printed whatever the outcome, since on failure it holds the reason in place of the
  // description.
  game.check(DescribeMovie(path, &text));
  std::printf("    %s: %s\n", path.c_str(), text.c_str());
}

}  // namespace

void PrintSummary(Game& game, const PlayRecord& record) {
  const CritterPlay* critters = game.critters();
  const PicturePlay* picture = game.picture();
  const Engine* engine = game.engine();
  const QuitAlert* quit = game.quitAlert();
  const Recording* recording = game.recording();
  const Timelapse* timelapse = game.timelapse();
  const GesturePoll* gestures = game.gestures();
  std::printf("hollowmere-demo: summary after %.1f s of play, %d frames rendered\n", record.played,
              game.frames());

  // Four features share this library, and any one of them is enough for it to count as played.
  LibraryHeading("HollowmereCritters", critters || picture || engine || quit);
  if (critters) std::printf("    critters: %d chunks submitted\n", critters->chunks());
  if (picture)
    std::printf("    picture: placed %s, zoom %.2f\n", Times(picture->places()).c_str(),
                picture->zoom());
  if (engine) {
    // Every buffer that failed is one of those finished: a finished buffer
    // has run its handler, with or without a GPU error.
    const long long watched = engine->watched(), finished = engine->finished(),
                    failed = engine->failed();
    const std::string error = engine->lastError();
    // With 100 watched, 98 finished and 3 failed, this prints 95 without an error and 2 in flight.
    // The quoted error is a temporary string that lives until printf returns, so its pointer stays
    // valid for the call.
    std::printf("    GPU watch: %lld command buffers watched; %lld finished, %lld of them with a "
                "GPU error and %lld without; %lld still in flight; last GPU error: %s\n",
                watched, finished, failed, finished - failed, watched - finished,
                error.empty() ? "none" : ("\"" + error + "\"").c_str());
  }
  if (quit) {
    if (!quit->shown())
      std::printf("    quit alert: not shown\n");
    else
      std::printf("    quit alert: \"%s\" shown %s%s\n", quit->message().c_str(),
                  quit->asSheet() ? "as a sheet on the game window" : "on its own",
                  record.terminated ? ", answered Quit; the terminate handler ended the play"
                                    : ", not answered with Quit");
  }

  LibraryHeading("HollowmereTimelapse", timelapse != nullptr);
  if (timelapse) {
    std::printf("    timelapse: %d snapshots; the movie encoded %s, appended %s\n",
                timelapse->snapshots(), Times(timelapse->encodes()).c_str(),
                Times(timelapse->appends()).c_str());
    // The encode count rises only on success, and appends need an earlier encode, so at zero there
    // is no movie from this play to probe; probing anyway would add a failed step.
    if (game.lapsed() && timelapse->encodes() > 0) Movie(game, game.out() + "/timelapse.mp4");
  }

  LibraryHeading("ReportCapture", recording != nullptr);
  if (recording) {
    std::printf("    recording: %d frames recorded, %d dropped\n", recording->appended(),
                recording->dropped());
    for (const std::string& movie : game.movies()) Movie(game, movie);
  }

  LibraryHeading("GesturePad", gestures != nullptr);
  if (gestures) {
    std::string kinds = std::to_string(gestures->pinches()) + " pinch, " +
                        std::to_string(gestures->scrolls()) + " scroll";
    // Pinches and scrolls are listed even at zero, rotations only when there were some.
    if (gestures->rotations()) kinds += ", " + std::to_string(gestures->rotations()) + " rotate";
    std::string sent;
    // A scripted play that sent nothing still prints "0 events sent"; only the -1 of a person's
    // play leaves the phrase out.
    if (record.eventsSent >= 0) sent = std::to_string(record.eventsSent) + " events sent; ";
    std::printf("    gestures: %s%d records read (%s), %d dropped\n", sent.c_str(),
                gestures->read(), kinds.c_str(), gestures->dropped());
  }

  if (!record.contactSheet.empty())
    std::printf("  %s: %d frames with their times and captions\n", record.contactSheet.c_str(),
                record.sheetFrames);
  // Stays last, because the movie checks above can still raise the count.
  if (game.failures()) std::printf("hollowmere-demo: %d steps failed\n", game.failures());
}

}  // namespace demo
