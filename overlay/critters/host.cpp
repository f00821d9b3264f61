// The critter host: a root layer inside a click-through view on top of the
// game's content view, its open, fade, reset and close, and the critter
// clock that ties the game's frame numbers to the media clock.
#include <cmath>
#include <cstdint>

#include "critters.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "state.h"

namespace overlay::critters {

using platform::Layer;
using platform::Transaction;

CritterState critters;

void RemoveNow() {
  if (critters.root) {
    QuietTransaction transaction(/*flush=*/true);
    critters.root->removeFromSuperlayer();
  }
  if (critters.hostView) {
    critters.hostView->removeFromSuperview();
    critters.hostView.reset();
  }
  critters.root.reset();
  critters.spriteLayers.clear();
  critters.shadowLayers.clear();
  critters.chunks.clear();
  for (int kind : {kSpriteKind, kShadowKind}) {
    critters.images[kind].reset();
    critters.imageBytes[kind].reset();
  }
  critters.origin = -1;
  critters.anchored = false;
  critters.fadeEnd = 0;
}

bool IsOpen() {
  return critters.root != nullptr;
}

int Open(int32_t rate) {
  critters.generation = Raised(critters.generation);  // voids a waiting removal
  RemoveNow();
  if (rate < 1) {
    SetProblem("bad rate");
    return 0;
  }
  critters.rate = static_cast<double>(rate);

  // Not shown yet, so these take effect without any action. The actions
  // table keeps later changes of the root from animating implicitly.
  Ref<Layer> root = Layer::Create();
  root->setMasksToBounds(true);  // critters are clipped to the game view
  root->setAnchorPoint({0, 0});
  root->setActions(
      {{"sublayers", nullptr}, {"bounds", nullptr}, {"position", nullptr}, {"opacity", nullptr}});
  critters.root = root;

  {
    QuietTransaction transaction(/*flush=*/true);  // shown at once, not at the end of the turn
    platform::View* gameView = GameView();
    if (!gameView) {
      critters.root.reset();
      SetProblem("no game window");
      return 0;
    }
    const platform::Rect bounds = gameView->bounds();
    auto hostView = std::make_shared<HMCritterView>(bounds);
    hostView->setAutoresizingMask(platform::kViewWidthSizable | platform::kViewHeightSizable);
    hostView->setLayer(root);  // the view hosts the root and leaves its content alone
    hostView->setWantsLayer(true);
    // Inside the root the origin is the game view's top-left corner, y down.
    root->setGeometryFlipped(true);
    root->setFrame(bounds);
    gameView->addSubview(hostView, platform::WindowOrderingMode::Above, nullptr);
    critters.hostView = hostView;
  }

  critters.spriteLayers.clear();
  critters.shadowLayers.clear();
  critters.chunks.clear();
  ClearProblem();
  return 1;
}

void Close(int32_t immediately) {
  if (critters.fadeEnd > 0) {
    const double now = platform::CurrentMediaTime();
    const double left = critters.fadeEnd - now;
    if (immediately == 0 && critters.root && left > 0) {
      // Let the fade run out, then remove, unless an open or close comes first.
      critters.generation = Raised(critters.generation);
      const int32_t scheduled = critters.generation;
      platform::dispatch::MainQueue().after(DeadlineAfter(left + 0.05), [scheduled] {
        try {
          if (critters.generation == scheduled) RemoveNow();
        } catch (...) {
        }
      });
      return;
    }
  }
  critters.generation = Raised(critters.generation);
  RemoveNow();
}

void Fade(float seconds) {
  if (!critters.root || critters.fadeEnd > 0) return;  // one fade per open
  critters.fadeEnd = FadeOut(*critters.root, seconds);
}

void Reset() {
  if (!critters.root) return;
  {
    // Every pool layer shows its own values again: opacity 0, hidden.
    QuietTransaction transaction(/*flush=*/true);
    for (const auto& layer : critters.spriteLayers) layer->removeAllAnimations();
    for (const auto& layer : critters.shadowLayers) layer->removeAllAnimations();
  }
  critters.chunks.clear();
  critters.origin = -1;  // the next submission anchors the clock afresh
  critters.anchored = false;
}

double Clock() {
  if (!critters.anchored) return -1.0;
  return (platform::CurrentMediaTime() - critters.origin) * critters.rate;
}

int32_t LayerCount() {
  return static_cast<int32_t>(critters.spriteLayers.size() + critters.shadowLayers.size());
}

uint64_t ChunkCount() {
  return critters.chunks.size();
}

}  // namespace overlay::critters
