// The media clock: CLOCK_MONOTONIC, or a manual time that a host sets and
// advances (host.h). System uptime always reads the real clock.

#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "internal.h"
#include "platform/host.h"

namespace platform {
namespace {

std::atomic<bool> manualMode{false};
std::atomic<double> manualTime{0.0};

double Monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

double CurrentMediaTime() {
  return manualMode.load() ? manualTime.load() : Monotonic();
}

double SystemUptime() {
  return Monotonic();
}

void SleepForTimeInterval(double seconds) {
  if (!(seconds > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

namespace host {

void SetManualClock(double t) {
  if (!detail::ManualClockAllowed()) return;  // a display's backend keeps real time
  manualTime.store(t);
  manualMode.store(true);
  detail::MediaClockChanged();
}

void AdvanceClock(double seconds) {
  if (!detail::ManualClockAllowed()) return;
  if (!manualMode.load()) SetManualClock(Monotonic());
  double t = manualTime.load();
  manualTime.store(t + seconds);
  detail::MediaClockChanged();
}

void UseRealClock() {
  manualMode.store(false);
  detail::MediaClockChanged();
}

bool ClockIsManual() {
  return manualMode.load();
}

}  // namespace host
}  // namespace platform
