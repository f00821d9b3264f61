// Recorder benchmarks (see run.sh):
//   capture_bench append <frames.rgba> <out.mp4>
//       HMCapture_Append at 1920x1080 (plain and flipped), frames handed over
//       at 60 Hz, against memcpy of the same frame.
//   capture_bench sustained <frames.rgba> <ours.mp4> <ffmpeg.mp4> <seconds>
//       a 1080p60 recording on a real 60 Hz clock: appended, dropped, CPU;
//       then the ffmpeg command fed the same frames as fast as it takes them.
//   capture_bench start <frames.rgba> <width> <height> <seconds> <runs> <ours.mp4> <ffmpeg.mp4>
//       the first seconds of a recording at width x height on a real 60 Hz
//       clock, runs times, each paired with the ffmpeg command fed the same
//       frames through a pipe on the same clock: the frames we drop in the
//       first second and after it (and which), beside the frames ffmpeg
//       takes more than a frame late (which a game that cannot wait would
//       have to drop), and how long HMCapture_Start takes.
//   capture_bench convert
//       one 1080p BGRA frame to 4:2:0: libswscale as the encoder uses it and
//       as it used to, and libyuv (BT.601 only) beside them.
// frames.rgba holds whole RGBA frames of the run's size (1920x1080 but for
// start), cycled through.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include "bench_plugin.h"

namespace {

// Runs timed loops against a recorder plugin, an ffmpeg child process and two pixel conversion
// libraries, and prints the figures to stdout. main picks a mode from the arguments. The recording
// modes first read their raw frames into memory, which keeps disk reads out of the timings, then
// resolve the plugin's functions and call Start, Append once per frame and Finish, in that order.
// When there are fewer frames than the run needs, they are reused by index modulo their number.
// The conversion mode makes its own picture and needs neither the plugin nor a file.
constexpr int W = 1920, H = 1080;
// Widened to size_t before multiplying; one frame is 1920 * 1080 * 4 = 8,294,400 bytes.
constexpr size_t kFrameBytes = size_t(W) * H * 4;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Sums user and system time over all threads, so a difference can exceed the wall time.
// RUSAGE_CHILDREN counts a child only once it has been waited for, so read it after pclose.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Holds every frame in memory: 60 frames of 1080p take about 498 MB. A file that cannot be opened
// gives an empty list, which the callers turn into exit code 1.
std::vector<std::vector<uint8_t>> LoadFrames(const char* path, size_t frameBytes = kFrameBytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::vector<uint8_t>> frames;
  for (;;) {
    std::vector<uint8_t> f(frameBytes);
    // A short read fails the stream, so an incomplete frame at the end of the file is left out.
    if (!in.read(reinterpret_cast<char*>(f.data()), std::streamsize(f.size()))) break;
    frames.push_back(std::move(f));
  }
  return frames;
}

// Entry points of the recorder plugin. The callers take 1 from Start as success and print
// LastError otherwise. Append gets the pixels, width, height, bytes per row, a flip flag and the
// frame's time in seconds.
struct Capture {
  const char* (*LastError)();
  int32_t (*Start)(const char*, int32_t, int32_t, int32_t, int32_t);
  int32_t (*Append)(const uint8_t*, int32_t, int32_t, int32_t, int32_t, double);
  int32_t (*Appended)();
  int32_t (*Dropped)();
  int32_t (*Finish)();
};

Capture Load() {
  Capture c{};
  // Static, so the plugin object outlives this call and the pointers handed back stay usable; a
  // second call reuses it.
  static const BenchPlugin lib("ReportCapture");
  lib.get(c.LastError, "HMCapture_LastError");
  lib.get(c.Start, "HMCapture_Start");
  lib.get(c.Append, "HMCapture_Append");
  lib.get(c.Appended, "HMCapture_Appended");
  lib.get(c.Dropped, "HMCapture_Dropped");
  lib.get(c.Finish, "HMCapture_Finish");
  return c;
}

// Sorts its own copy, so the caller's order is kept. An even count gives the upper middle value:
// 1, 2, 3, 4 yields 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Append(const char* framesPath, const char* out) {
  auto frames = LoadFrames(framesPath);
  if (frames.empty()) return 1;
  Capture c = Load();
  std::vector<uint8_t> copy(kFrameBytes);
  for (int flip = 0; flip < 2; ++flip) {
    // The suffix is added to the argument as given: "rec" becomes rec.mp4, then rec.flip.mp4.
    std::string path = std::string(out) + (flip ? ".flip.mp4" : ".mp4");
    std::remove(path.c_str());
    if (c.Start(path.c_str(), W, H, 60, 8000000) != 1) {
      std::fprintf(stderr, "%s\n", c.LastError());
      return 1;
    }
    std::vector<double> ours, plain;
    auto next = Clock::now();
    for (int i = 0; i < 300; ++i) {
      const auto& f = frames[size_t(i) % frames.size()];
      auto t0 = Clock::now();
      int32_t r = c.Append(f.data(), W, H, W * 4, flip, i / 60.0);
      auto t1 = Clock::now();
      // Only accepted frames leave a sample, so the printed count can be below 300.
      if (r == 1) ours.push_back(Seconds(t1 - t0));
      t0 = Clock::now();
      std::memcpy(copy.data(), f.data(), kFrameBytes);
      t1 = Clock::now();
      plain.push_back(Seconds(t1 - t0));
      // Deadlines build on the previous deadline, not on the time now, so one slow pass does not
      // shift the later ones.
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
    c.Finish();
    double a = Median(ours) * 1e3, m = Median(plain) * 1e3;
    std::printf("HMCapture_Append%-7s %7.3f ms median of %zu taken   memcpy of the frame %7.3f ms   "
                "ratio %.2f\n",
                flip ? " (flip)" : "", a, ours.size(), m, a / m);
  }
  return 0;
}

int Sustained(const char* framesPath, const char* ours, const char* theirs, int seconds) {
  auto frames = LoadFrames(framesPath);
  if (frames.empty()) return 1;
  Capture c = Load();
  const int count = seconds * 60;
  std::remove(ours);
  if (c.Start(ours, W, H, 60, 8000000) != 1) {
    std::fprintf(stderr, "%s\n", c.LastError());
    return 1;
  }
  // Read after Start, so the CPU figure covers feeding the frames and Finish but not the set-up.
  double cpu0 = CpuSeconds(RUSAGE_SELF);
  auto start = Clock::now();
  int late = 0;
  std::string droppedAt;
  for (int i = 0; i < count; ++i) {
    // Multiplying before dividing keeps the schedule from drifting: frame 1 is due at 16,666 µs,
    // frame 60 at exactly 1,000,000. The product needs 64 bits from frame 2148 on.
    auto due = start + std::chrono::microseconds(int64_t(i) * 1000000 / 60);
    // Checked before the sleep, so it counts frames the loop reached late because earlier work
    // held it up, not sleeps that overran.
    if (Clock::now() > due + std::chrono::milliseconds(16)) ++late;
    std::this_thread::sleep_until(due);
    // The timestamp comes from the index, so a frame handed over late still carries its nominal
    // time. Append comes first in the condition and therefore runs even when the list of drops is
    // full.
    if (c.Append(frames[size_t(i) % frames.size()].data(), W, H, W * 4, 0, i / 60.0) == 0 &&
        droppedAt.size() < 200)
      droppedAt += " " + std::to_string(i);
  }
  auto handed = Clock::now();
  int finished = c.Finish();
  auto end = Clock::now();
  double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  std::printf("ours:   %d frames on a 60 Hz clock in %.2f s: appended %d, dropped %d (%d handed "
              "over late), Finish %.2f s (%d), CPU %.1f s = %.0f%% of one core\n",
              count, Seconds(handed - start), c.Appended(), c.Dropped(), late,
              Seconds(end - handed), finished, cpu, 100 * cpu / Seconds(end - start));
  if (!droppedAt.empty()) std::printf("        dropped frames:%s\n", droppedAt.c_str());

  // Raw video has no header, so the pixel format, size and rate must be spelled out and match the
  // frames written.
  std::string command = std::string("ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s 1920x1080 -r 60 "
                                    "-i - -c:v libx264 -preset veryfast ") + theirs;
  double child0 = CpuSeconds(RUSAGE_CHILDREN);
  start = Clock::now();
  FILE* pipe = popen(command.c_str(), "w");
  if (!pipe) return 1;
  for (int i = 0; i < count; ++i)
    std::fwrite(frames[size_t(i) % frames.size()].data(), 1, kFrameBytes, pipe);
  // Closing the pipe ends ffmpeg's input and waits for it to exit. That puts its last encoding
  // work inside the wall time and its CPU time into RUSAGE_CHILDREN.
  int status = pclose(pipe);
  end = Clock::now();
  double childCpu = CpuSeconds(RUSAGE_CHILDREN) - child0;
  // For example, 600 frames in 5 s print as 120.0 fps and 2.00x real time.
  double wall = Seconds(end - start);
  std::printf("ffmpeg -preset veryfast: %d frames as fast as it takes them in %.2f s = %.1f fps "
              "(%.2fx real time), CPU %.1f s = %.0f%% of one core, status %d\n",
              count, wall, count / wall, count / 60.0 / wall, childCpu, 100 * childCpu / wall,
              status);
  return 0;
}

// One run of the start of a recording: frames dropped, in the first second
// and after it.
struct StartRun {
  // Stays 0 for ffmpeg runs, where no start is timed.
  double startMs = 0;
  // Frames 0 to 59 count in the first, frame 60 onwards in the second.
  int firstSecond = 0, later = 0;
  // Frame indices, each after a space; no more are added once the text reaches 120 characters,
  // while the counts go on.
  std::string which;
};

StartRun OursAtStart(const Capture& c, const std::vector<std::vector<uint8_t>>& frames, int w, int h,
                     int count, const char* path) {
  StartRun run;
  std::remove(path);
  auto t0 = Clock::now();
  if (c.Start(path, w, h, 60, 8000000) != 1) {
    std::fprintf(stderr, "%s\n", c.LastError());
    std::exit(1);
  }
  run.startMs = Seconds(Clock::now() - t0) * 1e3;
  // The frame clock starts only after Start has returned, so a slow Start shows in startMs and not
  // as late frames.
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1000000 / 60));
    // Any result other than 1 counts as a drop.
    if (c.Append(frames[size_t(i) % frames.size()].data(), w, h, w * 4, 0, i / 60.0) != 1) {
      (i < 60 ? run.firstSecond : run.later)++;
      if (run.which.size() < 120) run.which += " " + std::to_string(i);
    }
  }
  c.Finish();
  return run;
}

// The ffmpeg command fed the frames through a pipe on a 60 Hz clock: a frame
// whose write ends more than a frame after it was due counts as one a game
// would have dropped. lagSeconds: how far behind the clock the last write
// ended.
StartRun FfmpegAtStart(const std::vector<std::vector<uint8_t>>& frames, int w, int h, int count,
                       const char* path, double* lagSeconds) {
  StartRun run;
  std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s " + std::to_string(w) +
                        "x" + std::to_string(h) + " -r 60 -i - -c:v libx264 -preset veryfast " +
                        path;
  FILE* pipe = popen(command.c_str(), "w");
  if (!pipe) std::exit(1);
  const size_t bytes = size_t(w) * size_t(h) * 4;
  // The clock starts as soon as popen returns, so the time ffmpeg needs before it reads its input
  // shows up as late first frames.
  auto start = Clock::now();
  Clock::time_point due;
  for (int i = 0; i < count; ++i) {
    due = start + std::chrono::microseconds(int64_t(i) * 1000000 / 60);
    std::this_thread::sleep_until(due);
    std::fwrite(frames[size_t(i) % frames.size()].data(), 1, bytes, pipe);
    // Pushes out what stdio still buffers, so the check below covers the whole frame.
    std::fflush(pipe);
    // Frame 60, due at 1.000000 s, is late if its write ends after 1.016667 s. Each frame is held
    // to its own due time, so one long stall can make several frames late.
    if (Clock::now() > due + std::chrono::microseconds(16667)) {
      (i < 60 ? run.firstSecond : run.later)++;
      if (run.which.size() < 120) run.which += " " + std::to_string(i);
    }
  }
  *lagSeconds = Seconds(Clock::now() - due);
  // Comes after the lag is taken, so ffmpeg's closing work is not in it, and waits for the exit so
  // that the next run does not overlap this one.
  pclose(pipe);
  return run;
}

int Start(const char* framesPath, int w, int h, int seconds, int runs, const char* ours,
          const char* theirs) {
  // The file must hold frames of exactly this size: only the byte count is checked, so another
  // size would be cut up wrongly without an error.
  auto frames = LoadFrames(framesPath, size_t(w) * size_t(h) * 4);
  if (frames.empty()) return 1;
  Capture c = Load();
  const int count = seconds * 60;
  std::vector<double> oursFirst, oursAll, ffFirst, ffAll, startMs, lag;
  for (int r = 0; r < runs; ++r) {
    // Both sides reuse their output path in each run, so only the last run's files remain.
    StartRun a = OursAtStart(c, frames, w, h, count, ours);
    double behind = 0;
    StartRun b = FfmpegAtStart(frames, w, h, count, theirs, &behind);
    std::printf("run %d  ours: Start %.0f ms, dropped %d in the first second, %d after%s%s\n"
                "       ffmpeg: %d frames late in the first second, %d after, %.2f s behind at "
                "the end%s%s\n",
                r + 1, a.startMs, a.firstSecond, a.later, a.which.empty() ? "" : ": frames",
                a.which.c_str(), b.firstSecond, b.later, behind,
                b.which.empty() ? "" : ": frames", b.which.c_str());
    oursFirst.push_back(a.firstSecond);
    oursAll.push_back(a.firstSecond + a.later);
    ffFirst.push_back(b.firstSecond);
    ffAll.push_back(b.firstSecond + b.later);
    startMs.push_back(a.startMs);
    lag.push_back(behind);
  }
  // Dereferences the smallest element, so the list must not be empty: runs has to be at least 1.
  auto minOf = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("%dx%d60, %d runs of %d s (min / median): ours dropped %.0f / %.0f in the first "
              "second, %.0f / %.0f in all, Start %.0f / %.0f ms; ffmpeg late %.0f / %.0f in the "
              "first second, %.0f / %.0f in all, %.2f / %.2f s behind at the end\n",
              w, h, runs, seconds, minOf(oursFirst), Median(oursFirst), minOf(oursAll),
              Median(oursAll), minOf(startMs), Median(startMs), minOf(ffFirst), Median(ffFirst),
              minOf(ffAll), Median(ffAll), minOf(lag), Median(lag));
  return 0;
}

// Builds a same-size BGRA to 4:2:0 converter, or returns null if it cannot be initialised. The
// options must be set before sws_init_context, which reads them. The caller frees the result.
SwsContext* Scaler(int flags, int threads) {
  SwsContext* c = sws_alloc_context();
  av_opt_set_int(c, "srcw", W, 0);
  av_opt_set_int(c, "srch", H, 0);
  av_opt_set_int(c, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(c, "dstw", W, 0);
  av_opt_set_int(c, "dsth", H, 0);
  av_opt_set_int(c, "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(c, "sws_flags", flags, 0);
  av_opt_set_int(c, "threads", threads, 0);
  if (sws_init_context(c, nullptr, nullptr) < 0) return nullptr;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // BT.709 on both sides, from full-range RGB to limited-range YUV. Brightness is 0; contrast and
  // saturation are 1.0 in 16.16 fixed point, that is 1 << 16.
  sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  return c;
}

int Convert() {
  std::vector<uint8_t> bgra(kFrameBytes);
  // The i * 7 part repeats every 256 bytes and a row is 30 * 256 bytes, so alone it would make all
  // rows equal. The second term shifts the pattern by one every 4096 bytes.
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(i * 7 + i / 4096);
  AVFrame* src = av_frame_alloc();
  AVFrame* dst = av_frame_alloc();
  src->data[0] = bgra.data();
  src->linesize[0] = W * 4;
  src->width = W;
  src->height = H;
  src->format = AV_PIX_FMT_BGRA;
  // Makes the frame reference counted without copying; av_frame_ref copies the pixels of a frame
  // that has no buffer. The callback frees nothing because the vector owns the memory and must
  // outlive the frame.
  src->buf[0] = av_buffer_create(bgra.data(), bgra.size(), [](void*, uint8_t*) {}, nullptr, 0);
  dst->format = AV_PIX_FMT_YUV420P;
  dst->width = W;
  dst->height = H;
  // Allocates the planes from the format and size set above, so those must come first.
  if (av_frame_get_buffer(dst, 0) < 0) return 1;
  // hardware_concurrency may return 0 when unknown, which becomes 1; 16 becomes 8.
  const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  const struct {
    const char* name;
    int flags, threads;
  } kCases[] = {
      {"libswscale point (now), 1 thread", SWS_POINT, 1},
      {"libswscale bicubic+accurate (before), 1 thread", SWS_BICUBIC | SWS_ACCURATE_RND, 1},
      {"libswscale point (now), encoder's threads", SWS_POINT, threads},
      {"libswscale bicubic+accurate (before), encoder's threads", SWS_BICUBIC | SWS_ACCURATE_RND,
       threads},
  };
  for (const auto& c : kCases) {
    SwsContext* s = Scaler(c.flags, c.threads);
    // Five untimed calls first, so one-time costs stay out of the average.
    for (int i = 0; i < 5; ++i) sws_scale_frame(s, dst, src);
    auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) sws_scale_frame(s, dst, src);
    // Seconds for 100 frames times 1000 / 100 gives milliseconds per frame: 0.2 s prints as 2.000.
    std::printf("%-58s %6.3f ms a frame\n", c.name, Seconds(Clock::now() - t0) * 10);
    sws_freeContext(s);
  }
  // libyuv names ARGB by the little-endian word, so its bytes lie in memory as B, G, R, A, the
  // same as this buffer. It writes into the planes the scaler used.
  auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i)
    libyuv::ARGBToI420(bgra.data(), W * 4, dst->data[0], dst->linesize[0], dst->data[1],
                       dst->linesize[1], dst->data[2], dst->linesize[2], W, H);
  std::printf("%-58s %6.3f ms a frame\n", "libyuv ARGBToI420 (BT.601 only), 1 thread",
              Seconds(Clock::now() - t0) * 10);
  av_frame_free(&src);
  av_frame_free(&dst);
  return 0;
}

}  // namespace

// argc counts the program name and the mode too. A known mode with the wrong number of arguments
// falls through to the usage line and exit code 2, except convert, which ignores extras.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "append" && argc == 4) return Append(argv[2], argv[3]);
  if (mode == "sustained" && argc == 6) return Sustained(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (mode == "start" && argc == 9)
    return Start(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                 std::atoi(argv[6]), argv[7], argv[8]);
  if (mode == "convert") return Convert();
  std::fprintf(stderr, "usage: see the top of capture_bench.cpp\n");
  return 2;
}
