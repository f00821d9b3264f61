// Time: the media clock and system uptime.
//
// The media clock reads seconds of CLOCK_MONOTONIC, or, once a host has
// switched it to manual mode (host.h), a time that only the host sets and
// advances. Animation begin times, main-queue timer deadlines and the critter
// clock all read it. System uptime always reads the real monotonic clock.
#pragma once

#include "platform/base.h"

namespace platform {

// Seconds on the media clock (the layer tree's time base).
PLATFORM_API double CurrentMediaTime();

// Seconds since boot, for event time stamps; never manual.
PLATFORM_API double SystemUptime();

// Sleeps the calling thread (real time, whatever the media clock does).
PLATFORM_API void SleepForTimeInterval(double seconds);

}  // namespace platform
