// Layer pools and keyframe tracks. Each sprite and each shadow slot is one
// layer under the root that never changes its own geometry or opacity after
// it is made; what it shows comes entirely from the discrete keyframe tracks
// that each chunk adds under "c<serial>t", "c<serial>r" and "c<serial>o".
#include <algorithm>
#include <cassert>
#include <span>
#include <utility>

#include "state.h"

namespace overlay::critters {

using platform::Layer;

namespace {

// Offsets of the fields inside a frame entry of the chunk record.
enum Field { kA, kB, kC, kD, kTx, kTy, kOpacity, kRectX, kRectY, kRectWidth, kRectHeight };

// Each track's values of one frame entry, written at out (six, four or one
// doubles), with no value made in between.
//
// The transform: the entry's affine transform, scaled from game pixels to
// view points, read back as the 3D transform Transform3DMakeAffineTransform
// makes of it. A pool layer's bounds are the unit square anchored at the
// root's origin, so this maps the unit square straight into the flipped
// root: y grows downward from the game view's top edge, and the unit-square
// corner (0, 0) (at tx, ty) shows the top-left corner of the contents
// rectangle, whose rectY 0 is the atlas's top row. The sprite therefore shows
// its atlas region upright.
struct TransformParts {
  static constexpr size_t kDoubles = 6;
  static constexpr auto kPacking = platform::KeyframeValues::Packing::Affine;
  double sx, sy;
  void operator()(double* out, const float* entry) const {
    out[0] = static_cast<double>(entry[kA]) * sx;
    out[1] = static_cast<double>(entry[kB]) * sy;
    out[2] = static_cast<double>(entry[kC]) * sx;
    out[3] = static_cast<double>(entry[kD]) * sy;
    out[4] = static_cast<double>(entry[kTx]) * sx;
    out[5] = static_cast<double>(entry[kTy]) * sy;
  }
};

// Unit coordinates of the sprite image, unscaled; rectY 0 is its top row.
struct ContentsRectParts {
  static constexpr size_t kDoubles = 4;
  static constexpr auto kPacking = platform::KeyframeValues::Packing::Rects;
  void operator()(double* out, const float* entry) const {
    out[0] = entry[kRectX], out[1] = entry[kRectY];
    out[2] = entry[kRectWidth], out[3] = entry[kRectHeight];
  }
};

// Single-precision opacity, as the record gives it, unscaled.
struct OpacityParts {
  static constexpr size_t kDoubles = 1;
  static constexpr auto kPacking = platform::KeyframeValues::Packing::Numbers;
  void operator()(double* out, const float* entry) const { out[0] = entry[kOpacity]; }
};

// Makes the track of keyPath, its values one per frame from the slot's frame
// entries (entryFloats apart) written into the chunk's block, and adds it
// under the chunk's name followed by letter.
template <class Parts>
void AddTrack(Layer& layer, const ChunkTiming& chunk, ChunkValues& store, const char* keyPath,
              char letter, const float* entries, int32_t frames, int entryFloats, Parts parts) {
  const size_t count = static_cast<size_t>(frames);
  double* first = store.take(count * Parts::kDoubles);
  double* out = first;
  for (size_t f = 0; f < count; ++f, out += Parts::kDoubles) {
    parts(out, entries + f * static_cast<size_t>(entryFloats));
  }
  layer.addAnimation(Keys(keyPath, store.list(first, Parts::kPacking, count), chunk.keyTimes,
                          chunk.begin, chunk.duration),
                     chunk.name + letter);
}

}  // namespace

Ref<Layer> SlotLayer(std::vector<Ref<Layer>>& pool, int32_t slot, int32_t kind) {
  while (static_cast<int64_t>(pool.size()) <= static_cast<int64_t>(slot)) {
    Ref<Layer> layer = Layer::Create();
    layer->setAnchorPoint({0, 0});
    layer->setBounds(platform::MakeRect(0, 0, 1, 1));
    layer->setPosition({0, 0});
    layer->setOpacity(0);  // invisible whenever no track is in effect
    layer->setContents(critters.images[kind]);
    layer->setActions({{"transform", nullptr},
                       {"contentsRect", nullptr},
                       {"opacity", nullptr},
                       {"contents", nullptr}});
    if (kind == kShadowKind) {
      // Above the shadows made so far, below every sprite.
      critters.root->insertSublayer(layer, static_cast<unsigned>(pool.size()));
    } else {
      critters.root->addSublayer(layer);
    }
    pool.push_back(std::move(layer));
  }
  return pool[static_cast<size_t>(slot)];
}

Ref<platform::KeyframeAnimation> Keys(const std::string& keyPath,
                                      std::shared_ptr<const platform::KeyframeValues> values,
                                      const SharedKeyTimes& keyTimes, double begin,
                                      double duration) {
  auto track = platform::KeyframeAnimation::Create(keyPath);
  track->setSharedValues(std::move(values));
  track->setSharedKeyTimes(keyTimes);
  track->setCalculationMode(platform::CalculationMode::Discrete);
  track->setBeginTime(begin);
  track->setDuration(duration);
  track->setFillMode(platform::FillMode::Forwards);
  track->setRemovedOnCompletion(false);
  return track;
}

ChunkValues::ChunkValues(int32_t frames, int32_t sprites, int32_t shadows) {
  // A sprite frame's transform, contents rectangle and opacity; a shadow
  // frame's transform and opacity.
  constexpr size_t kSprite =
      TransformParts::kDoubles + ContentsRectParts::kDoubles + OpacityParts::kDoubles;
  constexpr size_t kShadow = TransformParts::kDoubles + OpacityParts::kDoubles;
  const size_t perFrame =
      static_cast<size_t>(sprites) * kSprite + static_cast<size_t>(shadows) * kShadow;
  const size_t doubles = static_cast<size_t>(frames) * perFrame;
  if (doubles == 0) return;
  block_ = std::make_shared_for_overwrite<double[]>(doubles);
  next_ = block_.get();
  end_ = next_ + doubles;
  lists_ = std::make_shared<std::vector<platform::KeyframeValues>>();
  lists_->reserve(static_cast<size_t>(sprites) * 3 + static_cast<size_t>(shadows) * 2);
}

double* ChunkValues::take(size_t doubles) {
  // The block holds exactly what the chunk's tracks take.
  assert(static_cast<size_t>(end_ - next_) >= doubles);
  double* first = next_;
  next_ += doubles;
  return first;
}

std::shared_ptr<const platform::KeyframeValues> ChunkValues::list(
    const double* first, platform::KeyframeValues::Packing packing, size_t count) {
  // Reserved for every track of the chunk, so no list moves once made.
  assert(lists_->size() < lists_->capacity());
  lists_->push_back(platform::KeyframeValues::InBlock(block_, first, packing, count));
  return {lists_, &lists_->back()};
}

void AddSpriteTracks(Layer& layer, const ChunkTiming& chunk, ChunkValues& store,
                     const float* entries, int32_t frames) {
  AddTrack(layer, chunk, store, "transform", 't', entries, frames, kSpriteFrameFloats,
           TransformParts{chunk.sx, chunk.sy});
  AddTrack(layer, chunk, store, "contentsRect", 'r', entries, frames, kSpriteFrameFloats,
           ContentsRectParts{});
  AddTrack(layer, chunk, store, "opacity", 'o', entries, frames, kSpriteFrameFloats,
           OpacityParts{});
}

void AddShadowTracks(Layer& layer, const ChunkTiming& chunk, ChunkValues& store,
                     const float* entries, int32_t frames) {
  AddTrack(layer, chunk, store, "transform", 't', entries, frames, kShadowFrameFloats,
           TransformParts{chunk.sx, chunk.sy});
  AddTrack(layer, chunk, store, "opacity", 'o', entries, frames, kShadowFrameFloats,
           OpacityParts{});
}

void RemoveChunkTracks(const ChunkEntry& chunk) {
  // Only the slots the chunk used carry its keys (names are never reused),
  // so the layers above them are left alone: for them the removal would do
  // nothing.
  const std::string transform = chunk.name + 't', contentsRect = chunk.name + 'r',
                    opacity = chunk.name + 'o';
  const auto used = [](const std::vector<Ref<Layer>>& pool, int32_t slots) {
    return std::span(pool).first(std::min(pool.size(), static_cast<size_t>(slots)));
  };
  for (const auto& layer : used(critters.spriteLayers, chunk.sprites)) {
    layer->removeAnimation(transform);
    layer->removeAnimation(contentsRect);
    layer->removeAnimation(opacity);
  }
  for (const auto& layer : used(critters.shadowLayers, chunk.shadows)) {
    layer->removeAnimation(transform);
    layer->removeAnimation(opacity);
  }
}

}  // namespace overlay::critters
