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
// - a pinch and a scroll sent through the application's event dispatch and
//   polled from GesturePad every frame: the pinch zooms the picture's box,
//   the scroll moves the critters' camera;
// - a command buffer a frame whose render event the GPU watch sees on the
//   engine's render thread, completed a frame later on the GPU's side (one
//   of them with an error);
// - at the end the quit alert as a sheet on the game window, answered with
//   its Quit button, which ends the play through the terminate handler;
// and then a summary and <out>/contact_sheet.png. A feature whose library
// or exports this build lacks is skipped with a line that says so.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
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
#include "platform/events.h"
#include "platform/host.h"
#include "platform/host_alert.h"
#include "platform/host_gpu.h"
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
    // by the zoom (and moved in where it would leave the view); a rounded
    // hole in its lower left shows the game through.
    const float w = 400 * zoom_, h = 280 * zoom_;
    const float cx = std::min(1000.0f, kScreenW - 24 - w / 2), cy = std::max(250.0f, 24 + h / 2);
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


// ---- Gestures -----------------------------------------------------------------

// The player's hands: a pinch out from 2.0 s to 2.8 s and an upward scroll
// on the trackpad from 3.5 s to 4.5 s, one event a frame, sent through the
// application's event dispatch where GesturePad's monitor sees them.
class Hands {
 public:
  void play(double t) {
    if (t >= 2.0 && !pinchDone_) {
      if (!pinching_) {
        pinching_ = true;
        host::SendMagnify(0, kEventPhaseBegan);
      } else if (t < 2.8) {
        host::SendMagnify(0.015, kEventPhaseChanged);
      } else {
        host::SendMagnify(0, kEventPhaseEnded);
        pinchDone_ = true;
      }
      ++sent_;
    }
    if (t >= 3.5 && !scrollDone_) {
      host::ScrollGesture scroll;
      if (!scrolling_) {
        scrolling_ = true;
        scroll.phase = kEventPhaseBegan;
      } else if (t < 4.5) {
        scroll.phase = kEventPhaseChanged;
        scroll.deltaY = -4;
      } else {
        scroll.phase = kEventPhaseEnded;
        scrollDone_ = true;
      }
      host::SendScroll(scroll);
      ++sent_;
    }
  }
  int sent() const { return sent_; }

 private:
  bool pinching_ = false, pinchDone_ = false, scrolling_ = false, scrollDone_ = false;
  int sent_ = 0;
};

// Polls the gesture ring once a frame, as the game does, and hands on what
// it finds: magnification to the picture's zoom, scroll deltas to the
// critters' camera.
class GesturePoll {
 public:
  explicit GesturePoll(TrackpadExports& e) : e_(e) {}

  bool start() {
    if (e_.EventSize() != static_cast<int32_t>(sizeof(TrackpadEvent))) {
      std::fprintf(stderr, "hollowmere-demo: GesturePad writes %d-byte records\n", e_.EventSize());
      return false;
    }
    if (e_.Start() != 1) {
      std::fprintf(stderr, "hollowmere-demo: the gesture watch did not start\n");
      return false;
    }
    return true;
  }

  struct Motion {
    double zoom = 1, scrollX = 0, scrollY = 0;
  };
  Motion poll() {
    Motion m;
    TrackpadEvent records[64];
    for (int n; (n = e_.Read(records, 64)) > 0;) {
      read_ += n;
      for (int i = 0; i < n; ++i) {
        const TrackpadEvent& r = records[i];
        if (r.kind == 2) {
          m.zoom *= 1 + r.value;
          ++pinches_;
        } else if (r.kind == 1) {
          m.scrollX += r.deltaX, m.scrollY += r.deltaY;
          ++scrolls_;
        }
      }
      if (n < 64) break;
    }
    return m;
  }

  void stop() {
    dropped_ = e_.Dropped();  // a stop resets the count
    e_.Stop();
  }
  int read() const { return read_; }
  int dropped() const { return dropped_; }
  int pinches() const { return pinches_; }
  int scrolls() const { return scrolls_; }

 private:
  TrackpadExports& e_;
  int read_ = 0, dropped_ = 0, pinches_ = 0, scrolls_ = 0;
};

// ---- GPU ----------------------------------------------------------------------

// The engine's side of the GPU watch: the engine loads the plug-in with its
// Metal interface; every frame it makes a command buffer current and issues
// the game's render event on its render thread; the GPU completes each
// buffer a frame later, and one of them, at frame 100, ends in an error.
class Engine {
 public:
  explicit Engine(MetalExports& e) : e_(e) {}

  bool load() {
    host::LoadPlugin(e_.PluginLoad);
    callback_ = e_.Event();
    if (!e_.Ready() || !callback_) {
      std::fprintf(stderr, "hollowmere-demo: the GPU watch found no Metal interface\n");
      return false;
    }
    return true;
  }

  void frame(int index) {
    Ref<gpu::CommandBuffer> buffer = host::CreateCommandBuffer();
    host::SetCurrentCommandBuffer(buffer);
    host::IssueRenderEvent(callback_, 1);
    host::SetCurrentCommandBuffer(nullptr);
    completeInFlight();
    inFlight_ = std::move(buffer);
    failNext_ = index == 100;
  }

  // Completes the last buffer and waits for its handlers; then unloads.
  void end() {
    completeInFlight();
    if (last_) host::WaitUntilHandlersReturned(*last_);
    e_.PluginUnload();
  }

  int64_t watched() const { return e_.Count(0); }
  int64_t finished() const { return e_.Count(1); }
  int64_t failed() const { return e_.Count(2); }
  std::string lastError() const {
    char text[256] = "";
    e_.LastError(text, sizeof text);
    return text;
  }

 private:
  void completeInFlight() {
    if (!inFlight_) return;
    if (failNext_)
      host::CompleteCommandBuffer(
          inFlight_, gpu::CommandBufferStatus::Error,
          Error::Make("GPUErrorDomain", 2, "The GPU took too long to run the frame's commands."));
    else
      host::CompleteCommandBuffer(inFlight_, gpu::CommandBufferStatus::Completed);
    last_ = std::move(inFlight_);
    failNext_ = false;
  }

  MetalExports& e_;
  UnityRenderingEvent callback_ = nullptr;
  Ref<gpu::CommandBuffer> inFlight_, last_;
  bool failNext_ = false;
};

// ---- Quit alert ---------------------------------------------------------------

// Asks whether to quit, as a sheet on the game window, and plays the user
// who presses Quit once the sheet has been on screen for a moment.
class QuitAlert {
 public:
  QuitAlert(AlertExports& e, Window* window) : e_(e), window_(window) {}

  void show(double t) {
    if (shownAt_ >= 0) return;
    e_.Show("Leave the meadow?", "The critters keep your place until you come back.", "Stay",
            "Quit");
    shownAt_ = t;
  }

  // Presses Quit 0.4 s after the sheet appeared; true once pressed.
  bool answer(double t) {
    if (shownAt_ < 0 || pressed_ || t < shownAt_ + 0.4) return pressed_;
    std::optional<host::AlertInfo> shown = host::ShownAlert();
    if (!shown) return false;
    asSheet_ = shown->sheetParent == window_;
    message_ = shown->messageText;
    pressed_ = host::PressAlertButton(shown->alert, 1) == kAlertSecondButtonReturn;
    return pressed_;
  }

  bool shown() const { return shownAt_ >= 0; }
  bool pressed() const { return pressed_; }
  bool asSheet() const { return asSheet_; }
  const std::string& message() const { return message_; }

 private:
  AlertExports& e_;
  Window* window_;
  double shownAt_ = -1;
  bool pressed_ = false, asSheet_ = false;
  std::string message_;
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
  // Static, since the handler stays installed for the process.
  static bool terminated = false;
  host::SetTerminateHandler([] { terminated = true; });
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

  Hands hands;
  std::unique_ptr<GesturePoll> gestures;
  if (libs.trackpad.complete) {
    gestures = std::make_unique<GesturePoll>(libs.trackpad);
    if (!check(gestures->start())) gestures.reset();
  } else {
    Skip("gestures", Absent(libs.trackpadLibrary, "gesture"));
  }

  std::unique_ptr<Engine> engine;
  if (libs.metal.complete) {
    engine = std::make_unique<Engine>(libs.metal);
    if (!check(engine->load())) engine.reset();
  } else {
    Skip("GPU watch", Absent(libs.critterLibrary, "Metal watch"));
  }

  std::unique_ptr<QuitAlert> quit;
  if (libs.alert.complete) {
    quit = std::make_unique<QuitAlert>(libs.alert, window.get());
  } else {
    Skip("quit alert", Absent(libs.critterLibrary, "alert"));
  }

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
    if (terminated) break;
    if (t >= seconds && !quit) break;
    if (t >= seconds + 2) {
      std::fprintf(stderr, "hollowmere-demo: the quit alert did not end the play\n");
      ++failures;
      break;
    }

    if (gestures) {
      hands.play(t);
      const GesturePoll::Motion m = gestures->poll();
      if (picture && m.zoom != 1) picture->zoomBy(m.zoom);
      if (critters && (m.scrollX != 0 || m.scrollY != 0) &&
          !check(critters->moveCamera(m.scrollX, m.scrollY)))
        critters.reset();
    }
    if (quit) {
      if (t >= seconds - 0.6) quit->show(t);
      quit->answer(t);
    }

    if (critters && !check(critters->submitAhead())) critters.reset();
    if (picture && !check(picture->update())) picture.reset();
    if (!faded && t >= seconds - 2.0) {
      faded = true;
      if (picture) picture->fadeAndClose(1.2f);
      if (critters) critters->fadeAndClose(1.5f);
    }

    if (engine) engine->frame(f);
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
    if (nextSheet < sheetFrames && t >= 0.5 + nextSheet * (seconds - 1.7) / (sheetFrames - 1)) {
      sheet.push_back(frame);
      ++nextSheet;
    }

    if (f % static_cast<int>(fps / 2) == 0 || progressInPlace) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "  %4.1f s  frames %d  recorded %d  dropped %d  snapshots %d  gestures %d"
                    "  GPU buffers finished %lld of %lld",
                    t, frames, recording ? recording->appended() : 0,
                    recording ? recording->dropped() : 0, nextSnapshot,
                    gestures ? gestures->read() : 0,
                    engine ? static_cast<long long>(engine->finished()) : 0LL,
                    engine ? static_cast<long long>(engine->watched()) : 0LL);
      if (progressInPlace)
        std::printf("\r%s", line);
      else if (f % static_cast<int>(fps) == 0)
        std::printf("%s\n", line);
      std::fflush(stdout);
    }
  }
  if (progressInPlace) std::printf("\n");
  const double played = CurrentMediaTime() - start;

  // The end: stop watching, finish the movies, then say what came of it.
  if (gestures) gestures->stop();
  if (engine) engine->end();
  if (quit && !check(terminated && quit->asSheet()))
    std::fprintf(stderr, "hollowmere-demo: the quit alert %s\n",
                 !quit->shown() ? "never showed" : !quit->asSheet() ? "was not a sheet on the game window"
                                                                   : "did not quit");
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
  if (gestures)
    std::printf("  gesture events sent %d; records read %d (%d pinch, %d scroll), dropped %d\n",
                hands.sent(), gestures->read(), gestures->pinches(), gestures->scrolls(),
                gestures->dropped());
  if (engine)
    std::printf("  command buffers watched %lld, finished %lld, failed %lld; last GPU error \"%s\"\n",
                static_cast<long long>(engine->watched()), static_cast<long long>(engine->finished()),
                static_cast<long long>(engine->failed()), engine->lastError().c_str());
  if (quit && quit->pressed())
    std::printf("  quit alert \"%s\" shown as a sheet, answered Quit; ended by the terminate handler\n",
                quit->message().c_str());
  if (timelapse)
    std::printf("  snapshots %d, timelapse encoded %d times and appended %d times\n", snapshots,
                encodes, appends);
  auto describe = [&](const std::string& movie) {
    std::string text;
    check(DescribeMovie(movie, &text));
    std::printf("  %s: %s\n", movie.c_str(), text.c_str());
  };
  if (recorded) describe(out + "/play.mp4");
  if (lapsed && encodes > 0) describe(out + "/timelapse.mp4");
  if (sheetWritten) std::printf("  %s/contact_sheet.png: %zu frames\n", out.c_str(), sheet.size());
  if (failures) std::printf("hollowmere-demo: %d steps failed\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace demo
