// Picture bytes as the game hands them to the picture overlay: opened,
// decoded on the global queue, applied on the main queue, drawn once, and
// closed. The bytes are any file at all.
#include <cstdint>

#include "fuzz_support.h"

namespace {

int32_t (*Open)(const void*, int32_t, double, float, float, float, float, float);
void (*Close)(int32_t);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::GameWindow();
  const char* lib = "HollowmereCritters";
  Open = fuzz::Export<int32_t(const void*, int32_t, double, float, float, float, float, float)>(
      lib, "HMPicture_Open");
  Close = fuzz::Export<void(int32_t)>(lib, "HMPicture_Close");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform;
  Open(size ? data : nullptr, int32_t(size), 0.0, 0.0f, 0.2f, 0.3f, 0.4f, 1.0f);
  host::WaitForGlobalQueuesIdle(30);
  host::Drain();
  host::RenderWindow(*fuzz::GameWindow(), CurrentMediaTime());
  Close(1);
  host::Drain();
  return 0;
}
