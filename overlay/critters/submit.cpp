// Frame submission: a chunk record of frameCount frames for spriteCount
// sprites and shadowCount shadows is checked, placed on the critter clock,
// turned into keyframe tracks on the pooled layers and queued, so that later
// chunks can cut it and the queue prunes what has been played.
//
// The record is 32-bit floats: a 5-float header (firstFrame, frameCount,
// spriteCount, shadowCount, replace), then spriteCount * frameCount sprite
// frames of 11 floats (sprite-major), then shadowCount * frameCount shadow
// frames of 7 floats (shadow-major).
#include <cmath>
#include <cstdio>
#include <limits>

#include "critters.h"
#include "platform/clock.h"
#include "state.h"

namespace overlay::critters {

namespace {

constexpr int kHeaderFloats = 5;
constexpr double kCutSlack = 0.000001;  // seconds: a chunk beginning this early is cut too
constexpr double kPruneAge = 1.0;       // seconds a successor must have run before pruning

// A header float truncated toward zero; NaN or a value outside the 32-bit
// range gives the most negative int, which every count check rejects.
int32_t HeaderInt(float value) {
  constexpr float kLow = -2147483648.0f;  // -2^31, exact in a float
  constexpr float kHigh = 2147483648.0f;  // 2^31, the first float above the range
  if (!(value >= kLow && value < kHigh)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Whether 5 + frames * (11 * sprites + 7 * shadows) floats fit in floatCount;
// the counts are not negative and nothing here can overflow.
bool RecordFits(int32_t frames, int32_t sprites, int32_t shadows, int32_t floatCount) {
  const int64_t perFrame =
      int64_t{kSpriteFrameFloats} * sprites + int64_t{kShadowFrameFloats} * shadows;
  const int64_t room = int64_t{floatCount} - kHeaderFloats;
  if (room < 0) return false;
  return perFrame == 0 || int64_t{frames} <= room / perFrame;
}

// Bounds of the game view that holds the overlay; zero when there is none.
platform::Rect ViewBounds() {
  const platform::View* view = critters.hostView ? critters.hostView->superview() : GameView();
  return view ? view->bounds() : platform::kRectZero;
}

}  // namespace

int Submit(const float* data, int32_t floatCount, int32_t screenWidth, int32_t screenHeight) {
  if (floatCount < kHeaderFloats || !data || !critters.root) {
    SetProblem("submit without open");
    return 0;
  }
  if (screenWidth <= 0 || screenHeight <= 0) {
    SetProblem("bad screen size");
    return 0;
  }
  const int32_t frames = HeaderInt(data[1]);
  const int32_t sprites = HeaderInt(data[2]);
  const int32_t shadows = HeaderInt(data[3]);
  if (frames <= 0 || sprites < 0 || shadows < 0 ||
      !RecordFits(frames, sprites, shadows, floatCount)) {
    SetProblem("bad chunk");
    return 0;
  }
  const int32_t firstFrame = HeaderInt(data[0]);
  const bool replace = data[4] != 0.0f;  // NaN compares unequal: replace

  const double now = platform::CurrentMediaTime();
  if (!critters.anchored) {
    // The first chunk after an open or reset starts on screen at once.
    critters.origin = now - firstFrame / critters.rate;
    critters.anchored = true;
  }

  const platform::Rect bounds = ViewBounds();
  ChunkTiming chunk;
  chunk.begin = firstFrame / critters.rate + critters.origin;
  chunk.duration = frames / critters.rate;
  if (sprites > 0 || shadows > 0) {
    // Only tracks use key times. A chunk without sprites and shadows needs no
    // record beyond its header, so its frame count is bounded by nothing.
    auto keyTimes = std::make_shared<std::vector<double>>();
    keyTimes->reserve(static_cast<size_t>(frames) + 1);
    for (int32_t i = 0; i <= frames; ++i) keyTimes->push_back(static_cast<double>(i) / frames);
    chunk.keyTimes = std::move(keyTimes);
  }
  chunk.sx = bounds.width() > 0 ? bounds.width() / static_cast<double>(screenWidth) : 1.0;
  chunk.sy = bounds.height() > 0 ? bounds.height() / static_cast<double>(screenHeight) : 1.0;

  // One transaction: the renderer sees the cut, the prune and the new chunk together.
  QuietTransaction transaction(/*flush=*/true);
  if (bounds.width() > 0 && !platform::RectEqualToRect(critters.root->frame(), bounds)) {
    critters.root->setFrame(bounds);  // the root follows the game view's size
  }

  if (replace) {
    // Newest first, up to the first chunk that begins before this one.
    const double cutoff = chunk.begin - kCutSlack;
    while (!critters.chunks.empty() && critters.chunks.back().begin >= cutoff) {
      RemoveChunkTracks(critters.chunks.back());
      critters.chunks.pop_back();
    }
  }
  // The oldest chunk goes once its successor has run a second; never the last one.
  while (critters.chunks.size() >= 2 && critters.chunks[1].begin <= now - kPruneAge) {
    RemoveChunkTracks(critters.chunks.front());
    critters.chunks.erase(critters.chunks.begin());
  }

  critters.serial = Raised(critters.serial);
  char name[16];
  std::snprintf(name, sizeof name, "c%d", critters.serial);
  chunk.name = name;

  const float* spriteFrames = data + kHeaderFloats;
  const float* shadowFrames =
      spriteFrames + static_cast<size_t>(sprites) * frames * kSpriteFrameFloats;
  ChunkValues store(frames, sprites, shadows);
  for (int32_t s = 0; s < sprites; ++s) {
    Ref<platform::Layer> layer = SlotLayer(critters.spriteLayers, s, kSpriteKind);
    AddSpriteTracks(*layer, chunk, store,
                    spriteFrames + static_cast<size_t>(s) * frames * kSpriteFrameFloats, frames);
  }
  for (int32_t h = 0; h < shadows; ++h) {
    Ref<platform::Layer> layer = SlotLayer(critters.shadowLayers, h, kShadowKind);
    AddShadowTracks(*layer, chunk, store,
                    shadowFrames + static_cast<size_t>(h) * frames * kShadowFrameFloats, frames);
  }
  critters.chunks.push_back({chunk.name, chunk.begin, sprites, shadows});
  return 1;
}

}  // namespace overlay::critters
