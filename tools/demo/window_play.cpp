// The demo played by a person: the game window on the display (the desktop
// backend), until the player quits.
//
//   scroll          moves the critters' camera (they stay on their ground)
//   pinch, Ctrl+scroll  zooms the picture's box
//   O               opens the file chooser; the chosen photo becomes the picture
//   R               starts, then finishes, a recording (window.mp4)
//   T               takes a snapshot into the timelapse (timelapse.mp4)
//   Escape, close   shows the quit alert as a sheet; Quit ends the play
//
// Every library is loaded by name, as the game loads it, and driven from the
// main loop's timer at 30 frames a second while GTK's frame clock shows the
// window. The window's title says what each library just did.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libraries.h"
#include "play.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/host_snapshot.h"
#include "report.h"
#include "scene.h"

namespace demo {
namespace {

using namespace platform;
namespace fs = std::filesystem;

constexpr double kTick = 1.0 / 30;

struct WindowPlay {
  Libraries& libs;
  std::string out;
  Ref<Window> window;
  host::GameContentView* game = nullptr;
  bool terminated = false;
  double start = 0;
  // Critters: the next frame to submit and the camera.
  int nextFrame = 0, chunks = 0;
  double cameraX = 0, cameraY = 0;
  // Picture.
  double zoom = 1, placedZoom = 0;
  bool pictureOpen = false;
  int pictures = 0;
  // Gestures by kind.
  int pinches = 0, scrolls = 0, rotations = 0, read = 0;
  // Recording.
  bool recording = false;
  int recordings = 0;
  double recordStart = 0;
  std::vector<std::string> movies;
  // Timelapse.
  std::vector<std::string> jpegs;
  int encodes = 0, appends = 0;
  std::string line;  // what each library just did

  bool Say(const std::string& what) {
    line = what;
    std::printf("  %5.1f s  %s\n", CurrentMediaTime() - start, what.c_str());
    std::fflush(stdout);
    return true;
  }

  void OpenCritters() {
    auto& c = libs.critters;
    if (!c.complete || !c.Open(kCritterRate)) return;
    const auto atlas = CritterAtlas();
    const auto shadow = ShadowImage();
    c.ImageRows(0, kCell * kCells, kCell, atlas.data(), 0, kCell, 0);
    c.ImageDone(0);
    c.ImageRows(1, 32, 16, shadow.data(), 0, 16, 0);
    c.ImageDone(1);
  }

  // Keeps two seconds of critter frames submitted ahead of the clock.
  void SubmitAhead() {
    auto& c = libs.critters;
    if (!c.complete || !c.IsOpen()) return;
    const double shown = c.Clock();
    while (nextFrame < (shown < 0 ? 0 : shown) + 2 * kChunkFrames) {
      const auto floats = MakeChunk(nextFrame, cameraX, cameraY);
      if (!c.Submit(floats.data(), static_cast<int32_t>(floats.size()), kScreenW, kScreenH)) {
        Say(std::string("critters: ") + c.Problem());
        return;
      }
      nextFrame += kChunkFrames;
      ++chunks;
    }
  }

  // The camera moved: frames from the next one on are submitted anew. Up
  // and down it moves only as far as keeps the critters on the meadow.
  void MoveCamera(double dx, double dy) {
    cameraX += dx;
    cameraY = std::clamp(cameraY + dy, -40.0, 40.0);
    auto& c = libs.critters;
    if (c.complete && c.IsOpen()) nextFrame = std::max(0, static_cast<int>(c.Clock()) + 1);
  }

  void OpenPicture(const std::vector<char>& bytes, const std::string& name) {
    auto& p = libs.picture;
    if (!p.complete || bytes.empty()) return;
    if (p.Open(bytes.data(), static_cast<int32_t>(bytes.size()), 0, 0.6f, 0.08f, 0.1f, 0.14f, 1)) {
      pictureOpen = true;
      placedZoom = 0;
      ++pictures;
      Say("picture: opened " + name + " (" + std::to_string(bytes.size()) + " bytes)");
    } else {
      Say(std::string("picture: ") + libs.critters.Problem());
    }
  }

  void PlacePicture() {
    auto& p = libs.picture;
    if (!pictureOpen || !p.IsOpen() || p.State() != 2 || placedZoom == zoom) return;
    const float w = 400 * static_cast<float>(zoom), h = 280 * static_cast<float>(zoom);
    const float cx = std::min(1000.0f, kScreenW - 24 - w / 2), cy = std::max(250.0f, 24 + h / 2);
    const float x = cx - w / 2, y = cy - h / 2;
    const PictureKeyframe pan[] = {{1.0f, 0, 0}, {1.25f, 0.08f, -0.05f}, {1.1f, -0.08f, 0.04f},
                                   {1.0f, 0, 0}};
    if (p.Place(kScreenW, kScreenH, pan, 4, x, y, w, h, x + w * 0.08f, y + h * 0.55f, w * 0.3f,
                h * 0.35f, 18, 5))
      placedZoom = zoom;
  }

  void PollGestures() {
    auto& t = libs.trackpad;
    if (!t.complete) return;
    TrackpadEvent records[64];
    const int n = t.Read(records, 64);
    for (int i = 0; i < n; ++i) {
      const TrackpadEvent& r = records[i];
      const bool control = r.modifiers & 2;
      if (r.kind == 1) {
        ++scrolls;
        // Lines are a wheel's steps; pixels a touchpad's.
        const double unit = (r.flags & 1) ? 1 : 24;
        if (control) {
          zoom = std::clamp(zoom * (1 + 0.05 * r.deltaY * (r.flags & 1 ? 0.1 : 1)), 0.5, 1.6);
        } else {
          MoveCamera(r.deltaX * unit, r.deltaY * unit);
        }
      } else if (r.kind == 2) {
        ++pinches;
        zoom = std::clamp(zoom * (1 + r.value), 0.5, 1.6);
      } else if (r.kind == 3) {
        ++rotations;
      }
    }
    read += n;
    if (n) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "gestures: %d records read (%d pinch, %d scroll), camera %.0f, %.0f, zoom %.2f",
                    read, pinches, scrolls, cameraX, cameraY, zoom);
      line = text;
    }
  }

  void ToggleRecording() {
    auto& c = libs.capture;
    if (!c.complete) return;
    if (!recording) {
      char name[64];
      std::snprintf(name, sizeof name, "/window_%02d.mp4", recordings + 1);
      const std::string path = out + name;
      if (c.Start(path.c_str(), kScreenW, kScreenH, 30, 0)) {
        ++recordings;
        recording = true;
        recordStart = CurrentMediaTime();
        movies.push_back(path);
        Say("recorder: recording into " + path);
      } else {
        Say(std::string("recorder: ") + c.LastError());
      }
    } else {
      recording = false;
      const int r = c.Finish();
      char text[160];
      std::snprintf(text, sizeof text, "recorder: finished, %d frames, %d dropped%s", c.Appended(),
                    c.Dropped(), r == 1 ? "" : " (failed)");
      Say(text);
    }
  }

  void Record() {
    if (!recording) return;
    Ref<Image> frame = host::RenderWindow(*window, CurrentMediaTime());
    if (frame)
      libs.capture.Append(frame->bytes(), static_cast<int32_t>(frame->width()),
                          static_cast<int32_t>(frame->height()),
                          static_cast<int32_t>(frame->bytesPerRow()), 0,
                          CurrentMediaTime() - recordStart);
  }

  void Snapshot() {
    auto& t = libs.timelapse;
    if (!t.complete) return;
    Ref<Image> frame = host::RenderWindow(*window, CurrentMediaTime());
    char name[64];
    std::snprintf(name, sizeof name, "/snapshots/window_%02zu.jpg", jpegs.size());
    const std::string jpeg = out + name;
    if (!frame || !host::WriteJPEG(*frame, jpeg, 88)) return;
    jpegs.push_back(jpeg);
    const std::string movie = out + "/timelapse.mp4";
    char error[512] = "";
    int r = -2;
    if (jpegs.size() > 1) {
      const std::string next = movie + ".next.mp4";
      r = t.AppendJpeg(movie.c_str(), jpeg.c_str(), next.c_str(), kScreenW, kScreenH, 2, 0,
                       static_cast<int32_t>(jpegs.size() - 1), error, sizeof error);
      if (r == 1) {
        fs::rename(next, movie);
        ++appends;
      }
    }
    if (r == -2) {
      std::vector<const char*> paths;
      for (const auto& j : jpegs) paths.push_back(j.c_str());
      r = t.EncodeJpegs(movie.c_str(), paths.data(), static_cast<int32_t>(paths.size()), kScreenW,
                        kScreenH, 2, 0, error, sizeof error);
      if (r == 1) ++encodes;
    }
    if (std::find(movies.begin(), movies.end(), movie) == movies.end() && r == 1)
      movies.push_back(movie);
    Say(r == 1 ? "timelapse: snapshot " + std::to_string(jpegs.size()) + " in " + movie
               : std::string("timelapse: ") + error);
  }

  void ChoosePhoto() {
    auto openPanel = reinterpret_cast<int32_t (*)(const char*, const char*, char*, int32_t)>(
        libs.captureLibrary.find("HMCapture_OpenPanel"));
    if (!openPanel) return;
    std::string folder = fs::absolute(out).string();
    std::vector<char> result(16384);
    const int32_t n = openPanel(folder.c_str(), "Choose a photo for the picture", result.data(),
                                static_cast<int32_t>(result.size()));
    if (n <= 0) {
      Say(n == 0 ? "open panel: cancelled" : "open panel: the answer did not fit");
      return;
    }
    const std::string path(result.begin(), std::find(result.begin(), result.end(), '\n'));
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    if (pictureOpen) libs.picture.Close(1);
    OpenPicture(bytes, path);
  }

  void ShowQuitAlert() {
    auto& a = libs.alert;
    if (!a.complete || a.IsOpen()) return;
    a.Show("Leave Hollowmere?", "The critters will wait for you.", "Stay", "Quit");
    Say("alert: quit alert shown as a sheet");
  }

  void Frame() {
    const double t = CurrentMediaTime() - start;
    host::SetViewContent(*game, Landscape(t));
    PollGestures();
    SubmitAhead();
    PlacePicture();
    Record();
    window->setTitle("Hollowmere \u2014 " + line);
  }
};

}  // namespace

int PlayInWindow(const PlayOptions& options) {
  std::error_code error;
  fs::create_directories(options.out + "/snapshots", error);
  // What an earlier play left: this play's movies start afresh.
  for (const auto& entry : fs::directory_iterator(options.out, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("window_", 0) == 0 || name == "timelapse.mp4") fs::remove(entry.path(), error);
  }
  for (const auto& entry : fs::directory_iterator(options.out + "/snapshots", error))
    if (entry.path().filename().string().rfind("window_", 0) == 0) fs::remove(entry.path(), error);
  std::string why;
  host::ApplicationOptions appOptions;
  appOptions.backend = host::BackendKind::Desktop;
  if (!host::CreateApplication(appOptions, &why)) {
    std::fprintf(stderr, "hollowmere-demo: --window needs a display: %s\n", why.c_str());
    return 1;
  }
  Libraries libs(options.plugins);
  static WindowPlay* current = nullptr;  // the terminate handler stays installed
  WindowPlay play{libs, options.out};
  current = &play;
  host::SetTerminateHandler([] {
    if (current) current->terminated = true;
  });
  host::GameWindowOptions windowOptions;
  windowOptions.size = {kScreenW, kScreenH};
  play.window = host::CreateGameWindow(windowOptions);
  play.game = host::GameViewOf(*play.window);
  play.start = CurrentMediaTime();
  host::SetViewContent(*play.game, Landscape(0));
  play.window->setShouldCloseHandler([](Window&) {
    current->ShowQuitAlert();
    return false;  // the alert decides
  });
  std::printf("hollowmere-demo: playing in a window on the %s backend; scroll, pinch or "
              "Ctrl+scroll, O, R, T, Escape\n",
              host::BackendName());

  play.OpenCritters();
  {
    Ref<Image> photo = SamplePhoto(1600, 1000);
    const std::string path = options.out + "/sample_photo.jpg";
    if (photo && host::WriteJPEG(*photo, path, 92)) {
      std::ifstream file(path, std::ios::binary);
      play.OpenPicture({std::istreambuf_iterator<char>(file), {}}, path);
    }
  }
  if (libs.trackpad.complete) libs.trackpad.Start();
  Ref<EventMonitor> keys = Event::AddLocalMonitor(
      EventMaskOf(EventType::KeyDown), [](const Ref<Event>& event) -> Ref<Event> {
        WindowPlay& p = *current;
        switch (event->keyCode()) {
          case kKeyCodeO:
            dispatch::MainQueue().async([] { current->ChoosePhoto(); });
            break;
          case kKeyCodeR:
            p.ToggleRecording();
            break;
          case kKeyCodeT:
            p.Snapshot();
            break;
          case kKeyCodeEscape:
            p.ShowQuitAlert();
            break;
          default:
            return event;
        }
        return nullptr;
      });

  // The game's own frames at 30 a second on the main queue's timer; the
  // display's frame clock shows what is there at each refresh.
  std::function<void()> tick;
  tick = [&] {
    if (play.terminated) return;
    play.Frame();
    dispatch::MainQueue().after(
        dispatch::MakeTime(dispatch::kTimeNow, static_cast<int64_t>(kTick * 1e9)), tick);
  };
  tick();
  host::RunUntil([&] { return play.terminated; }, 24 * 3600.0);
  const double played = CurrentMediaTime() - play.start;

  Event::RemoveMonitor(keys);
  const auto stats = host::FrameStatisticsOf(*play.window);
  if (play.recording) play.ToggleRecording();
  if (libs.trackpad.complete) libs.trackpad.Stop();
  host::Shutdown();

  std::printf("hollowmere-demo: summary after %.1f s of play in a window\n", played);
  if (stats && stats->seconds > 0) {
    std::printf("  frames shown %ld (%.1f a second), dropped %ld; refresh %.1f ms; compositor "
                "%.2f ms a frame on average, %.2f ms at most\n",
                stats->shown, static_cast<double>(stats->shown) / stats->seconds, stats->dropped,
                stats->refreshSeconds * 1e3, stats->renderSecondsMean * 1e3,
                stats->renderSecondsMax * 1e3);
  }
  std::printf("  critter chunks submitted %d\n", play.chunks);
  std::printf("  pictures opened %d, zoom %.2f\n", play.pictures, play.zoom);
  std::printf("  gesture records read %d (%d pinch, %d scroll)\n", play.read, play.pinches,
              play.scrolls);
  std::printf("  recordings %d; snapshots %zu, timelapse encoded %d times and appended %d times\n",
              play.recordings, play.jpegs.size(), play.encodes, play.appends);
  std::printf("  quit alert answered Quit; ended by the terminate handler\n");
  int failures = 0;
  for (const std::string& movie : play.movies) {
    std::string text;
    if (!DescribeMovie(movie, &text)) ++failures;
    std::printf("  %s: %s\n", movie.c_str(), text.c_str());
  }
  current = nullptr;
  return failures == 0 ? 0 : 1;
}

}  // namespace demo
