// Recorder benchmarks (see run.sh):
//   capture_bench append <frames.rgba> <out.mp4>
//       HMCapture_Append at 1920x1080 (plain and flipped), frames handed over
//       at 60 Hz, against memcpy of the same frame.
//   capture_bench sustained <frames.rgba> <ours.mp4> <ffmpeg.mp4> <seconds>
//       a 1080p60 recording on a real 60 Hz clock: appended, dropped, CPU;
//       then the ffmpeg command fed the same frames as fast as it takes them.
//   capture_bench convert
//       one 1080p BGRA frame to 4:2:0: libswscale as the encoder uses it and
//       as it used to, and libyuv (BT.601 only) beside them.
// frames.rgba holds whole 1920x1080 RGBA frames, cycled through.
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

// Times the recorder's exported calls and the colour conversion of a frame, one mode per process.
// Both recording modes read all frames into memory first, so disk reads stay out of the timings,
// then resolve the exports through Load and call Start, repeated Append and Finish in that order.
// Append measures how long a single call holds the caller; Sustained measures whether a whole
// recording keeps pace and what CPU it uses, then pipes the same frames to ffmpeg. Convert needs
// neither the recorder nor an input file.
constexpr int W = 1920, H = 1080;
constexpr size_t kFrameBytes = size_t(W) * H * 4;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Sums user and system time over all threads. With RUSAGE_CHILDREN it covers just children already
// waited for, so a running ffmpeg does not show up until pclose has returned.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Stops at the first read that cannot fill a whole frame, so a trailing partial frame is dropped
// and a missing or short file gives an empty list, which the callers turn into exit code 1. Each
// frame holds 8,294,400 bytes in memory.
std::vector<std::vector<uint8_t>> LoadFrames(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::vector<uint8_t>> frames;
  for (;;) {
    std::vector<uint8_t> f(kFrameBytes);
    if (!in.read(reinterpret_cast<char*>(f.data()), std::streamsize(f.size()))) break;
    frames.push_back(std::move(f));
  }
  return frames;
}

// The signatures are written by hand and have to match the exports. As called below, Start takes
// path, width, height, frame rate and bit rate; Append takes pixels, width, height, bytes per row,
// flip flag and time in seconds.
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
  static const BenchPlugin lib("ReportCapture");
  lib.get(c.LastError, "HMCapture_LastError");
  lib.get(c.Start, "HMCapture_Start");
  lib.get(c.Append, "HMCapture_Append");
  lib.get(c.Appended, "HMCapture_Appended");
  lib.get(c.Dropped, "HMCapture_Dropped");
  lib.get(c.Finish, "HMCapture_Finish");
  return c;
}

// Takes a copy, so the caller's samples keep their order. An even count gives the upper of the two
// middle values: index 150 of 300. No samples give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Append(const char* framesPath, const char* out) {
  auto frames = LoadFrames(framesPath);
  if (frames.empty()) return 1;
  Capture c = Load();
  std::vector<uint8_t> copy(kFrameBytes);
  // Each pass is a complete recording with its own file: an out of "a" gives a.mp4, then
  // a.flip.mp4.
  for (int flip = 0; flip < 2; ++flip) {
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
      // The timestamp comes from the frame index, not the clock, so the recording's timeline stays
      // even when this loop runs late.
      int32_t r = c.Append(f.data(), W, H, W * 4, flip, i / 60.0);
      auto t1 = Clock::now();
      // Refused frames are left out, since a call that takes nothing would pull the median down;
      // the printed count tells how many of the 300 were taken.
      if (r == 1) ours.push_back(Seconds(t1 - t0));
      t0 = Clock::now();
      std::memcpy(copy.data(), f.data(), kFrameBytes);
      t1 = Clock::now();
      plain.push_back(Seconds(t1 - t0));
      // Advances from the previous deadline rather than from now, so one slow frame does not shift
      // the later ones.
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
  double cpu0 = CpuSeconds(RUSAGE_SELF);
  auto start = Clock::now();
  int late = 0;
  std::string droppedAt;
  for (int i = 0; i < count; ++i) {
    // Computed from the index, so rounding never adds up: frame 1 is due at 16,666 us and frame 60
    // at exactly 1,000,000. The 64-bit product matters from frame 2148, about 36 s in, where an
    // int would overflow.
    auto due = start + std::chrono::microseconds(int64_t(i) * 1000000 / 60);
    // Checked before sleeping, so it counts frames the loop reached more than 16 ms behind
    // schedule, not a sleep that overshoots.
    if (Clock::now() > due + std::chrono::milliseconds(16)) ++late;
    std::this_thread::sleep_until(due);
    // Once the list reaches 200 characters no more indexes are added, so it can be shorter than
    // the dropped count printed above it.
    if (c.Append(frames[size_t(i) % frames.size()].data(), W, H, W * 4, 0, i / 60.0) == 0 &&
        droppedAt.size() < 200)
      droppedAt += " " + std::to_string(i);
  }
  auto handed = Clock::now();
  int finished = c.Finish();
  auto end = Clock::now();
  double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  // The CPU share is taken over the time up to the end of Finish, and can pass 100% when several
  // threads work.
  std::printf("ours:   %d frames on a 60 Hz clock in %.2f s: appended %d, dropped %d (%d handed "
              "over late), Finish %.2f s (%d), CPU %.1f s = %.0f%% of one core\n",
              count, Seconds(handed - start), c.Appended(), c.Dropped(), late,
              Seconds(end - handed), finished, cpu, 100 * cpu / Seconds(end - start));
  if (!droppedAt.empty()) std::printf("        dropped frames:%s\n", droppedAt.c_str());

  // Raw video carries no header, so size, pixel format and rate are spelled out here and must
  // agree with W, H and the loaded frames.
  std::string command = std::string("ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s 1920x1080 -r 60 "
                                    "-i - -c:v libx264 -preset veryfast ") + theirs;
  double child0 = CpuSeconds(RUSAGE_CHILDREN);
  start = Clock::now();
  FILE* pipe = popen(command.c_str(), "w");
  if (!pipe) return 1;
  // Unpaced: fwrite blocks while the pipe is full, so ffmpeg's own speed sets the rate.
  for (int i = 0; i < count; ++i)
    std::fwrite(frames[size_t(i) % frames.size()].data(), 1, kFrameBytes, pipe);
  // Closing the pipe ends ffmpeg's input, and pclose then waits for it to exit, so both the end
  // time and the child CPU reading must come after this.
  int status = pclose(pipe);
  end = Clock::now();
  double childCpu = CpuSeconds(RUSAGE_CHILDREN) - child0;
  double wall = Seconds(end - start);
  std::printf("ffmpeg -preset veryfast: %d frames as fast as it takes them in %.2f s = %.1f fps "
              "(%.2fx real time), CPU %.1f s = %.0f%% of one core, status %d\n",
              count, wall, count / wall, count / 60.0 / wall, childCpu, 100 * childCpu / wall,
              status);
  return 0;
}

// Source and destination sizes are equal, so the work is colour conversion and chroma subsampling.
// The options have to be set before sws_init_context; the caller frees the result.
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
  // BT.709 on both sides, from full-range RGB (1) to limited-range YUV (0). Brightness 0 and 1 <<
  // 16, which is 1.0 in 16.16 fixed point, leave the picture unadjusted.
  sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  return c;
}

int Convert() {
  std::vector<uint8_t> bgra(kFrameBytes);
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(i * 7 + i / 4096);
  AVFrame* src = av_frame_alloc();
  AVFrame* dst = av_frame_alloc();
  src->data[0] = bgra.data();
  src->linesize[0] = W * 4;
  src->width = W;
  src->height = H;
  src->format = AV_PIX_FMT_BGRA;
  // The vector keeps ownership, hence the empty free function. Without a buffer, taking a
  // reference to this frame would copy its pixels and add that to the timing.
  src->buf[0] = av_buffer_create(bgra.data(), bgra.size(), [](void*, uint8_t*) {}, nullptr, 0);
  dst->format = AV_PIX_FMT_YUV420P;
  dst->width = W;
  dst->height = H;
  if (av_frame_get_buffer(dst, 0) < 0) return 1;
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1.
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
    // Untimed runs, so first-use costs stay out of the average.
    for (int i = 0; i < 5; ++i) sws_scale_frame(s, dst, src);
    auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) sws_scale_frame(s, dst, src);
    // Seconds for 100 frames times 10 is milliseconds per frame: 0.25 s gives 2.5 ms.
    std::printf("%-58s %6.3f ms a frame\n", c.name, Seconds(Clock::now() - t0) * 10);
    sws_freeContext(s);
  }
  auto t0 = Clock::now();
  // libyuv names ARGB by its little-endian word, which is B, G, R, A in memory, so the same buffer
  // fits unchanged.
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

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "append" && argc == 4) return Append(argv[2], argv[3]);
  if (mode == "sustained" && argc == 6) return Sustained(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (mode == "convert") return Convert();
  std::fprintf(stderr, "usage: see the top of capture_bench.cpp\n");
  return 2;
}
