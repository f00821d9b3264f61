// The picture overlay's module state and the internal steps that loading and
// placement share.
//
// Main thread only: every picture export runs there, and so do the apply
// task and the delayed removal (main-queue tasks). The decode task runs on a
// global queue and touches none of PictureState; it reads latestGeneration,
// an atomic copy of pictureGeneration that stops a decode that has become
// stale, even while it runs, and takes its requests from the decode queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/graphics.h"
#include "platform/layers.h"
#include "shell/shell.h"

namespace overlay::picture {

using platform::Ref;

inline constexpr int kInfoSize = 256;

struct PictureState {
  Ref<platform::Layer> pictureHost;       // root of the tree; set exactly while a picture is open
  Ref<platform::Layer> pictureBox;        // the placed rectangle: clips, background, mask
  Ref<platform::Layer> pictureImage;      // the decoded image; "fadeIn" and "pan" run here
  Ref<platform::ShapeLayer> pictureMask;  // mask of the box, with the hole
  Ref<HMCritterView> pictureView;         // hosts pictureHost inside the game view
  char pictureInfo[kInfoSize] = {};       // diagnostic line of the last open past the byte check
  int32_t pictureState = 0;               // 0 none, 1 decoding, 2 applied, -1 did not decode
  int32_t pictureGeneration = 0;          // raised by every open and close; wraps
  bool picturePlaced = false;
  double pictureFadeEnd = 0;  // media time the fade-out ends; 0 while none has begun
  double pictureOrigin = -1;  // media time of age 0; -1 while no picture is open
};

extern PictureState picture;
extern std::atomic<int32_t> latestGeneration;

// A picture's decode, as an open hands it to the decode queue.
struct DecodeRequest {
  Ref<platform::Data> bytes;        // a copy of the picture's bytes
  Ref<platform::ColorSpace> space;  // the picture colour space, or null for sRGB
  int32_t generation = 0;           // of the open that asked
};

// The decode queue, shared by the main thread (which puts a request in)
// and the one task on a global queue that runs them one at a time: at most
// one picture decodes at once, and of the requests that come meanwhile only
// the newest waits (an older one is dropped with its bytes). Under lock.
struct DecodeQueue {
  std::mutex lock;
  std::optional<DecodeRequest> waiting;
  bool running = false;  // the task is queued or running
  // At unload or exit: what the task last left is let go under the lock it
  // was left under.
  ~DecodeQueue() {
    std::lock_guard<std::mutex> held(lock);
    waiting.reset();
  }
};
extern DecodeQueue decodes;

// Raises pictureGeneration (and its atomic copy); returns the new value.
int32_t NextGeneration();

// Discards the picture at once: layers and view, state back to none.
void RemovePictureNow();

// A new actions table that maps the ten properties the picture changes to
// the null action.
platform::Actions NoActions();

}  // namespace overlay::picture
