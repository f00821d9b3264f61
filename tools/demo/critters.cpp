/*
 * Feeds the overlay a timeline of equally long chunks. open comes first, as it uploads the images;
 * submitAhead then adds chunks end to end at nextFrame_, while moveCamera replaces the queued ones
 * and resets nextFrame_ to match. The camera is passed in when a chunk is made, so a later move
 * needs new chunks.
 */
#include "critters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "scene.h"

namespace demo {

bool CritterPlay::open() {
  if (!e_.Open(kCritterRate)) return fail("open");
  // The atlas in two bands; the shadow bottom row first, as an engine
  // texture comes.
  const auto atlas = CritterAtlas();
  const int aw = kCell * kCells;
  e_.ImageRows(0, aw, kCell, atlas.data(), 0, kCell / 2, 0);
  e_.ImageRows(0, aw, kCell, atlas.data() + aw * 4 * (kCell / 2), kCell / 2, kCell / 2, 0);
  const auto shadow = ShadowImage();
  std::vector<uint8_t> upward(shadow.size());
  // Row 0 of the copy takes row 15 of the source, matching the bottom-first flag in the upload
  // below.
  for (int y = 0; y < 16; ++y)
    std::copy_n(&shadow[(15 - y) * 32 * 4], 32 * 4, &upward[y * 32 * 4]);
  e_.ImageRows(1, 32, 16, upward.data(), 0, 16, 1);
  if (!e_.ImageDone(0) || !e_.ImageDone(1)) return fail("image upload");
  return true;
}

bool CritterPlay::submitAhead() {
  // A closed overlay counts as success, so the caller may go on calling after fadeAndClose.
  if (!e_.IsOpen()) return true;
  // While the clock is negative this submits regardless of nextFrame_. With 24-frame chunks, a
  // clock of 12 brings in the chunk that starts at 24.
  while (e_.Clock() < 0 || e_.Clock() + kChunkFrames / 2.0 >= nextFrame_) {
    const auto chunk = MakeChunk(nextFrame_, cameraX_, cameraY_);
    if (!e_.Submit(chunk.data(), static_cast<int32_t>(chunk.size()), kScreenW, kScreenH))
      return fail("submit");
    nextFrame_ += kChunkFrames;
    ++chunks_;
  }
  return true;
}

bool CritterPlay::moveCamera(double dx, double dy) {
  if (!e_.IsOpen() || e_.Clock() < 0) return true;
  cameraX_ = std::clamp(cameraX_ + dx, -400.0, 400.0);
  cameraY_ = std::clamp(cameraY_ + dy, -200.0, 200.0);
  // The frame on screen stays: at clock 30.6 the new chunk starts at 31.
  const int from = static_cast<int>(std::floor(e_.Clock())) + 1;
  auto chunk = MakeChunk(from, cameraX_, cameraY_);
  chunk[4] = 1;  // replace the queued chunks that start at or after it
  if (!e_.Submit(chunk.data(), static_cast<int32_t>(chunk.size()), kScreenW, kScreenH))
    return fail("submit");
  // May move backwards, since the chunks queued beyond this one were replaced; submitAhead then
  // continues without a gap.
  nextFrame_ = from + kChunkFrames;
  ++chunks_;
  return true;
}

void CritterPlay::fadeAndClose(float seconds) {
  e_.Fade(seconds);
  e_.Close(0);  // removed 0.05 s after the fade has run
}

bool CritterPlay::fail(const char* what) {
  std::fprintf(stderr, "hollowmere-demo: critter %s failed: %s\n", what, e_.Problem());
  return false;
}

}  // namespace demo
