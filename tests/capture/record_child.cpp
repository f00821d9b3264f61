// A game process that records with ReportCapture, loaded by name, and then
// ends in one of the ways a game can end while it records; the tests judge
// what it leaves on disk.
//   record_child exit <movie> <frames>          records, then exit(0)
//   record_child unload <movie> <frames>        records, unloads the library,
//                                               then _exit(0)
//   record_child finish-kill <movie> <frames> <n>
//                                               records, then finishes and
//                                               is killed after write n of
//                                               the finishing (exit 0 if the
//                                               finish made fewer writes)
//   record_child realtime-kill <movie> <seconds>
//                                               30 frames a second on the
//                                               real clock, then SIGKILL;
//                                               frames that differ little, so
//                                               the encoder makes key frames
//                                               only when it must
//   record_child start-kill <movie>             starts, then SIGKILL
// Frames are 64 x 48 NumberedFrame pictures (but for realtime-kill), frame i
// at i / 30 s.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture_api.h"
#include "platform/host.h"

namespace {

constexpr int kWidth = 64, kHeight = 48, kRate = 30;

int Record(CaptureApi& api, int frames) {
  for (int i = 0; i < frames; ++i) {
    auto frame = NumberedFrame(kWidth, kHeight, kWidth * 4, i);
    if (AppendWhenReady(api, frame, kWidth, kHeight, kWidth * 4, 0, double(i) / kRate) != 1) {
      std::fprintf(stderr, "frame %d: %s\n", i, api.LastError());
      return 3;
    }
  }
  return 0;
}

// Frame 0 of NumberedFrame with a small square that moves a pixel a frame:
// no scene cut for the encoder to start a key frame at.
std::vector<uint8_t> StillFrame(int i) {
  std::vector<uint8_t> f = NumberedFrame(kWidth, kHeight, kWidth * 4, 0);
  for (int y = 2; y < 8; ++y)  // in the red top, away from the bars
    for (int x = 0; x < 6; ++x) {
      uint8_t* p = &f[size_t(y) * kWidth * 4 + size_t((i + x) % kWidth) * 4];
      p[0] = p[1] = p[2] = 200;
    }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const char* movie = argv[2];
  auto api = LoadCapture();
  if (api->Start(movie, kWidth, kHeight, kRate, 1000000) != 1) {
    std::fprintf(stderr, "start: %s\n", api->LastError());
    return 2;
  }
  if (mode == "start-kill") raise(SIGKILL);
  if (mode == "realtime-kill" && argc == 4) {
    const auto start = std::chrono::steady_clock::now();
    const int frames = int(std::atof(argv[3]) * kRate);
    for (int i = 0; i < frames; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1000000 / kRate));
      auto frame = StillFrame(i);
      if (api->Append(frame.data(), kWidth, kHeight, kWidth * 4, 0, double(i) / kRate) < 0) return 3;
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(frames) * 1000000 / kRate));
    raise(SIGKILL);
  }
  if (argc < 4) return 2;
  if (int failed = Record(*api, std::atoi(argv[3]))) return failed;
  if (mode == "exit") std::exit(0);
  if (mode == "unload") {
    api.reset();
    _exit(0);
  }
  if (mode == "finish-kill" && argc == 5) {
    platform::host::KillMovieFinishingAfterWrite(std::atoi(argv[4]));
    if (api->Finish() != 1) {
      std::fprintf(stderr, "finish: %s\n", api->LastError());
      return 1;
    }
    return 0;
  }
  return 2;
}
