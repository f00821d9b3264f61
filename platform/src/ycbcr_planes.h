// Inside the stand-in: a JPEG's own 4:2:0 planes, carried from the image
// decoded from them to a pixel buffer that the image was drawn into whole at
// its own size, so that the H.264 session encodes the planes as they were
// stored instead of converting the BGRA pixels back (a colour round trip
// that costs time and a little quality). The BGRA pixels are always written
// too: whoever reads the buffer sees the picture.
//
// The planes count only until the buffer's pixels may have changed: any
// other drawing into its context, a context's data() handed out, or a new
// lock for writing drops them. Writing through a base address obtained
// before the drawing, under the same lock, is not noticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

// 8-bit Y, Cb and Cr as JFIF stores them: full range, the BT.601 matrix,
// chroma halved in both directions with its samples centred.
struct YCbCrPlanes {
  size_t width = 0, height = 0;  // of the luma plane; chroma (w + 1) / 2 by (h + 1) / 2
  size_t yStride = 0, cStride = 0;
  std::vector<uint8_t> y, cb, cr;
};

namespace detail {

// What a pixel buffer's pixels were drawn from, when that is known.
class PixelPlanesSlot {
 public:
  void set(std::shared_ptr<const YCbCrPlanes> planes) {
    std::lock_guard<std::mutex> hold(mutex_);
    planes_ = std::move(planes);
  }
  std::shared_ptr<const YCbCrPlanes> get() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return planes_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const YCbCrPlanes> planes_;
};

// The planes as opaque B, G, R, A pixels (alpha 255), chroma replicated,
// rows bytesPerRow apart (graphics area).
void PlanesToBGRA(const YCbCrPlanes& planes, uint8_t* out, size_t bytesPerRow);

// Locked pixel buffers by the address of their memory, so that a bitmap
// context made over that memory finds the buffer's slot (media area).
void RegisterLockedMemory(const uint8_t* base, const std::shared_ptr<PixelPlanesSlot>& slot);
void UnregisterLockedMemory(const uint8_t* base);
std::shared_ptr<PixelPlanesSlot> SlotForMemory(const uint8_t* base);

}  // namespace detail
}  // namespace platform
