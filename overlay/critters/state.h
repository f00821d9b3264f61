// The critter overlay's module state and the internal steps that the host,
// the upload and the submission share.
//
// Main thread only: every critter export runs there, and so does the delayed
// removal (a main-queue task), so nothing here is locked or atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics.h"
#include "platform/layers.h"
#include "shell/shell.h"

namespace overlay::critters {

using platform::Ref;

// One submitted chunk: its name (prefix of its track keys), its begin,
// seconds on the media clock, and how many sprite and shadow slots carry its
// tracks (slots 0 .. sprites - 1 and 0 .. shadows - 1; no other layer does).
struct ChunkEntry {
  std::string name;
  double begin = 0;
  int32_t sprites = 0;
  int32_t shadows = 0;
};

inline constexpr int kSpriteKind = 0;
inline constexpr int kShadowKind = 1;

// Floats in one frame entry of the chunk record: a sprite's transform,
// opacity and contents rectangle; a shadow's transform and opacity.
inline constexpr int kSpriteFrameFloats = 11;
inline constexpr int kShadowFrameFloats = 7;

struct CritterState {
  double rate = 0;        // frames per second, from the last open that passed its check
  double origin = -1;     // media time of critter frame 0; -1 while not anchored
  bool anchored = false;  // origin was set by a submission since the last open, reset or close
  Ref<HMCritterView> hostView;  // inside the game's content view; null when closed
  Ref<platform::Layer> root;    // exists exactly while the overlay is open
  std::vector<Ref<platform::Layer>> spriteLayers;  // pool, in slot order
  std::vector<Ref<platform::Layer>> shadowLayers;  // pool, in slot order
  std::vector<ChunkEntry> chunks;                  // queued chunks, oldest first
  Ref<platform::Image> images[2];                  // finished sprite (0) and shadow (1) image
  Ref<platform::Data> imageBytes[2];               // staging buffers, RGBA rows, top row first
  int32_t imageWidth[2] = {0, 0};                  // pixel size of each staging buffer
  int32_t imageHeight[2] = {0, 0};
  int32_t generation = 0;  // raised by every open and close; voids a waiting removal
  int32_t serial = 0;      // chunk names c<serial>; never reset
  double fadeEnd = 0;      // media time the fade ends; 0: no fade since open or close
};

extern CritterState critters;

// Tears the overlay down at once: layers, host view, pools, queue, images.
void RemoveNow();

// The pool's layer at slot, made (with every missing slot below it) when the
// pool is too short. kind 0 is the sprite pool, 1 the shadow pool.
Ref<platform::Layer> SlotLayer(std::vector<Ref<platform::Layer>>& pool, int32_t slot, int32_t kind);

// Key times that every track of one chunk shares.
using SharedKeyTimes = std::shared_ptr<const std::vector<double>>;

// A discrete keyframe track: values[i] shows from begin + keyTimes[i] *
// duration, and the last value stays after the end.
Ref<platform::KeyframeAnimation> Keys(const std::string& keyPath,
                                      std::shared_ptr<const platform::KeyframeValues> values,
                                      const SharedKeyTimes& keyTimes, double begin,
                                      double duration);

// What the tracks of one chunk share.
struct ChunkTiming {
  std::string name;              // "c<serial>"
  double begin = 0;              // seconds on the media clock
  double duration = 0;           // frameCount / rate
  SharedKeyTimes keyTimes;       // i / frameCount, i = 0 .. frameCount
  double sx = 1, sy = 1;         // game pixels to view points
};

// Where the values of one chunk's tracks live: one block of doubles that
// every track's values are written into, and the lists that read from it,
// kept together. The tracks share them, so the chunk's values are made with
// two allocations and freed at once when its last track goes, rather than
// three heap blocks a track that have gone cold by the time it is pruned.
class ChunkValues {
 public:
  ChunkValues(int32_t frames, int32_t sprites, int32_t shadows);
  // Room for the next track's values, doubles long.
  double* take(size_t doubles);
  // The list of count values laid out as packing from first (in the block).
  std::shared_ptr<const platform::KeyframeValues> list(const double* first,
                                                       platform::KeyframeValues::Packing packing,
                                                       size_t count);

 private:
  std::shared_ptr<double[]> block_;
  double* next_ = nullptr;
  double* end_ = nullptr;
  std::shared_ptr<std::vector<platform::KeyframeValues>> lists_;
};

// The tracks of one slot for one chunk, their values written into store.
// entries points at the slot's first frame entry (11 floats per sprite
// frame, 7 per shadow frame), frames long.
void AddSpriteTracks(platform::Layer& layer, const ChunkTiming& chunk, ChunkValues& store,
                     const float* entries, int32_t frames);
void AddShadowTracks(platform::Layer& layer, const ChunkTiming& chunk, ChunkValues& store,
                     const float* entries, int32_t frames);
// Removes the chunk's tracks from both pools.
void RemoveChunkTracks(const ChunkEntry& chunk);

}  // namespace overlay::critters
