// The picture overlay: one picture, handed over as the bytes of an image
// file, decoded off the main thread and shown over the game's view in a box
// with an optional rounded hole, panned and zoomed along keyframes, faded in
// and out. These are the operations behind the HMPicture_ exports, with
// their results; main thread only.
#pragma once

#include <cstdint>

namespace overlay::picture {

// Loading and decoding.
const char* Info();
int32_t State();
double Age();
bool IsOpen();
int Open(const void* bytes, int32_t length, double startAge, float fadeInSeconds, float red,
         float green, float blue, float alpha);

// Placement, fades and close.
int Place(int32_t designWidth, int32_t designHeight, const void* keyframes, int32_t keyframeCount,
          float boxX, float boxY, float boxWidth, float boxHeight, float holeX, float holeY,
          float holeWidth, float holeHeight, float holeRadius, float panPeriod);
void Fade(float seconds);
void Close(int32_t immediately);

}  // namespace overlay::picture
