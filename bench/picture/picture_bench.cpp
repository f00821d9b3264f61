// The picture overlay's costs, measured through its exports as the game
// calls them:
//
//   bench_picture open <image file>
//     Open to shown: from HMPicture_Open (with a placement in a box with a
//     hole) until the first frame that shows the picture is rendered (decode
//     and redraw off the main thread, the hand-back, and the upload that the
//     first frame does), with the process's peak memory; and how long the
//     main thread is held: by the open (which copies the bytes), by the
//     placement, and by the longest turn of the main loop while the picture
//     decodes (the last of which runs the hand-back).
//   bench_picture opens <image file> <opens> <ms apart>
//     Quick opens of one picture, each replacing the one before, the last
//     shown: how long after the last open it shows, with the peak memory.
//   bench_picture render <image file>
//     The cost of one 1920 by 1080 frame with the picture panning in its
//     masked box and 200 critters with 200 shadows over it, beside the same
//     frame with the critters alone and with the picture alone.
//
// One measurement per process, so the peak memory is that of the one open.
// Run through bench/picture/run.sh, which puts the other tools beside it.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_plugin.h"
#include "critter_scene.h"
#include "platform/clock.h"
#include "platform/host.h"

using namespace platform;

namespace {

using namespace critter_scene;

struct Api {
  BenchPlugin lib{"HollowmereCritters"};
  template <class F>
  F* Get(const char* name) {
    return lib.get<F>(name);
  }
  int32_t (*Open)(const void*, int32_t, double, float, float, float, float, float) =
      Get<int32_t(const void*, int32_t, double, float, float, float, float, float)>(
          "HMPicture_Open");
  int32_t (*Place)(int32_t, int32_t, const void*, int32_t, float, float, float, float, float, float,
                   float, float, float, float) =
      Get<int32_t(int32_t, int32_t, const void*, int32_t, float, float, float, float, float, float,
                  float, float, float, float)>("HMPicture_Place");
  int32_t (*State)() = Get<int32_t()>("HMPicture_State");
  int32_t (*CrittersOpen)(int32_t) = Get<int32_t(int32_t)>("HMCritters_Open");
  int32_t (*ImageRows)(int32_t, int32_t, int32_t, const void*, int32_t, int32_t, int32_t) =
      Get<int32_t(int32_t, int32_t, int32_t, const void*, int32_t, int32_t, int32_t)>(
          "HMCritters_ImageRows");
  int32_t (*ImageDone)(int32_t) = Get<int32_t(int32_t)>("HMCritters_ImageDone");
  int32_t (*Submit)(const float*, int32_t, int32_t, int32_t) =
      Get<int32_t(const float*, int32_t, int32_t, int32_t)>("HMCritters_Submit");
};

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Ref<Window> GameWindow() {
  host::CreateApplication();
  host::GameWindowOptions o;
  o.size = {kWidth, kHeight};
  Ref<Window> window = host::CreateGameWindow(o);
  host::SetViewContent(*host::GameViewOf(*window), Color::RGBA(0.2, 0.5, 0.3, 1));
  return window;
}

// The box of a typical placement: most of the window, a rounded hole, a
// slow zoom and pan.
int32_t PlacePicture(Api& api) {
  const float keyframes[9] = {1, 0, 0, 1.2f, 0.05f, -0.03f, 1, 0, 0};
  return api.Place(1920, 1080, keyframes, 3, 160, 90, 1600, 900, 1200, 600, 400, 240, 120, 20);
}

int OpenToShown(const char* path) {
  Api api;
  Ref<Window> window = GameWindow();
  const std::vector<uint8_t> bytes = ReadFile(path);
  if (bytes.empty()) return 2;
  double openCall = 0, placeCall = 0;
  auto timed = [](auto&& work) {
    const double t = Seconds();
    work();
    return Seconds() - t;
  };
  const double start = Seconds();
  int32_t opened = 0, placed = 0;
  openCall =
      timed([&] { opened = api.Open(bytes.data(), int32_t(bytes.size()), 0, 0, 0, 0, 0, 1); });
  placeCall = timed([&] { placed = PlacePicture(api); });
  if (!opened || !placed) return 3;
  int turns = 0;
  double longestTurn = 0;
  while (api.State() == 1) {
    longestTurn = std::max(longestTurn, timed([&] { host::RunOnce(); }));
    ++turns;
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  if (api.State() != 2) return 4;
  const double decoded = Seconds();
  Ref<Image> first = host::RenderWindow(*window, CurrentMediaTime());
  const double shown = Seconds();
  Ref<Image> second = host::RenderWindow(*window, CurrentMediaTime());
  const double again = Seconds();
  if (!first || !second) return 5;
  std::printf(
      "open to shown %.1f ms (decoded and handed back %.1f ms, first frame %.1f ms), "
      "next frame %.1f ms; main thread: the open %.2f ms (copying the bytes), the placement "
      "%.2f ms, the longest of %d turns while decoding %.2f ms; peak %.0f MB\n",
      (shown - start) * 1e3, (decoded - start) * 1e3, (shown - decoded) * 1e3,
      (again - shown) * 1e3, openCall * 1e3, placeCall * 1e3, turns, longestTurn * 1e3,
      PeakMegabytes());
  return 0;
}

// Opens of one picture, `opens` of them `gapMs` apart (the main loop running
// between them), until the last is shown or did not decode: how long that
// took after the last open, and the process's peak memory.
int QuickOpens(const char* path, int opens, double gapMs) {
  Api api;
  Ref<Window> window = GameWindow();
  const std::vector<uint8_t> bytes = ReadFile(path);
  if (bytes.empty() || opens < 1) return 2;
  double lastOpen = 0;
  for (int i = 0; i < opens; ++i) {
    if (!api.Open(bytes.data(), int32_t(bytes.size()), 0, 0, 0, 0, 0, 1) || !PlacePicture(api))
      return 3;
    lastOpen = Seconds();
    if (i + 1 == opens) break;
    while (Seconds() < lastOpen + gapMs / 1e3) {
      host::RunOnce();
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
  }
  while (api.State() == 1) {
    host::RunOnce();
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  const int state = api.State();
  if (state == 2) host::RenderWindow(*window, CurrentMediaTime());
  std::printf("%d opens %.0f ms apart: the last %s %.1f ms after it was opened; peak %.0f MB\n",
              opens, gapMs, state == 2 ? "shown" : "did not decode", (Seconds() - lastOpen) * 1e3,
              PeakMegabytes());
  return state == 2 ? 0 : 6;
}

// ---- Critters for the frame cost ---------------------------------------------------

void OpenCritters(Api& api) {
  api.CrittersOpen(60);
  const std::vector<uint8_t> atlas = Atlas(), shadow = ShadowImage();
  api.ImageRows(0, 128, 32, atlas.data(), 0, 32, 0);
  api.ImageDone(0);
  api.ImageRows(1, 32, 16, shadow.data(), 0, 16, 0);
  api.ImageDone(1);
  const std::vector<float> chunk = MakeChunk(0);
  api.Submit(chunk.data(), int32_t(chunk.size()), kWidth, kHeight);
}

long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The mean time of a frame, and (faults) the mean of the page faults a
// frame takes: memory that a steady frame takes fresh from the system.
double MeanFrameMs(const Window& window, int frames, double* faults) {
  const double t0 = CurrentMediaTime();
  host::RenderWindow(window, t0);  // conversions cached
  const long faults0 = MinorFaults();
  const double start = Seconds();
  for (int i = 0; i < frames; ++i) host::RenderWindow(window, t0 + i / 60.0);
  const double ms = (Seconds() - start) * 1e3 / frames;
  *faults = double(MinorFaults() - faults0) / frames;
  return ms;
}

int FrameCost(const char* path) {
  Api api;
  host::CreateApplication();
  host::SetManualClock(1000);
  const std::vector<uint8_t> bytes = ReadFile(path);
  constexpr int kMeasured = 60;
  double critters = 0, picture = 0, both = 0, empty = 0;
  double crittersFaults = 0, pictureFaults = 0, bothFaults = 0, emptyFaults = 0;
  {
    Ref<Window> window = GameWindow();
    empty = MeanFrameMs(*window, kMeasured, &emptyFaults);
    OpenCritters(api);
    host::Drain();
    critters = MeanFrameMs(*window, kMeasured, &crittersFaults);
    if (!api.Open(bytes.data(), int32_t(bytes.size()), 0, 0, 0, 0, 0, 1) || !PlacePicture(api))
      return 3;
    if (!host::WaitForGlobalQueuesIdle(120)) return 4;
    host::Drain();
    if (api.State() != 2) return 4;
    // The picture was opened last, so it is on top of the critters here;
    // the game's order (critters over the picture) costs the same.
    both = MeanFrameMs(*window, kMeasured, &bothFaults);
    api.CrittersOpen(0);  // a failed open removes the critters
    host::Drain();
    picture = MeanFrameMs(*window, kMeasured, &pictureFaults);
  }
  std::printf(
      "1920x1080 frame: picture + mask + 400 critter layers %.2f ms, critters alone %.2f ms, "
      "picture alone %.2f ms, game frame alone %.2f ms\n"
      "page faults a frame: %.0f, %.0f, %.0f, %.0f\n",
      both, critters, picture, empty, bothFaults, crittersFaults, pictureFaults, emptyFaults);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "open") == 0) return OpenToShown(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "render") == 0) return FrameCost(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "opens") == 0)
    return QuickOpens(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
  std::fprintf(stderr,
               "usage: bench_picture open|render <image file>\n"
               "       bench_picture opens <image file> <opens> <ms apart>\n");
  return 2;
}
