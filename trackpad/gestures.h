// The gesture watch of GesturePad: a local event monitor that turns scroll,
// magnify and rotate events into records in a ring of 512, which the game
// reads in batches, and the synthetic gestures that exercise it.
#pragma once

#include <cstdint>

namespace gesturepad {

// 0 not started, 1 running, 2 handed to the main queue (off the main thread).
int32_t Start();
void Stop();
bool Running();
// Records copied to records (any alignment), oldest first.
int32_t Read(void* records, int32_t maxRecords);
int32_t Dropped();
int32_t SendScrollForTest(int32_t kind, int32_t amount);
int32_t RecordForTest(int32_t kind, float value);

}  // namespace gesturepad
