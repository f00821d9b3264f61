// The gesture ring through its exports: records queued (test records and
// synthetic scrolls through the event monitor), reads into buffers of
// exactly the size asked, starts and stops, in the order the input gives.
// A read never returns more records than asked for.
#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "hollowmere/gestures.h"

namespace {

int32_t (*StartWatch)();
void (*StopWatch)();
int32_t (*Read)(HMTrackpadEvent*, int32_t);
int32_t (*Dropped)();
int32_t (*Record)(int32_t, float);
int32_t (*Scroll)(int32_t, int32_t);
int32_t (*EventSize)();

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::GameWindow();
  const char* lib = "GesturePad";
  StartWatch = fuzz::Export<int32_t()>(lib, "HMTrackpad_Start");
  StopWatch = fuzz::Export<void()>(lib, "HMTrackpad_Stop");
  Read = fuzz::Export<int32_t(HMTrackpadEvent*, int32_t)>(lib, "HMTrackpad_Read");
  Dropped = fuzz::Export<int32_t()>(lib, "HMTrackpad_Dropped");
  Record = fuzz::Export<int32_t(int32_t, float)>(lib, "HMTrackpad_RecordForTest");
  Scroll = fuzz::Export<int32_t(int32_t, int32_t)>(lib, "HMTrackpad_SendScrollForTest");
  EventSize = fuzz::Export<int32_t()>(lib, "HMTrackpad_EventSize");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  StartWatch();
  platform::host::Drain();
  const size_t recordSize = size_t(EventSize());
  for (int step = 0; step < 512 && !in.done(); ++step) {
    switch (in.below(6)) {
      case 0:
      case 1:
        Record(int32_t(in.below(6)) - 1, in.take<float>());
        break;
      case 2:
        Scroll(int32_t(in.below(5)) - 1, in.take<int32_t>());
        break;
      case 3: {
        // Mostly small reads, sometimes a count that no buffer backs.
        int32_t max = int32_t(in.below(70)) - 2;
        std::unique_ptr<uint8_t[]> buffer;
        if (max > 0) buffer.reset(new uint8_t[size_t(max) * recordSize]);
        const int32_t got = Read(reinterpret_cast<HMTrackpadEvent*>(buffer.get()), max);
        if (got < 0 || got > (max > 0 ? max : 0)) __builtin_trap();
        break;
      }
      case 4:
        if (in.take<uint8_t>() & 1) StopWatch(); else StartWatch();
        platform::host::Drain();
        break;
      case 5:
        if (Dropped() < 0) __builtin_trap();
        break;
    }
  }
  // Empty the ring for the next input.
  StopWatch();
  platform::host::Drain();
  HMTrackpadEvent sink[64];
  while (Read(sink, int32_t(sizeof sink / recordSize)) > 0) {
  }
  return 0;
}
