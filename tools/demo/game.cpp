/*
 * Drives the demo's features frame by frame. begin() makes an object for a feature whose exports
 * are complete; one that is absent or has been dropped is a null pointer, which later code tests
 * before use. In a frame, update() applies gestures, advances the features and draws the ground,
 * then presented() counts, records and keeps the image, from which a later snapshot is taken.
 * check() tallies failures, and in many places a failure also drops the feature. end() does its
 * work once, stopping the watches before it finishes the movies.
 */
#include "game.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/clock.h"
#include "platform/host.h"
#include "platform/host_snapshot.h"
#include "scene.h"
#include "status_line.h"

namespace fs = std::filesystem;
using namespace platform;

namespace demo {

namespace {

void Skip(const std::string& feature, const std::string& why) {
  std::printf("  skipped: %s: %s\n", feature.c_str(), why.c_str());
  // Flushed so that the line appears at once, even when stdout is a pipe or a file.
  std::fflush(stdout);
}

// Why a family cannot be used: its library is missing, or lacks the family.
std::string Absent(const Library& library, const std::string& family) {
  if (!library.loaded()) return library.name() + " is not in this build";
  return library.name() + " has no " + family + " exports in this build";
}

// The largest photo file the open panel's choice is read from.
constexpr std::uintmax_t kLargestPhoto = 256u << 20;

}  // namespace

Game::Game(Libraries& libs, Window& window, std::string out)
    : libs_(libs), window_(window), out_(std::move(out)) {}

Game::~Game() {
  // Does nothing when end() was already called. A failure first counted here comes too late for
  // failures() to report it.
  end();
}

// Hands ok back, so a call can be counted and tested in one condition.
bool Game::check(bool ok) {
  if (!ok) ++failures_;
  return ok;
}

void Game::begin(bool record) {
  host::SetViewContent(*host::GameViewOf(window_), Landscape(0));

  if (libs_.critters.complete) {
    critters_ = std::make_unique<CritterPlay>(libs_.critters);
    if (!check(critters_->open())) critters_.reset();
  } else {
    Skip("critters", Absent(libs_.critterLibrary, "critter"));
  }

  // The picture needs the critter family too, because PicturePlay is given its Problem export.
  if (libs_.picture.complete && libs_.critters.complete) {
    const std::string photo = out_ + "/sample_photo.jpg";
    Ref<Image> drawn = SamplePhoto(1600, 1000);
    // A null image stops the test before it is dereferenced, and counts as one failure.
    if (check(drawn && host::WriteJPEG(*drawn, photo, 92))) {
      picture_ = std::make_unique<PicturePlay>(libs_.picture, libs_.critters.Problem);
      if (!check(picture_->open(photo))) picture_.reset();
    }
  } else {
    Skip("picture", Absent(libs_.critterLibrary, "picture"));
  }

  if (libs_.capture.complete) {
    // One Recording object serves the whole run; toggleRecording() starts and finishes it
    // repeatedly.
    recording_ = std::make_unique<Recording>(libs_.capture);
    if (record) toggleRecording();
  } else {
    Skip("recording into play.mp4", Absent(libs_.captureLibrary, "recorder"));
  }

  if (libs_.timelapse.complete) {
    timelapse_ = std::make_unique<Timelapse>(libs_.timelapse, out_ + "/snapshots",
                                             out_ + "/timelapse.mp4");
  } else {
    Skip("timelapse", Absent(libs_.timelapseLibrary, "timelapse"));
  }

  if (libs_.trackpad.complete) {
    gestures_ = std::make_unique<GesturePoll>(libs_.trackpad);
    if (!check(gestures_->start())) gestures_.reset();
  } else {
    Skip("gestures", Absent(libs_.trackpadLibrary, "gesture"));
  }

  if (libs_.metal.complete) {
    engine_ = std::make_unique<Engine>(libs_.metal);
    if (!check(engine_->load())) engine_.reset();
  } else {
    Skip("GPU watch", Absent(libs_.critterLibrary, "Metal watch"));
  }

  if (libs_.alert.complete) {
    quit_ = std::make_unique<QuitAlert>(libs_.alert, &window_);
  } else {
    Skip("quit alert", Absent(libs_.critterLibrary, "alert"));
  }
}

void Game::update(double t) {
  if (gestures_) {
    const GesturePoll::Motion m = gestures_->poll();
    // A zoom of exactly 1 is what poll() returns when nothing asked for a change, so zoomedAt_
    // stays as it was.
    if (picture_ && m.zoom != 1) {
      picture_->zoomBy(m.zoom);
      zoomedAt_ = t;
    }
    if (critters_ && (m.scrollX != 0 || m.scrollY != 0)) {
      scrolledAt_ = t, scrolledY_ = m.scrollY;
      if (!check(critters_->moveCamera(m.scrollX, m.scrollY))) critters_.reset();
    }
  }
  // Kept for the frame, so that moment() can put the alert before anything else it might say.
  quitUp_ = quit_ && quit_->onScreen();
  // Dropping the critters on a failure counts it once, not again on each later frame. The camera
  // below then reads as 0, 0.
  if (critters_ && !check(critters_->submitAhead())) critters_.reset();
  if (picture_ && !check(picture_->update())) picture_.reset();
  // frames_ is still the number presented before this frame, so the engine's first index is 0.
  if (engine_) engine_->frame(frames_);
  // The ground moves with the camera that the critters walk by.
  const double cameraX = critters_ ? critters_->cameraX() : 0;
  const double cameraY = critters_ ? critters_->cameraY() : 0;
  const Ref<Image> ground = Landscape(t, cameraX, cameraY);
  const Ref<Image> withLine = WithStatusLine(*ground, StatusText(*this));
  // Without a status line the plain ground is shown.
  host::SetViewContent(*host::GameViewOf(window_), withLine ? withLine : ground);
}

void Game::presented(const Ref<Image>& frame, double t) {
  ++frames_;
  lastFrame_ = frame;
  // A failed append closes the movie and drops the recorder. Its path does not join movies_, and
  // the Record key does nothing from then on.
  if (recording_ && recording_->running() && !check(recording_->append(*frame, t))) {
    recording_->finish();
    recording_.reset();
  }
}

Ref<Image> Game::frame(double t) {
  update(t);
  Ref<Image> image = host::RenderWindow(window_, CurrentMediaTime());
  // A null image leaves the frame count, the recording and the last frame untouched.
  if (image) presented(image, t);
  return image;
}

// The first case that holds wins, so the order is the priority: alert, fade, a recent zoom, a
// recent scroll, then the general state. With a zoom at 5.0 s, the frame at 5.2 s names the zoom
// factor, and the one at 5.4 s falls through to the zoomed picture's line, unless a scroll is
// recent.
std::string Game::moment(double t) const {
  char text[160];
  if (quitUp_) return "the quit alert, a sheet on the game window";
  if (faded_) return "the critters and the picture fade out";
  if (zoomedAt_ >= 0 && t - zoomedAt_ < 0.3 && picture_) {
    std::snprintf(text, sizeof text, "a pinch zooms the picture's box to %.2f", picture_->zoom());
    return text;
  }
  if (scrolledAt_ >= 0 && t - scrolledAt_ < 0.3 && critters_) {
    std::snprintf(text, sizeof text, "a scroll moves the meadow %s, the critters on it",
                  scrolledY_ < 0 ? "up" : "down");
    return text;
  }
  if (picture_ && t < 1) return "the critters walk in, the picture fades in";
  if (picture_ && zoomedAt_ >= 0) return "the critters walk under the zoomed picture";
  return picture_ ? "the critters walk under the picture" : "the critters walk";
}

void Game::press(Key key, double t) {
  switch (key) {
    case Key::OpenPhoto:
      openPhotoFromPanel();
      break;
    case Key::Record:
      toggleRecording();
      break;
    case Key::Snapshot:
      snapshot();
      break;
    case Key::Quit:
      if (quit_) quit_->show(t);
      break;
  }
}

void Game::snapshot() {
  // Before the first presented frame there is no image, and the key does nothing.
  if (timelapse_ && lastFrame_) timelapse_->snapshot(lastFrame_);
}

void Game::fadeOut() {
  if (faded_) return;
  // Set first and never cleared, so a second call cannot restart the fades. The objects stay,
  // since other code still reads them.
  faded_ = true;
  if (picture_) picture_->fadeAndClose(1.2f);
  if (critters_) critters_->fadeAndClose(1.5f);
}

void Game::end() {
  if (ended_) return;
  ended_ = true;
  if (gestures_) gestures_->stop();
  if (engine_) engine_->end();
  if (recording_ && recording_->running()) {
    // Read before finish(), so the entry in movies_ does not depend on what path() returns
    // afterwards.
    const std::string path = recording_->path();
    if (check(recording_->finish())) movies_.push_back(path);
  }
  if (timelapse_) lapsed_ = check(timelapse_->finish());
}

void Game::toggleRecording() {
  if (!recording_) return;
  if (recording_->running()) {
    const std::string path = recording_->path();
    if (check(recording_->finish())) movies_.push_back(path);
    return;
  }
  // play.mp4, then play-2.mp4, play-3.mp4, ... for each recording of a run.
  ++recordings_;
  const std::string path =
      out_ + (recordings_ == 1 ? "/play.mp4" : "/play-" + std::to_string(recordings_) + ".mp4");
  check(recording_->start(path));
}

void Game::openPhotoFromPanel() {
  if (!libs_.panel.complete || !picture_) return;
  std::string folder = out_;
  // The panel opens in Pictures under HOME, in HOME itself when that folder is missing, or in the
  // out folder when HOME is unset or empty. The error_code overload keeps a failed lookup from
  // throwing.
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::error_code error;
    folder = fs::is_directory(fs::path(home) / "Pictures", error)
                 ? (fs::path(home) / "Pictures").string()
                 : home;
  }
  std::vector<char> chosen(64 * 1024);
  const int n = libs_.panel.OpenPanel(folder.c_str(), "Choose a photo for the picture.",
                                      chosen.data(), static_cast<int32_t>(chosen.size()));
  if (n < 0) {
    std::fprintf(stderr, "hollowmere-demo: the chosen paths are too long\n");
    return;
  }
  if (n == 0) return;  // cancelled
  // The first path chosen, up to its line feed.
  const std::string text(chosen.data());
  // For "/a/1.jpg\n/a/2.jpg\n" this gives "/a/1.jpg"; with no line feed, find() returns npos and
  // the whole text is taken.
  const std::string path = text.substr(0, text.find('\n'));
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  // Checked before reading, so an oversized file is not loaded into memory; exactly 256 MiB still
  // passes. error is tested first because size means nothing when the lookup failed. These
  // refusals do not go through check(), so a bad choice is no failure of the play.
  if (error || size == 0 || size > kLargestPhoto) {
    std::fprintf(stderr, "hollowmere-demo: cannot use %s as the picture: %s\n", path.c_str(),
                 error ? error.message().c_str() : size == 0 ? "it is empty" : "it is too large");
    return;
  }
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  // Catches a file that did not open, which gives no bytes, and one cut short or changed since its
  // size was taken.
  if (bytes.size() != size) {
    std::fprintf(stderr, "hollowmere-demo: cannot read %s\n", path.c_str());
    return;
  }
  picture_->open(bytes);  // a photo the picture cannot show is said on stderr; the play goes on
}

}  // namespace demo
