// Layer pools and keyframe tracks. Each sprite and each shadow slot is one
// layer under the root that never changes its own geometry or opacity after
// it is made; what it shows comes entirely from the discrete keyframe tracks
// that each chunk adds under "c<serial>t", "c<serial>r" and "c<serial>o".
#include <utility>

#include "state.h"

namespace overlay::critters {

using platform::Layer;

namespace {

// Offsets of the fields inside a frame entry of the chunk record.
enum Field { kA, kB, kC, kD, kTx, kTy, kOpacity, kRectX, kRectY, kRectWidth, kRectHeight };

// Each track's value of one frame entry, appended to the track's list, which
// keeps it packed (the parts go in as they are computed, with no value made
// in between).
//
// The transform: the entry's affine transform, scaled from game pixels to
// view points, read back as the 3D transform Transform3DMakeAffineTransform
// makes of it. A pool layer's bounds are the unit square anchored at the
// root's origin, so this maps the unit square straight into the flipped
// root: y grows downward from the game view's top edge, and the unit-square
// corner (0, 0) (at tx, ty) shows the top-left corner of the contents
// rectangle, whose rectY 0 is the atlas's top row. The sprite therefore shows
// its atlas region upright.
void AppendTransform(platform::KeyframeValues& values, const float* entry,
                     const ChunkTiming& chunk) {
  values.appendAffine(static_cast<double>(entry[kA]) * chunk.sx,
                      static_cast<double>(entry[kB]) * chunk.sy,
                      static_cast<double>(entry[kC]) * chunk.sx,
                      static_cast<double>(entry[kD]) * chunk.sy,
                      static_cast<double>(entry[kTx]) * chunk.sx,
                      static_cast<double>(entry[kTy]) * chunk.sy);
}

// Single-precision opacity, as the record gives it, unscaled.
constexpr auto AppendOpacity = [](platform::KeyframeValues& values, const float* entry) {
  values.append(static_cast<double>(entry[kOpacity]));
};

// Unit coordinates of the sprite image, unscaled; rectY 0 is its top row.
constexpr auto AppendContentsRect = [](platform::KeyframeValues& values, const float* entry) {
  values.appendRect(entry[kRectX], entry[kRectY], entry[kRectWidth], entry[kRectHeight]);
};

// One track's values, one per frame: appendValue for each of the slot's
// frame entries, which lie entryFloats apart. The appenders are function
// objects, so that they inline here.
template <class AppendValue>
platform::KeyframeValues FrameValues(const float* entries, int32_t frames, int entryFloats,
                                     AppendValue appendValue) {
  platform::KeyframeValues values;
  values.reserve(static_cast<size_t>(frames));
  for (int32_t f = 0; f < frames; ++f) {
    appendValue(values, entries + static_cast<size_t>(f) * entryFloats);
  }
  return values;
}

// Makes the track of keyPath with the chunk's timing and adds it under the
// chunk's name followed by letter.
void AddTrack(Layer& layer, const ChunkTiming& chunk, const char* keyPath, char letter,
              platform::KeyframeValues values) {
  layer.addAnimation(Keys(keyPath, std::move(values), chunk.keyTimes, chunk.begin, chunk.duration),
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

Ref<platform::KeyframeAnimation> Keys(const std::string& keyPath, platform::KeyframeValues values,
                                      const SharedKeyTimes& keyTimes, double begin,
                                      double duration) {
  auto track = platform::KeyframeAnimation::Create(keyPath);
  track->setValues(std::move(values));
  track->setSharedKeyTimes(keyTimes);
  track->setCalculationMode(platform::CalculationMode::Discrete);
  track->setBeginTime(begin);
  track->setDuration(duration);
  track->setFillMode(platform::FillMode::Forwards);
  track->setRemovedOnCompletion(false);
  return track;
}

void AddSpriteTracks(Layer& layer, const ChunkTiming& chunk, const float* entries, int32_t frames) {
  const auto transform = [&chunk](platform::KeyframeValues& values, const float* entry) {
    AppendTransform(values, entry, chunk);
  };
  AddTrack(layer, chunk, "transform", 't',
           FrameValues(entries, frames, kSpriteFrameFloats, transform));
  AddTrack(layer, chunk, "contentsRect", 'r',
           FrameValues(entries, frames, kSpriteFrameFloats, AppendContentsRect));
  AddTrack(layer, chunk, "opacity", 'o',
           FrameValues(entries, frames, kSpriteFrameFloats, AppendOpacity));
}

void AddShadowTracks(Layer& layer, const ChunkTiming& chunk, const float* entries, int32_t frames) {
  const auto transform = [&chunk](platform::KeyframeValues& values, const float* entry) {
    AppendTransform(values, entry, chunk);
  };
  AddTrack(layer, chunk, "transform", 't',
           FrameValues(entries, frames, kShadowFrameFloats, transform));
  AddTrack(layer, chunk, "opacity", 'o',
           FrameValues(entries, frames, kShadowFrameFloats, AppendOpacity));
}

void RemoveChunkTracks(const std::string& name) {
  // Every layer of each pool, also those the chunk did not use: removing a
  // key that a layer does not carry does nothing.
  const std::string transform = name + 't', contentsRect = name + 'r', opacity = name + 'o';
  for (const auto& layer : critters.spriteLayers) {
    layer->removeAnimation(transform);
    layer->removeAnimation(contentsRect);
    layer->removeAnimation(opacity);
  }
  for (const auto& layer : critters.shadowLayers) {
    layer->removeAnimation(transform);
    layer->removeAnimation(opacity);
  }
}

}  // namespace overlay::critters
