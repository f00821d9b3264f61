// Sprite and shadow image upload: the game stages raw RGBA rows into one
// buffer per image kind, in bands and in any order, then finishes the image,
// which is made over the staged bytes (not a copy of them) and put on every
// layer of that kind.
#include <cstring>

#include "critters.h"
#include "platform/imaging.h"
#include "state.h"

namespace overlay::critters {

namespace {

bool IsKind(int32_t kind) {
  return kind == kSpriteKind || kind == kShadowKind;
}

// A zeroed staging buffer of width by height RGBA pixels, or null when its
// size cannot be counted in bytes, is beyond the pixel budget or the bytes
// cannot be had.
Ref<platform::Data> MakeStaging(int32_t width, int32_t height) {
  size_t length = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height), &length) ||
      __builtin_mul_overflow(length, size_t{4}, &length) ||
      length > static_cast<size_t>(PTRDIFF_MAX)) {
    return nullptr;
  }
  // Past the platform's pixel budget no layer could draw the image anyway.
  if (!platform::ImageSizeWithinBudget(uint64_t(width), uint64_t(height))) return nullptr;
  return platform::Data::Create(length);
}

}  // namespace

int ImageRows(int32_t kind, int32_t width, int32_t height, const void* pixels, int32_t firstRow,
              int32_t rowCount, int32_t flip) {
  if (!IsKind(kind) || width <= 0 || height <= 0 || !pixels || firstRow < 0 || rowCount <= 0 ||
      static_cast<int64_t>(firstRow) + rowCount > height) {
    SetProblem("bad image rows");
    return 0;
  }
  if (!critters.imageBytes[kind] || critters.imageWidth[kind] != width ||
      critters.imageHeight[kind] != height) {
    // The new buffer is had first, so a size that cannot be had changes nothing.
    Ref<platform::Data> staging = MakeStaging(width, height);
    if (!staging) {
      SetProblem("image too large");
      return 0;
    }
    critters.images[kind].reset();  // a new size discards the finished image at once
    critters.imageBytes[kind] = std::move(staging);
    critters.imageWidth[kind] = width;
    critters.imageHeight[kind] = height;
  }
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  uint8_t* staged = critters.imageBytes[kind]->mutableBytes();
  const auto* given = static_cast<const uint8_t*>(pixels);
  for (int32_t i = 0; i < rowCount; ++i) {
    // With flip, the caller counts rows from the bottom of the image.
    const int32_t row = flip == 0 ? firstRow + i : height - 1 - (firstRow + i);
    std::memcpy(staged + static_cast<size_t>(row) * rowBytes,
                given + static_cast<size_t>(i) * rowBytes, rowBytes);
  }
  return 1;
}

int ImageDone(int32_t kind) {
  if (!IsKind(kind) || !critters.imageBytes[kind]) {
    SetProblem("image has no rows");
    return 0;
  }
  critters.images[kind].reset();
  const size_t width = static_cast<size_t>(critters.imageWidth[kind]);
  const size_t height = static_cast<size_t>(critters.imageHeight[kind]);
  critters.images[kind] = platform::Image::Create(
      width, height, 8, 32, width * 4,
      platform::ColorSpace::CreateWithName(platform::kColorSpaceSRGB),
      platform::BitmapInfo(platform::AlphaInfo::Last), critters.imageBytes[kind],
      /*shouldInterpolate=*/false);
  if (!critters.images[kind]) {
    SetProblem("CGImageCreate failed");
    return 0;
  }
  QuietTransaction transaction(/*flush=*/false);
  auto& pool = kind == kSpriteKind ? critters.spriteLayers : critters.shadowLayers;
  for (const auto& layer : pool) layer->setContents(critters.images[kind]);
  return 1;
}

}  // namespace overlay::critters
