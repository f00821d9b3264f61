// The critter overlay: animated sprites with shadows as layers over the
// game's view, driven by chunks of precomputed frames that play back on the
// media clock. These are the operations behind the HMCritters_ exports, with
// their results; main thread only.
#pragma once

#include <cstdint>

namespace overlay::critters {

// Host and lifecycle.
bool IsOpen();
int Open(int32_t rate);
void Close(int32_t immediately);
void Fade(float seconds);
void Reset();
double Clock();
int32_t LayerCount();
uint64_t ChunkCount();

// Sprite (kind 0) and shadow (kind 1) image upload.
int ImageRows(int32_t kind, int32_t width, int32_t height, const void* pixels, int32_t firstRow,
              int32_t rowCount, int32_t flip);
int ImageDone(int32_t kind);

// Frame submission.
int Submit(const float* data, int32_t floatCount, int32_t screenWidth, int32_t screenHeight);

}  // namespace overlay::critters
