// A decode whose redraw cannot get the memory it works in: the picture did
// not decode, and no blank picture passes for it. This binary replaces the
// process's operator new, so that the failure can be asked for.
#include <atomic>
#include <cstdlib>
#include <new>

#include "picture_api.h"
#include "platform/dispatch.h"

namespace {

// While set, every allocation through operator new of at least this many
// bytes fails on a thread other than the main one (the decode's).
std::atomic<size_t> failFrom{0};

}  // namespace

void* operator new(size_t size) {
  const size_t from = failFrom.load(std::memory_order_relaxed);
  if (from != 0 && size >= from && !platform::dispatch::IsMainThread()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// GCC takes the replaced pair for a mismatch once it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

TEST_F(PictureTest, ARedrawWithoutItsWorkingMemoryDidNotDecode) {
  // A tagged photo is converted to sRGB on the way into the redraw, through
  // a working buffer of rows: the pixels themselves are not allocated that
  // way, the buffer is.
  const Bytes photo = JpegOf(333, 40, Solid(kRed), DisplayP3Profile());
  failFrom = 4096;
  ASSERT_EQ(Open(photo), 1);
  FinishDecodes();
  failFrom = 0;
  EXPECT_EQ(api.State(), -1);
  EXPECT_EQ(Problem(), "the picture did not decode");
  ASSERT_EQ(Place({}), 1);
  EXPECT_TRUE(BoxHidden());
  // With the memory back, the same picture decodes and shows.
  ASSERT_EQ(Open(photo), 1);
  FinishDecodes();
  EXPECT_EQ(api.State(), 2);
  ASSERT_EQ(Place({}), 1);
  EXPECT_FALSE(BoxHidden());
}

}  // namespace
