// What the critter overlay and the picture overlay share: the problem text,
// the lookup of the game's content view, the click-through host view and
// the fade-out of an overlay's root.
//
// Main thread only: every overlay export runs there, and so does the
// overlay's deferred work, so nothing here has a lock.
#pragma once

#include <cstdint>

#include "platform/app.h"
#include "platform/dispatch.h"

namespace overlay {

// The bundle's 256-byte problem text: the latest failure of either overlay,
// a short lower-case message, or empty when none is recorded.
inline constexpr int kProblemSize = 256;
const char* Problem();
// Copies message, bounded at kProblemSize bytes, always terminated.
void SetProblem(const char* message);
// Empties the text (only the two opens do this).
void ClearProblem();

// The game's content view: the main window's, else the key window's, else
// that of the first visible window that has one; null when none is found (or
// when there is no application at all).
platform::View* GameView();

// Hosts an overlay's root layer: never the target of a mouse event, so
// clicks over an overlay reach the game view beneath it, and flipped (origin
// top left, y growing down).
class HMCritterView : public platform::View {
 public:
  using platform::View::View;
  platform::View* hitTest(platform::Point) override { return nullptr; }
  bool isFlipped() const override { return true; }
};

// A transaction with implicit actions disabled, committed (and flushed when
// asked) when it goes out of scope, also when the work inside it throws; a
// commit that fails for lack of memory is given up, never thrown on.
class QuietTransaction {
 public:
  explicit QuietTransaction(bool flush);
  ~QuietTransaction();
  QuietTransaction(const QuietTransaction&) = delete;
  QuietTransaction& operator=(const QuietTransaction&) = delete;

 private:
  bool flush_;
};

// A delay in seconds as a main-queue deadline, truncated to whole
// nanoseconds; a delay too long to count in nanoseconds (or NaN) never comes.
platform::dispatch::Time DeadlineAfter(double seconds);

// Fades layer out from now over seconds (0.01 s when seconds is not above 0,
// NaN too): an opacity animation from 1 to 0 under "fade", held at its end,
// with the model opacity set to 0 so the layer stays invisible after it.
// Returns the media time at which the fade ends.
double FadeOut(platform::Layer& layer, float seconds);

// Counters raised by one that wrap instead of overflowing.
inline int32_t Raised(int32_t counter) {
  return static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
}

}  // namespace overlay
