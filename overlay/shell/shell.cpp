#include "shell.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/layers.h"

namespace overlay {

namespace {
char problem[kProblemSize];  // starts empty; main thread only
}  // namespace

const char* Problem() {
  return problem;
}

void SetProblem(const char* message) {
  std::strncpy(problem, message ? message : "", kProblemSize - 1);
  problem[kProblemSize - 1] = '\0';
}

void ClearProblem() {
  problem[0] = '\0';
}

QuietTransaction::QuietTransaction(bool flush) : flush_(flush) {
  platform::Transaction::Begin();
  platform::Transaction::SetDisableActions(true);
}

QuietTransaction::~QuietTransaction() {
  // A commit that runs out of memory must not end the process from here, a
  // destructor, nor while an earlier failure unwinds through it.
  try {
    platform::Transaction::Commit();
    if (flush_) platform::Transaction::Flush();
  } catch (...) {
  }
}

platform::dispatch::Time DeadlineAfter(double seconds) {
  const double ns = seconds * 1e9;
  if (!(ns < 9.2e18)) return platform::dispatch::kTimeForever;
  return platform::dispatch::MakeTime(platform::dispatch::kTimeNow,
                                      ns > 0 ? static_cast<int64_t>(ns) : 0);
}

double FadeOut(platform::Layer& layer, float seconds) {
  const double now = platform::CurrentMediaTime();
  const double duration = seconds > 0 ? static_cast<double>(seconds) : 0.01;
  auto fade = platform::BasicAnimation::Create("opacity");
  fade->setFromValue(1.0);
  fade->setToValue(0.0);
  fade->setBeginTime(now);
  fade->setDuration(duration);
  fade->setFillMode(platform::FillMode::Forwards);
  fade->setRemovedOnCompletion(false);
  {
    QuietTransaction transaction(/*flush=*/true);
    layer.addAnimation(fade, "fade");
    layer.setOpacity(0);
  }
  return now + duration;
}

platform::View* GameView() {
  platform::Application* app = platform::Application::Shared();
  if (!app) return nullptr;
  // A main or key window decides on its own, even when it has no content view.
  if (platform::Window* main = app->mainWindow()) return main->contentView().get();
  if (platform::Window* key = app->keyWindow()) return key->contentView().get();
  for (const auto& window : app->windows()) {
    if (window && window->isVisible() && window->contentView()) return window->contentView().get();
  }
  return nullptr;
}

}  // namespace overlay
