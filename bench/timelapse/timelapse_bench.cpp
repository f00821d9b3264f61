// Times one call of HMTimelapse_EncodeJpegs or HMTimelapse_AppendJpeg, loaded
// by name as the game loads it, and prints the wall time and the processor
// time (all threads, user and system) of the call in seconds, the process's
// peak resident memory in KiB and the bytes the call handed to write().
//
//   timelapse_bench encode OUT FPS BITRATE W H JPEG...
//   timelapse_bench append EXISTING JPEG OUT FPS BITRATE W H EXPECTED
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_plugin.h"

using EncodeFn = int(const char*, const char* const*, int, int, int, int, int, char*, int);
using AppendFn = int(const char*, const char*, const char*, int, int, int, int, int, char*, int);

namespace {

// Bytes this process has handed to write() so far, all threads.
unsigned long long BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  unsigned long long value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const BenchPlugin lib("HollowmereTimelapse");
  char error[512] = "";
  int result = 0;
  auto processorSeconds = [] {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  auto start = std::chrono::steady_clock::now();
  double processorStart = 0;
  unsigned long long writtenStart = 0;
  if (std::strcmp(argv[1], "encode") == 0 && argc >= 8) {
    auto encode = lib.get<EncodeFn>("HMTimelapse_EncodeJpegs");
    std::vector<const char*> paths(argv + 7, argv + argc);
    processorStart = processorSeconds();
    writtenStart = BytesWritten();
    start = std::chrono::steady_clock::now();
    result =
        encode(argv[2], paths.data(), int(paths.size()), std::atoi(argv[5]), std::atoi(argv[6]),
               std::atoi(argv[3]), std::atoi(argv[4]), error, sizeof error);
  } else if (std::strcmp(argv[1], "append") == 0 && argc == 10) {
    auto append = lib.get<AppendFn>("HMTimelapse_AppendJpeg");
    processorStart = processorSeconds();
    writtenStart = BytesWritten();
    start = std::chrono::steady_clock::now();
    result =
        append(argv[2], argv[3], argv[4], std::atoi(argv[7]), std::atoi(argv[8]),
               std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[9]), error, sizeof error);
  } else {
    return 2;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double processor = processorSeconds() - processorStart;
  const unsigned long long written = BytesWritten() - writtenStart;
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  if (result != 1) {
    std::fprintf(stderr, "result %d: %s\n", result, error);
    return 1;
  }
  std::printf("%.3f %.3f %ld %llu\n", seconds, processor, usage.ru_maxrss, written);
  return 0;
}
