// Frames as the game hands them to the recorder: a recording of a size from
// the input, a few frames whose sizes, row lengths, flips, times and pixels
// come from the input, then the finish. Pixel buffers hold exactly the rows
// the call is told about, so a read past them shows.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

int32_t (*Start)(const char*, int32_t, int32_t, int32_t, int32_t);
int32_t (*Append)(const uint8_t*, int32_t, int32_t, int32_t, int32_t, double);
int32_t (*Finish)();

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::GameWindow();
  const char* lib = "ReportCapture";
  Start = fuzz::Export<int32_t(const char*, int32_t, int32_t, int32_t, int32_t)>(lib,
                                                                                "HMCapture_Start");
  Append = fuzz::Export<int32_t(const uint8_t*, int32_t, int32_t, int32_t, int32_t, double)>(
      lib, "HMCapture_Append");
  Finish = fuzz::Export<int32_t()>(lib, "HMCapture_Finish");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string path = fuzz::TempFolder() + "/recording.mp4";
  std::remove(path.c_str());
  // Small sizes, odd ones and zero included; any rate.
  const int32_t width = int32_t(in.below(66)) - 1, height = int32_t(in.below(66)) - 1;
  const int32_t fps = in.take<int8_t>(), bitRate = in.take<int32_t>();
  Start(path.c_str(), width, height, fps, bitRate);
  const int frames = int(in.below(5));
  for (int f = 0; f < frames && !in.done(); ++f) {
    const uint8_t shape = in.take<uint8_t>();
    const int32_t w = shape & 1 ? int32_t(in.below(66)) - 1 : width;
    const int32_t h = shape & 2 ? int32_t(in.below(66)) - 1 : height;
    const int32_t rowBytes = 4 * w + int32_t(in.below(40)) - 8;
    const int32_t flip = shape & 4 ? 1 : 0;
    double seconds = shape & 8 ? double(in.take<float>()) : f / 30.0;
    if (shape & 16) seconds = std::nan("");
    std::vector<uint8_t> pixels;
    if (w > 0 && h > 0 && rowBytes > 0) pixels.resize(size_t(rowBytes) * size_t(h));
    for (size_t i = 0; i < pixels.size() && !in.done(); ++i) pixels[i] = in.take<uint8_t>();
    Append(pixels.empty() ? nullptr : pixels.data(), w, h, rowBytes, flip, seconds);
  }
  Finish();
  return 0;
}
