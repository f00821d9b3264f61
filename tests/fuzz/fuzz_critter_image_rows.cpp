// Sprite and shadow image rows as the game stages them: kind, sizes, first
// row, row count and flip from the input, the pixel rows from the rest
// (exactly as many bytes as the input holds, so a read past them shows).
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

namespace {

int32_t (*ImageRows)(int32_t, int32_t, int32_t, const void*, int32_t, int32_t, int32_t);
int32_t (*ImageDone)(int32_t);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::GameWindow();
  const char* lib = "HollowmereCritters";
  fuzz::Export<int32_t(int32_t)>(lib, "HMCritters_Open")(60);
  ImageRows = fuzz::Export<int32_t(int32_t, int32_t, int32_t, const void*, int32_t, int32_t, int32_t)>(
      lib, "HMCritters_ImageRows");
  ImageDone = fuzz::Export<int32_t(int32_t)>(lib, "HMCritters_ImageDone");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int32_t kind = int32_t(in.below(4)) - 1;
  // Sizes mostly small, sometimes anything.
  const uint8_t shape = in.take<uint8_t>();
  int32_t width = in.take<int16_t>(), height = in.take<int16_t>();
  if (shape & 1) width = in.take<int32_t>(), height = in.take<int32_t>();
  const int32_t firstRow = in.take<int16_t>();
  const int32_t rowCount = in.take<int16_t>();
  const int32_t flip = in.take<int8_t>();
  // The rows: what is left, in a buffer of exactly that size. The call may
  // read width * 4 * rowCount bytes; past the buffer is the caller's fault,
  // so the length is checked here as the game's own arrays would be.
  std::vector<uint8_t> rows(in.rest(), in.rest() + in.left());
  const int64_t needed = int64_t(width) * 4 * int64_t(rowCount);
  const bool fits = width > 0 && rowCount > 0 && needed <= int64_t(rows.size());
  ImageRows(kind, width, height, fits ? rows.data() : nullptr, firstRow, rowCount, flip);
  if (shape & 2) ImageDone(kind);
  return 0;
}
