// The play: a 1280 by 720 game window whose own frame is a scrolling
// landscape, on the real media clock, with
// - critters walking over it (HollowmereCritters, critter family), chunk
//   after chunk submitted ahead of the critter clock;
// - the sample photo as a picture in a box with a rounded hole, panning, and
//   faded out near the end (picture family);
// - every frame recorded into <out>/play.mp4 (ReportCapture);
// - a JPEG snapshot every second, the first two made into
//   <out>/timelapse.mp4 and each later one appended (HollowmereTimelapse),
//   on a thread of its own, since those calls block their caller;
// and at the end a summary and <out>/contact_sheet.png. A feature whose
// library or exports this build lacks is skipped with a line that says so.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "libraries.h"
#include "play.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/host_snapshot.h"
#include "report.h"
#include "scene.h"

namespace fs = std::filesystem;
using namespace platform;

namespace demo {

namespace {

void Say(const char* format, const std::string& a = "", const std::string& b = "") {
  std::printf(format, a.c_str(), b.c_str());
  std::fflush(stdout);
}

void Skip(const std::string& feature, const std::string& why) {
  Say("  skipped: %s: %s\n", feature, why);
}

// Why a family cannot be used: its library is missing, or lacks the family.
std::string Absent(const Library& library, const std::string& family) {
  if (!library.loaded()) return library.name() + " is not in this build";
  return library.name() + " has no " + family + " exports in this build";
}

// ---- Critters -----------------------------------------------------------------

class CritterPlay {
 public:
  explicit CritterPlay(CritterExports& e) : e_(e) {}

  bool open() {
    if (!e_.Open(kCritterRate)) return fail("open");
    // The atlas in two bands; the shadow bottom row first, as an engine
    // texture comes.
    const auto atlas = CritterAtlas();
    const int aw = kCell * kCells;
    e_.ImageRows(0, aw, kCell, atlas.data(), 0, kCell / 2, 0);
    e_.ImageRows(0, aw, kCell, atlas.data() + aw * 4 * (kCell / 2), kCell / 2, kCell / 2, 0);
    const auto shadow = ShadowImage();
    std::vector<uint8_t> upward(shadow.size());
    for (int y = 0; y < 16; ++y)
      std::copy_n(&shadow[(15 - y) * 32 * 4], 32 * 4, &upward[y * 32 * 4]);
    e_.ImageRows(1, 32, 16, upward.data(), 0, 16, 1);
    if (!e_.ImageDone(0) || !e_.ImageDone(1)) return fail("image upload");
    return true;
  }

  // Keeps at least half a chunk queued beyond the frame on screen.
  bool submitAhead() {
    if (!e_.IsOpen()) return true;
    while (e_.Clock() < 0 || e_.Clock() + kChunkFrames / 2.0 >= nextFrame_) {
      const auto chunk = MakeChunk(nextFrame_, cameraX_, cameraY_);
      if (!e_.Submit(chunk.data(), static_cast<int32_t>(chunk.size()), kScreenW, kScreenH))
        return fail("submit");
      nextFrame_ += kChunkFrames;
      ++chunks_;
    }
    return true;
  }

  // Moves the camera and replaces what is queued from the next frame on, so
  // the move shows at once.
  bool moveCamera(double dx, double dy) {
    if (!e_.IsOpen() || e_.Clock() < 0) return true;
    cameraX_ = std::clamp(cameraX_ + dx, -400.0, 400.0);
    cameraY_ = std::clamp(cameraY_ + dy, -300.0, 300.0);
    const int from = static_cast<int>(std::floor(e_.Clock())) + 1;
    auto chunk = MakeChunk(from, cameraX_, cameraY_);
    chunk[4] = 1;  // replace the queued chunks that start at or after it
    if (!e_.Submit(chunk.data(), static_cast<int32_t>(chunk.size()), kScreenW, kScreenH))
      return fail("submit");
    nextFrame_ = from + kChunkFrames;
    ++chunks_;
    return true;
  }

  void fadeAndClose(float seconds) {
    e_.Fade(seconds);
    e_.Close(0);  // removed 0.05 s after the fade has run
  }

  int chunks() const { return chunks_; }
  double cameraY() const { return cameraY_; }

 private:
  bool fail(const char* what) {
    std::fprintf(stderr, "hollowmere-demo: critter %s failed: %s\n", what, e_.Problem());
    return false;
  }

  CritterExports& e_;
  int nextFrame_ = 0, chunks_ = 0;
  double cameraX_ = 0, cameraY_ = 0;
};

// ---- Picture ------------------------------------------------------------------

class PicturePlay {
 public:
  PicturePlay(PictureExports& e, const char* (*problem)()) : e_(e), problem_(problem) {}

  bool open(const std::string& photoPath) {
    std::ifstream file(photoPath, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    if (bytes.empty()) return fail("photo read");
    if (!e_.Open(bytes.data(), static_cast<int32_t>(bytes.size()), 0, 0.6f, 0.08f, 0.1f, 0.14f,
                 1))
      return fail("open");
    return true;
  }

  // Places the picture once it has decoded, and again whenever the zoom
  // changes; false only on a failure.
  bool update() {
    if (!e_.IsOpen() || e_.State() != 2 || (placed_ && placedZoom_ == zoom_)) return true;
    // A box on the right third of the design space, grown about its centre
    // by the zoom; a rounded hole in its lower left shows the game through.
    const float w = 400 * zoom_, h = 280 * zoom_, cx = 1000, cy = 250;
    const float x = cx - w / 2, y = cy - h / 2;
    const PictureKeyframe pan[] = {{1.0f, 0, 0}, {1.25f, 0.08f, -0.05f}, {1.1f, -0.08f, 0.04f},
                                   {1.0f, 0, 0}};
    if (!e_.Place(kScreenW, kScreenH, pan, 4, x, y, w, h, x + w * 0.08f, y + h * 0.55f, w * 0.3f,
                  h * 0.35f, 18, 5))
      return fail("place");
    placed_ = true;
    placedZoom_ = zoom_;
    ++places_;
    return true;
  }

  void zoomBy(double factor) { zoom_ = std::clamp(zoom_ * factor, 0.5, 1.6); }
  void fadeAndClose(float seconds) {
    e_.Fade(seconds);
    e_.Close(0);  // removed once the fade has run
  }

  bool placed() const { return placed_; }
  int places() const { return places_; }
  double zoom() const { return zoom_; }

 private:
  bool fail(const char* what) {
    std::fprintf(stderr, "hollowmere-demo: picture %s failed: %s\n", what, problem_());
    return false;
  }

  PictureExports& e_;
  const char* (*problem_)();
  double zoom_ = 1, placedZoom_ = 0;
  bool placed_ = false;
  int places_ = 0;
};

// ---- Recording ----------------------------------------------------------------

class Recording {
 public:
  Recording(CaptureExports& e, std::string path) : e_(e), path_(std::move(path)) {}

  bool start() {
    std::error_code ignored;
    fs::remove(path_, ignored);  // the writer does not replace a file
    if (!e_.Start(path_.c_str(), kScreenW, kScreenH, 30, 6000000)) {
      std::fprintf(stderr, "hollowmere-demo: recording did not start: %s\n", e_.LastError());
      return false;
    }
    return true;
  }

  bool append(const Image& frame, double seconds) {
    if (e_.Append(frame.bytes(), static_cast<int32_t>(frame.width()),
                  static_cast<int32_t>(frame.height()), static_cast<int32_t>(frame.bytesPerRow()),
                  0, seconds) < 0) {
      std::fprintf(stderr, "hollowmere-demo: recording failed: %s\n", e_.LastError());
      return false;
    }
    return true;
  }

  bool finish() {
    if (!e_.Finish()) {
      std::fprintf(stderr, "hollowmere-demo: recording did not finish: %s\n", e_.LastError());
      return false;
    }
    return true;
  }

  int appended() const { return e_.Appended(); }
  int dropped() const { return e_.Dropped(); }

 private:
  CaptureExports& e_;
  std::string path_;
};

// ---- Timelapse ----------------------------------------------------------------

// Writes each snapshot handed to it as a JPEG and keeps the timelapse movie
// up to date, on a thread of its own: the first two snapshots become the
// movie, each later one is appended; a movie that cannot be extended is built
// anew from every snapshot.
class Timelapse {
 public:
  static constexpr int kFramesPerSecond = 2;

  Timelapse(TimelapseExports& e, std::string folder, std::string movie)
      : e_(e), folder_(std::move(folder)), movie_(std::move(movie)), worker_([this] { run(); }) {}
  ~Timelapse() { finish(); }

  void snapshot(Ref<Image> frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(frame));
    wake_.notify_one();
  }

  // Waits for every snapshot handed over so far; true when all went in.
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      wake_.notify_one();
    }
    if (worker_.joinable()) worker_.join();
    return failures_ == 0;
  }

  int snapshots() const { return static_cast<int>(jpegs_.size()); }
  int encodes() const { return encodes_; }
  int appends() const { return appends_; }

 private:
  void run() {
    for (;;) {
      Ref<Image> frame;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return done_ || !pending_.empty(); });
        if (pending_.empty()) return;
        frame = std::move(pending_.front());
        pending_.pop_front();
      }
      add(*frame);
    }
  }

  void add(const Image& frame) {
    char name[64];
    std::snprintf(name, sizeof name, "/snapshot_%02zu.jpg", jpegs_.size());
    const std::string jpeg = folder_ + name;
    if (!host::WriteJPEG(frame, jpeg, 88)) {
      std::fprintf(stderr, "hollowmere-demo: cannot write %s\n", jpeg.c_str());
      ++failures_;
      return;
    }
    jpegs_.push_back(jpeg);
    char error[512] = "";
    if (jpegs_.size() == 2 || (jpegs_.size() > 2 && rebuild_)) {
      encodeAll(error);
    } else if (jpegs_.size() > 2) {
      const std::string next = movie_ + ".next.mp4";
      const int r = e_.AppendJpeg(movie_.c_str(), jpeg.c_str(), next.c_str(), kScreenW, kScreenH,
                                  kFramesPerSecond, 0, static_cast<int32_t>(jpegs_.size() - 1),
                                  error, sizeof error);
      if (r == 1 && std::rename(next.c_str(), movie_.c_str()) == 0) {
        ++appends_;
      } else if (r == -2) {
        std::fprintf(stderr, "hollowmere-demo: timelapse rebuilt: %s\n", error);
        encodeAll(error);
      } else {
        std::fprintf(stderr, "hollowmere-demo: timelapse append failed: %s\n", error);
        ++failures_;
        rebuild_ = true;
      }
    }
  }

  void encodeAll(char (&error)[512]) {
    std::vector<const char*> paths;
    for (const auto& p : jpegs_) paths.push_back(p.c_str());
    if (e_.EncodeJpegs(movie_.c_str(), paths.data(), static_cast<int32_t>(paths.size()), kScreenW,
                       kScreenH, kFramesPerSecond, 0, error, sizeof error)) {
      ++encodes_;
      rebuild_ = false;
    } else {
      std::fprintf(stderr, "hollowmere-demo: timelapse encode failed: %s\n", error);
      ++failures_;
      rebuild_ = true;
    }
  }

  TimelapseExports& e_;
  const std::string folder_, movie_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Ref<Image>> pending_;
  bool done_ = false;
  // Worker thread only:
  std::vector<std::string> jpegs_;
  int encodes_ = 0, appends_ = 0, failures_ = 0;
  bool rebuild_ = false;
  std::thread worker_;  // last, so it starts once everything above exists
};

}  // namespace

int Play(const PlayOptions& options) {
  const std::string out = options.out;
  std::error_code error;
  fs::create_directories(out + "/snapshots", error);
  if (error) {
    std::fprintf(stderr, "hollowmere-demo: cannot make %s: %s\n", out.c_str(),
                 error.message().c_str());
    return 1;
  }
  for (const char* stale : {"/play.mp4", "/timelapse.mp4", "/contact_sheet.png"})
    fs::remove(out + stale, error);
  for (const auto& entry : fs::directory_iterator(out + "/snapshots", error))
    fs::remove(entry.path(), error);

  Say("hollowmere-demo: %s seconds of play, libraries from %s\n",
      std::to_string(static_cast<int>(options.seconds)), options.plugins);
  Libraries libs(options.plugins);
  for (const Library* l : {&libs.critterLibrary, &libs.timelapseLibrary, &libs.captureLibrary,
                           &libs.trackpadLibrary}) {
    if (l->loaded())
      Say("  loaded %s from %s\n", l->name(), l->file());
    else
      Say("  not loaded: %s (%s)\n", l->name(), l->error());
  }

  host::CreateApplication();  // this thread becomes the main thread; the clock is real
  bool terminated = false;
  host::SetTerminateHandler([&] { terminated = true; });
  host::GameWindowOptions windowOptions;
  windowOptions.size = {kScreenW, kScreenH};
  Ref<Window> window = host::CreateGameWindow(windowOptions);
  host::GameContentView* game = host::GameViewOf(*window);
  host::SetViewContent(*game, Landscape(0));

  int failures = 0;
  auto check = [&](bool ok) {
    if (!ok) ++failures;
    return ok;
  };

  // Features, each on when its library and exports are here.
  std::unique_ptr<CritterPlay> critters;
  if (libs.critters.complete) {
    critters = std::make_unique<CritterPlay>(libs.critters);
    if (!check(critters->open())) critters.reset();
  } else {
    Skip("critters", Absent(libs.critterLibrary, "critter"));
  }

  std::unique_ptr<PicturePlay> picture;
  if (libs.picture.complete && libs.critters.complete) {
    const std::string photo = out + "/sample_photo.jpg";
    Ref<Image> drawn = SamplePhoto(1600, 1000);
    if (check(drawn && host::WriteJPEG(*drawn, photo, 92))) {
      picture = std::make_unique<PicturePlay>(libs.picture, libs.critters.Problem);
      if (!check(picture->open(photo))) picture.reset();
    }
  } else {
    Skip("picture", Absent(libs.critterLibrary, "picture"));
  }

  std::unique_ptr<Recording> recording;
  if (libs.capture.complete) {
    recording = std::make_unique<Recording>(libs.capture, out + "/play.mp4");
    if (!check(recording->start())) recording.reset();
  } else {
    Skip("recording into play.mp4", Absent(libs.captureLibrary, "recorder"));
  }

  std::unique_ptr<Timelapse> timelapse;
  if (libs.timelapse.complete) {
    timelapse = std::make_unique<Timelapse>(libs.timelapse, out + "/snapshots", out + "/timelapse.mp4");
  } else {
    Skip("timelapse", Absent(libs.timelapseLibrary, "timelapse"));
  }

  if (!libs.trackpad.complete) Skip("gestures", Absent(libs.trackpadLibrary, "gesture"));
  if (!libs.metal.complete) Skip("GPU watch", Absent(libs.critterLibrary, "Metal watch"));
  if (!libs.alert.complete) Skip("quit alert", Absent(libs.critterLibrary, "alert"));

  // The frames: paced on the real clock; a frame that comes late is
  // rendered at once and the next one keeps to the schedule.
  const double fps = options.framesPerSecond, seconds = options.seconds;
  const double start = CurrentMediaTime();
  const bool progressInPlace = isatty(STDOUT_FILENO);
  std::vector<Ref<Image>> sheet;
  const int sheetFrames = 6;
  int frames = 0, nextSnapshot = 0, nextSheet = 0;
  bool faded = false;
  for (int f = 0;; ++f) {
    const double due = start + f / fps;
    const double wait = due - CurrentMediaTime();
    if (wait > 0) SleepForTimeInterval(wait);
    const double now = CurrentMediaTime(), t = now - start;
    host::RunOnce();
    if (terminated || t >= seconds) break;

    if (critters && !check(critters->submitAhead())) critters.reset();
    if (picture && !check(picture->update())) picture.reset();
    if (!faded && t >= seconds - 2.0) {
      faded = true;
      if (picture) picture->fadeAndClose(1.2f);
      if (critters) critters->fadeAndClose(1.5f);
    }

    host::SetViewContent(*game, Landscape(t));
    // Rendered as of now, after this frame's changes: a chunk submitted in
    // this turn begins on screen in this frame.
    Ref<Image> frame = host::RenderWindow(*window, CurrentMediaTime());
    if (!frame) {
      std::fprintf(stderr, "hollowmere-demo: the window did not render\n");
      return 1;
    }
    ++frames;
    if (recording && !check(recording->append(*frame, t))) recording.reset();
    if (timelapse && t >= nextSnapshot) {
      timelapse->snapshot(frame);
      ++nextSnapshot;
    }
    // The contact sheet: frames spread from the first half second to the
    // middle of the fade-out.
    if (nextSheet < sheetFrames && t >= 0.5 + nextSheet * (seconds - 2.5) / (sheetFrames - 1)) {
      sheet.push_back(frame);
      ++nextSheet;
    }

    if (f % static_cast<int>(fps / 2) == 0 || progressInPlace) {
      char line[160];
      std::snprintf(line, sizeof line, "  %4.1f s  frames %d  recorded %d  dropped %d  snapshots %d",
                    t, frames, recording ? recording->appended() : 0,
                    recording ? recording->dropped() : 0, nextSnapshot);
      if (progressInPlace)
        std::printf("\r%s", line);
      else if (f % static_cast<int>(fps) == 0)
        std::printf("%s\n", line);
      std::fflush(stdout);
    }
  }
  if (progressInPlace) std::printf("\n");
  const double played = CurrentMediaTime() - start;

  // The end: finish the movies, then say what came of it.
  bool recorded = false;
  int appended = 0, dropped = 0;
  if (recording) {
    recorded = check(recording->finish());
    appended = recording->appended(), dropped = recording->dropped();
  }
  bool lapsed = false;
  int snapshots = 0, encodes = 0, appends = 0;
  if (timelapse) {
    lapsed = check(timelapse->finish());
    snapshots = timelapse->snapshots(), encodes = timelapse->encodes(), appends = timelapse->appends();
  }
  const bool sheetWritten = WriteContactSheet(sheet, 3, 4, out + "/contact_sheet.png");
  check(sheetWritten);

  std::printf("hollowmere-demo: summary after %.1f s of play\n", played);
  std::printf("  frames rendered %d, recorded %d, dropped %d\n", frames, appended, dropped);
  if (critters) std::printf("  critter chunks submitted %d\n", critters->chunks());
  if (picture) std::printf("  picture placed %d times, zoom %.2f\n", picture->places(), picture->zoom());
  if (timelapse)
    std::printf("  snapshots %d, timelapse encoded %d times and appended %d times\n", snapshots,
                encodes, appends);
  if (recorded) std::printf("  %s/play.mp4: %s\n", out.c_str(), DescribeMovie(out + "/play.mp4").c_str());
  if (lapsed && encodes > 0)
    std::printf("  %s/timelapse.mp4: %s\n", out.c_str(), DescribeMovie(out + "/timelapse.mp4").c_str());
  if (sheetWritten) std::printf("  %s/contact_sheet.png: %zu frames\n", out.c_str(), sheet.size());
  if (failures) std::printf("hollowmere-demo: %d steps failed\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace demo
