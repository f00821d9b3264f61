// Memory that cannot be had: a decode whose redraw cannot get the memory it
// works in did not decode (no blank picture passes for it), and an open or
// close that runs out of memory on the main thread at any allocation leaves
// the picture either whole or gone, never half-built, and never ends the
// process. This binary replaces the process's operator new, so that each
// failure can be asked for.
#include <atomic>
#include <cstdlib>
#include <new>

#include "picture_api.h"
#include "platform/dispatch.h"

using namespace platform;

namespace {

// While set, every allocation through operator new of at least this many
// bytes fails on a thread other than the main one (the decode's).
std::atomic<size_t> failFrom{0};
// While above zero, counts allocations through operator new on the main
// thread down; the one that brings it to zero fails.
std::atomic<long> failAfter{0};

}  // namespace

void* operator new(size_t size) {
  const size_t from = failFrom.load(std::memory_order_relaxed);
  if (from != 0 && size >= from && !platform::dispatch::IsMainThread()) throw std::bad_alloc();
  if (failAfter.load(std::memory_order_relaxed) > 0 && platform::dispatch::IsMainThread() &&
      failAfter.fetch_sub(1) == 1)
    throw std::bad_alloc();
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
  // A tagged photo is decoded straight into the redraw and converted to
  // sRGB there, through a table of its rows: the pixels themselves are not
  // allocated that way, the table (8 bytes a row) is.
  const Bytes photo = JpegOf(333, 640, Solid(kRed), DisplayP3Profile());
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

// For n = 1, 2, ... until a run no longer reaches the failure: prepare,
// then call with the n-th main-thread allocation failing, then check.
template <class Prepare, class Call, class Check>
void WithEachAllocationFailing(Prepare prepare, Call call, Check check) {
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    prepare();
    failAfter = n;
    call();
    const bool reached = failAfter.load() <= 0;
    failAfter = 0;
    check();
    if (!reached || ::testing::Test::HasFailure()) break;
  }
}

TEST_F(PictureTest, AnOpenOutOfMemoryLeavesThePictureWholeOrGone) {
  const Bytes png = PngOf(16, 8, Solid(kRed));
  int result = 0;
  WithEachAllocationFailing([] {}, [&] { result = Open(png); },
                            [&] {
                              FinishDecodes();
                              if (result == 1) {
                                EXPECT_EQ(api.IsOpen(), 1);
                                EXPECT_EQ(gameView->subviews().size(), 1u);
                                EXPECT_NE(api.State(), 0);
                              } else {
                                EXPECT_EQ(api.IsOpen(), 0);
                                EXPECT_EQ(api.State(), 0);
                                EXPECT_EQ(api.Age(), -1.0);
                                EXPECT_TRUE(gameView->subviews().empty());
                                EXPECT_EQ(Problem(), "the picture did not decode");
                              }
                              api.Close(1);
                            });
  ASSERT_EQ(Open(png), 1);
  FinishDecodes();
  EXPECT_EQ(api.State(), 2);
}

TEST_F(PictureTest, ACloseOutOfMemoryDuringAFadeStillRemovesThePicture) {
  const Bytes png = PngOf(16, 8, Solid(kRed));
  WithEachAllocationFailing(
      [&] {
        ASSERT_EQ(Open(png), 1);
        api.Fade(2);
      },
      [&] { api.Close(0); },
      [&] {
        host::Advance(2.1);
        EXPECT_EQ(api.IsOpen(), 0);
        EXPECT_TRUE(gameView->subviews().empty());
      });
}

}  // namespace
