// The Metal command-buffer watch: what the counts and the last error show
// after render events, completions and failures, in every form the engine's
// registry may take.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "metal_api.h"
#include "platform/base.h"

using namespace platform;
using gpu::CommandBufferStatus;

namespace {

// Each test drives command buffers along one path: make a buffer current, issue render events on
// it, complete it, wait for its handlers, then read the counts and the last error through
// MetalApi. The totals a test expects start from zero and add up from there, across unloads too,
// so every expectation includes the frames before it. Handlers finish on other threads, which is
// why the wait comes before any reading of finished or failed counts.
class MetalWatchTest : public ::testing::Test {
 protected:
  // Watches a fresh current buffer with events render events, completes it
  // and waits for its handlers.
  void RunFrame(int events, CommandBufferStatus status, Ref<Error> error = nullptr) {
    auto buffer = host::CreateCommandBuffer();
    host::SetCurrentCommandBuffer(buffer);
    // A failed ASSERT leaves only this helper: the calling test goes on to its own expectations.
    ASSERT_TRUE(host::IssueRenderEvent(api.Event(), 1, events));
    host::SetCurrentCommandBuffer(nullptr);
    ASSERT_TRUE(host::CompleteCommandBuffer(buffer, status, std::move(error)));
    ASSERT_TRUE(host::WaitUntilHandlersReturned(*buffer));
  }
  // One event, so a single failure is counted, with this code and text as the last ones.
  void Fail(long code, std::string description) {
    RunFrame(1, CommandBufferStatus::Error, Error::Make("GPU", code, std::move(description)));
  }

  MetalApi api;
};

TEST_F(MetalWatchTest, NothingCountedBeforeAnyEvent) {
  EXPECT_EQ(api.Ready(), 0);
  EXPECT_EQ(api.counts(), (MetalApi::Counts{0, 0, 0, 0}));
  char text[8];
  // Filled with x, so that an empty string afterwards proves the terminating NUL was written.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(api.LastError(text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_NE(api.Event(), nullptr);
  EXPECT_EQ(api.Event(), api.Event());
}

TEST_F(MetalWatchTest, EveryFormOfTheRegistry) {
  // ready and watched differ where the Metal interface is found but gives no buffer to watch:
  // Ready is 1, yet the event counts nothing.
  const struct {
    const char* name;
    host::EngineRegistry form;
    bool currentBuffer;
    int ready;
    int64_t watched;  // after one render event
  } kCases[] = {
      {"Metal", host::EngineRegistry::Metal, true, 1, 1},
      {"no registry", host::EngineRegistry::None, true, 0, 0},
      {"no split lookup", host::EngineRegistry::WithoutSplitLookup, true, 0, 0},
      {"another renderer", host::EngineRegistry::WithoutMetalInterface, true, 0, 0},
      {"no current-buffer slot", host::EngineRegistry::MetalWithoutCurrentBuffer, true, 1, 0},
      {"no current buffer", host::EngineRegistry::Metal, false, 1, 0},
  };
  // A running total, since Unload keeps the counts: the first case brings it to 1 and the others
  // must leave it there.
  int64_t watched = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host::LoadPlugin(api.Load, c.form);
    EXPECT_EQ(api.Ready(), c.ready);
    auto buffer = host::CreateCommandBuffer();
    host::SetCurrentCommandBuffer(c.currentBuffer ? buffer : nullptr);
    ASSERT_TRUE(host::IssueRenderEvent(api.Event(), 0));
    watched += c.watched;
    EXPECT_EQ(api.Count(0), watched);
    ASSERT_TRUE(host::CompleteCommandBuffer(buffer, CommandBufferStatus::Completed));
    ASSERT_TRUE(host::WaitUntilHandlersReturned(*buffer));
    // Handlers are counted per buffer, so this compares with the case's own number, not with the
    // running total.
    EXPECT_EQ(host::HandlersRun(*buffer), static_cast<uint64_t>(c.watched));
    EXPECT_EQ(api.Count(1), watched);
    api.Unload();
  }
}

TEST_F(MetalWatchTest, CompletionCountsOneFinishedAndNothingElse) {
  host::LoadPlugin(api.Load);
  RunFrame(1, CommandBufferStatus::Completed);
  EXPECT_EQ(api.counts(), (MetalApi::Counts{1, 1, 0, 0}));
  EXPECT_EQ(api.lastError(), "");
}

TEST_F(MetalWatchTest, FailuresKeepTheLastCodeAndDescription) {
  host::LoadPlugin(api.Load);
  Fail(3, "Caused GPU Hang Error");
  EXPECT_EQ(api.counts(), (MetalApi::Counts{1, 1, 1, 3}));
  EXPECT_EQ(api.lastError(), "Caused GPU Hang Error");
  // A later good buffer changes neither.
  RunFrame(1, CommandBufferStatus::Completed);
  EXPECT_EQ(api.counts(), (MetalApi::Counts{2, 2, 1, 3}));
  EXPECT_EQ(api.lastError(), "Caused GPU Hang Error");
  // A failure without an error object.
  RunFrame(1, CommandBufferStatus::Error);
  EXPECT_EQ(api.counts(), (MetalApi::Counts{3, 3, 2, -1}));
  EXPECT_EQ(api.lastError(), "no error object");
  // A description with no UTF-8 form counts as the empty text.
  Fail(7, "bad \xFF byte");
  // The code 7 is recorded even though its text is lost.
  EXPECT_EQ(api.counts(), (MetalApi::Counts{4, 4, 3, 7}));
  EXPECT_EQ(api.lastError(), "");
  // An error object on a buffer that completed normally is not a failure.
  RunFrame(1, CommandBufferStatus::Completed, Error::Make("GPU", 9, "ignored"));
  // The code stays 7, not 9: the buffer's status decides what is a failure, not the error object.
  EXPECT_EQ(api.counts(), (MetalApi::Counts{5, 5, 3, 7}));
}

TEST_F(MetalWatchTest, LastErrorIsCutToTheCallersBufferAndTo255Bytes) {
  host::LoadPlugin(api.Load);
  RunFrame(1, CommandBufferStatus::Error);  // "no error object"
  // size includes the NUL and the result does not: size 4 holds "no " and returns 3, and the 15
  // characters of the whole text need 16.
  const struct {
    const char* name;
    int32_t size;
    int64_t result;
    const char* text;
  } kCases[] = {
      {"size 1", 1, 0, ""},
      {"size 4", 4, 3, "no "},
      {"exact fit", 16, 15, "no error object"},
      {"roomy", 64, 15, "no error object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    char text[64];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(api.LastError(text, c.size), c.result);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(text[c.result + 1], 'x');  // nothing written past the NUL
  }
  // Ends in 0, so it can be compared as a string even though no call writes to it.
  char untouched[4] = {'x', 'x', 'x', 0};
  EXPECT_EQ(api.LastError(nullptr, 16), 0);
  EXPECT_EQ(api.LastError(untouched, 0), 0);
  EXPECT_EQ(api.LastError(untouched, -5), 0);
  // INT_MIN would overflow in a plain size - 1.
  EXPECT_EQ(api.LastError(untouched, INT_MIN), 0);
  EXPECT_STREQ(untouched, "xxx");

  // 300 bytes are kept as their first 255; two-byte characters may be cut.
  const std::string ascii(300, 'a');
  Fail(1, ascii);
  // lastError() passes 512 bytes, so the cut at 255 comes from the watch and not from the caller's
  // buffer.
  EXPECT_EQ(api.lastError(), ascii.substr(0, 255));
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";  // é
  Fail(2, accents);
  EXPECT_EQ(api.lastError(), accents.substr(0, 255));
  // 255 bytes are 127 whole two-byte characters and the first byte, 0xC3, of the next. The cast is
  // needed where char is signed.
  EXPECT_EQ(static_cast<unsigned char>(api.lastError().back()), 0xC3);
}

TEST_F(MetalWatchTest, CountIndexesOutsideZeroToThreeGiveMinusOne) {
  for (int32_t index : {4, -1, 100, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(api.Count(index), -1);
  }
}

TEST_F(MetalWatchTest, ThreeEventsOnOneBufferCountThree) {
  host::LoadPlugin(api.Load);
  auto buffer = host::CreateCommandBuffer();
  host::SetCurrentCommandBuffer(buffer);
  // Each event adds its own handler whatever its id, so the one failed buffer below counts as
  // three finished and three failed.
  for (int eventId : {0, 7, -3}) ASSERT_TRUE(host::IssueRenderEvent(api.Event(), eventId));
  EXPECT_EQ(api.counts(), (MetalApi::Counts{3, 0, 0, 0}));  // in flight until completed
  ASSERT_TRUE(host::CompleteCommandBuffer(buffer, CommandBufferStatus::Error,
                                          Error::Make("GPU", 5, "page fault")));
  ASSERT_TRUE(host::WaitUntilHandlersReturned(*buffer));
  EXPECT_EQ(api.counts(), (MetalApi::Counts{3, 3, 3, 5}));
}

TEST_F(MetalWatchTest, UnloadStopsWatchingButPendingHandlersStillCount) {
  host::LoadPlugin(api.Load);
  RunFrame(1, CommandBufferStatus::Completed);
  auto pending = host::CreateCommandBuffer();
  host::SetCurrentCommandBuffer(pending);
  ASSERT_TRUE(host::IssueRenderEvent(api.Event(), 0, 2));

  api.Unload();
  EXPECT_EQ(api.Ready(), 0);
  // The pending buffer is still current, so only the unload keeps these five events out: watched
  // stays at 1 + 2 = 3.
  ASSERT_TRUE(host::IssueRenderEvent(api.Event(), 0, 5));
  EXPECT_EQ(api.counts(), (MetalApi::Counts{3, 1, 0, 0}));  // kept, not reset
  ASSERT_TRUE(host::CompleteCommandBuffer(pending, CommandBufferStatus::Error));
  ASSERT_TRUE(host::WaitUntilHandlersReturned(*pending));
  // Both handlers added before the unload report the failure: finished goes from 1 to 3, failed
  // from 0 to 2.
  EXPECT_EQ(api.counts(), (MetalApi::Counts{3, 3, 2, -1}));
  EXPECT_EQ(api.lastError(), "no error object");

  host::LoadPlugin(api.Load);  // loading again watches again
  RunFrame(1, CommandBufferStatus::Completed);
  EXPECT_EQ(api.counts(), (MetalApi::Counts{4, 4, 2, -1}));
}

// Handlers still running while the process exits find the watch's state in
// place: the process ends normally.
TEST_F(MetalWatchTest, HandlersRunningDuringExitDoNotCrashIt) {
  // The threadsafe style starts the test binary anew for the child instead of continuing from a
  // fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        host::LoadPlugin(api.Load);
        for (int i = 0; i < 200; ++i) {
          // No wait for the handlers here: up to 200 * 20 = 4000 of them may still be due when
          // std::exit runs the static destructors. A crash would end the child by a signal, which
          // ExitedWithCode(0) does not accept.
          auto buffer = host::CreateCommandBuffer();
          host::SetCurrentCommandBuffer(buffer);
          host::IssueRenderEvent(api.Event(), 0, 20);
          host::CompleteCommandBuffer(buffer, CommandBufferStatus::Error,
                                      Error::Make("GPU", i, std::string(200, 'e')));
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
