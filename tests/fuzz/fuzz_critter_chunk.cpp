// Chunk records as the game submits them: a screen size, then floats. Every
// few inputs the window is rendered, so the transforms, opacities and
// contents rectangles of the records reach the compositor.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

namespace {

int32_t (*Open)(int32_t);
int32_t (*Submit)(const float*, int32_t, int32_t, int32_t);
int32_t (*ImageRows)(int32_t, int32_t, int32_t, const void*, int32_t, int32_t, int32_t);
int32_t (*ImageDone)(int32_t);
void (*Reset)();

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::GameWindow();
  const char* lib = "HollowmereCritters";
  Open = fuzz::Export<int32_t(int32_t)>(lib, "HMCritters_Open");
  Submit = fuzz::Export<int32_t(const float*, int32_t, int32_t, int32_t)>(lib, "HMCritters_Submit");
  ImageRows = fuzz::Export<int32_t(int32_t, int32_t, int32_t, const void*, int32_t, int32_t, int32_t)>(
      lib, "HMCritters_ImageRows");
  ImageDone = fuzz::Export<int32_t(int32_t)>(lib, "HMCritters_ImageDone");
  Reset = fuzz::Export<void()>(lib, "HMCritters_Reset");
  Open(60);
  // A 4 x 4 atlas and a 2 x 2 shadow, so the sprites have something to show.
  std::vector<uint8_t> pixels(4 * 4 * 4, 200);
  ImageRows(0, 4, 4, pixels.data(), 0, 4, 0);
  ImageDone(0);
  ImageRows(1, 2, 2, pixels.data(), 0, 2, 0);
  ImageDone(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned runs = 0;
  fuzz::Input in(data, size);
  const int32_t screenWidth = in.take<int16_t>();
  const int32_t screenHeight = in.take<int16_t>();
  const uint8_t mode = in.take<uint8_t>();
  std::vector<float> record(in.left() / sizeof(float));
  if (!record.empty()) std::memcpy(record.data(), in.rest(), record.size() * sizeof(float));
  // The count passed may claim less than the record holds, never more.
  const int32_t count = mode & 1 ? int32_t(record.size()) : int32_t(record.size() / 2);
  Submit(record.empty() ? nullptr : record.data(), count, screenWidth, screenHeight);
  if (++runs % 8 == 0 || (mode & 2)) {
    platform::host::Advance(1.0 / 60);
    platform::host::RenderWindow(*fuzz::GameWindow(), platform::CurrentMediaTime());
  }
  if (runs % 64 == 0) Reset();
  return 0;
}
