// The ring's drop count at its limit, which the exports would need 2^31
// events to reach.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "record.h"

using gesturepad::EventRing;
using gesturepad::HMTrackpadEvent;

TEST(TrackpadRing, DropCountStopsAtItsMaximum) {
  auto ring = std::make_unique<EventRing>();
  HMTrackpadEvent r{};
  for (int i = 0; i < gesturepad::kQueueCapacity; ++i) ring->Enqueue(r);
  ring->dropped = INT_MAX - 1;
  ring->Enqueue(r);
  EXPECT_EQ(ring->dropped, INT_MAX);
  ring->Enqueue(r);
  EXPECT_EQ(ring->dropped, INT_MAX);
  EXPECT_EQ(ring->queueCount, gesturepad::kQueueCapacity);
}
