// What the demo's game draws: its own frame (a scrolling landscape), the
// critters' images and chunks, and the sample photo that the picture shows.
// Everything is drawn here, from code; no image comes from outside.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/graphics.h"

namespace demo {

constexpr int kScreenW = 1280, kScreenH = 720;  // game pixels, one per window point
constexpr int kCritterRate = 24;                 // critter frames per second
constexpr int kChunkFrames = 24;                 // one second a chunk
constexpr int kCritters = 12;
constexpr int kCell = 32, kCells = 4;  // the atlas: 4 walk poses of 32 by 32

// The game's own frame at t seconds of play, seen by a camera moved by
// (cameraX, cameraY) game pixels (y down): sky, distant hills and a meadow
// that scroll at different speeds. The meadow moves with the camera as the
// critters do, so they keep walking on it; the hills move half as far.
platform::Ref<platform::Image> Landscape(double t, double cameraX = 0, double cameraY = 0);
// The meadow's top edge at column x (game pixels from the top).
double MeadowTop(double x, double t, double cameraX, double cameraY);

// Four walk poses side by side, RGBA rows top first, kCell * kCells by kCell.
std::vector<uint8_t> CritterAtlas();
// A soft dark ellipse, 32 by 16, RGBA rows top first.
std::vector<uint8_t> ShadowImage();

// The chunk record of kChunkFrames critter frames from firstFrame, every
// critter and its shadow shifted by the camera (game pixels). A critter's
// feet are 0.9 of its sprite's height below its top.
std::vector<float> MakeChunk(int firstFrame, double cameraX, double cameraY);

// The sample photo: a lake under mountains at dusk, drawn pixel by pixel.
platform::Ref<platform::Image> SamplePhoto(int width, int height);

}  // namespace demo
