// The gesture record that crosses to the game, and the ring of them.
//
// The ring has no lock of its own: its owner holds queueLock around every
// call (gestures.cpp).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "hollowmere/gestures.h"

namespace gesturepad {

// 40 bytes, little-endian, no gaps; copied to the game byte for byte. The
// public header declares it, for the game and for native hosts.
using HMTrackpadEvent = ::HMTrackpadEvent;

static_assert(std::endian::native == std::endian::little,
              "the record is handed over in the machine's byte order, which must be little-endian");
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);
static_assert(std::is_trivially_copyable_v<HMTrackpadEvent>);
static_assert(sizeof(HMTrackpadEvent) == 40);
static_assert(offsetof(HMTrackpadEvent, kind) == 0);
static_assert(offsetof(HMTrackpadEvent, phase) == 4);
static_assert(offsetof(HMTrackpadEvent, momentumPhase) == 8);
static_assert(offsetof(HMTrackpadEvent, flags) == 12);
static_assert(offsetof(HMTrackpadEvent, modifiers) == 16);
static_assert(offsetof(HMTrackpadEvent, deltaX) == 20);
static_assert(offsetof(HMTrackpadEvent, deltaY) == 24);
static_assert(offsetof(HMTrackpadEvent, value) == 28);
static_assert(offsetof(HMTrackpadEvent, timestamp) == 32);

inline constexpr int32_t kKindScroll = 1;
inline constexpr int32_t kKindMagnify = 2;
inline constexpr int32_t kKindRotate = 3;
inline constexpr int32_t kFlagPrecise = 1;
inline constexpr int32_t kFlagInverted = 2;

inline constexpr int32_t kQueueCapacity = 512;

// A scrolling delta or a magnification (doubles in the event) as the record's
// float: values beyond float's range become infinities of their sign and NaN
// stays NaN, where a plain conversion of them would be undefined.
inline float RecordFloat(double v) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (v > kLargest) return std::numeric_limits<float>::infinity();
  if (v < -kLargest) return -std::numeric_limits<float>::infinity();
  if (v != v) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(v);
}

// The record at position k (0 the oldest) is queue[(queueHead + k) % 512].
struct EventRing {
  HMTrackpadEvent queue[kQueueCapacity];
  int32_t queueHead = 0;   // 0 to 511
  int32_t queueCount = 0;  // 0 to 512
  int32_t dropped = 0;     // records overwritten since the last reset; stops at the int32 maximum

  void Reset() {
    dropped = 0;
    queueCount = 0;
    queueHead = 0;
  }

  // A full ring gives up its oldest record.
  void Enqueue(const HMTrackpadEvent& record) {
    if (queueCount == kQueueCapacity) {
      queueHead = (queueHead + 1) % kQueueCapacity;
      if (dropped < std::numeric_limits<int32_t>::max()) ++dropped;
      queueCount = kQueueCapacity - 1;
    }
    queue[(queueHead + queueCount) % kQueueCapacity] = record;
    ++queueCount;
  }

  // Moves up to maxRecords (> 0) of the oldest records to out, which may
  // have any alignment: one copy up to the end of the array, a second from
  // its start when the records wrap.
  int32_t Take(void* out, int32_t maxRecords) {
    const int32_t n = std::min(queueCount, maxRecords);
    const int32_t first = std::min(n, kQueueCapacity - queueHead);
    auto* bytes = static_cast<unsigned char*>(out);
    std::memcpy(bytes, &queue[queueHead], static_cast<size_t>(first) * sizeof(HMTrackpadEvent));
    if (n > first) {
      std::memcpy(bytes + static_cast<size_t>(first) * sizeof(HMTrackpadEvent), &queue[0],
                  static_cast<size_t>(n - first) * sizeof(HMTrackpadEvent));
    }
    queueHead = (queueHead + n) % kQueueCapacity;
    queueCount -= n;
    return n;
  }
};

}  // namespace gesturepad
