// Inside the stand-in: a JPEG's own 4:2:0 planes, carried from the image
// decoded from them to a pixel buffer that the image was drawn into whole at
// its own size, so that the H.264 session encodes the planes as they were
// stored instead of converting the BGRA pixels back (a colour round trip
// that costs time and a little quality). The BGRA pixels are always written
// too: whoever reads the buffer sees the picture.
//
// The planes count only until the buffer's pixels may have changed: any
// other drawing into its context, a context's data() handed out, or a new
// lock for writing drops them. Where nothing reads the BGRA pixels (the
// timelapse: drawn, then encoded), they are never written at all; any read
// through the buffer or a context writes them first. Reading or writing
// through a base address obtained before the drawing, under the same lock,
// is not noticed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

// 8-bit Y, Cb and Cr as JFIF stores them: full range, the BT.601 matrix,
// chroma halved in both directions with its samples centred.
//
// A large picture's rows may still be undecoded when the image made from
// its planes is handed out (as an image source's images are decoded when
// first drawn): whoever needs rows waits for them, decoding the next ones
// itself while nobody else is. So the H.264 session decodes a snapshot on
// the calling thread while its bands encode the rows already decoded.
// Planes made whole have every row from the start.
struct YCbCrPlanes {
  size_t width = 0, height = 0;  // of the luma plane; chroma (w + 1) / 2 by (h + 1) / 2
  size_t yStride = 0, cStride = 0;
  // Left uninitialised when made: the decoder writes every byte.
  std::unique_ptr<uint8_t[]> y, cb, cr;

  // The rest of a decode: decodes the next rows, and says how many rows are
  // decoded (all of them at the end) and whether it has ended or failed.
  // Rows a failed decode did not reach are left mid-grey.
  class Decode {
   public:
    virtual ~Decode() = default;
    struct Step {
      size_t rows;
      bool ended, failed;
    };
    virtual Step next(YCbCrPlanes& planes) = 0;
  };

  YCbCrPlanes() = default;
  YCbCrPlanes(const YCbCrPlanes&) = delete;
  YCbCrPlanes& operator=(const YCbCrPlanes&) = delete;
  ~YCbCrPlanes();  // decodes what is left, as a decode made at once would have

  // Returns once luma rows [0, rows) (and the chroma rows under them) are
  // decoded, decoding them itself while nobody else is (unless told not
  // to, by a caller some other thread decodes for); false if the decode
  // failed.
  bool awaitRows(size_t rows, bool decode = true) const;
  bool awaitAll() const { return awaitRows(height); }

  // The rows from here on are decode's to make.
  void defer(std::unique_ptr<Decode> decode);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::unique_ptr<Decode> decode_;  // while rows are still to come
  mutable size_t ready_ = SIZE_MAX;         // rows decoded: all, unless deferred
  mutable bool decoding_ = false, failed_ = false;
  mutable size_t wanted_ = SIZE_MAX;  // the fewest rows a waiter waits for
};

namespace detail {

// What a pixel buffer's pixels were drawn from, when that is known (media
// area). Planes may stand in for pixels not written yet: they are written
// (converted to B, G, R, A) the moment anyone reads or writes the memory
// through the buffer (memory(), baseAddress(), a new lock) or through a
// context over it.
class PixelPlanesSlot {
 public:
  PixelPlanesSlot(uint8_t* memory, size_t bytesPerRow)
      : memory_(memory), bytesPerRow_(bytesPerRow) {}
  // The pixels are (or, with null, no longer are) the planes'; pixels still
  // unwritten are written first.
  void set(std::shared_ptr<const YCbCrPlanes> planes);
  // The pixels are the planes', not written into the memory yet.
  void setUnwritten(std::shared_ptr<const YCbCrPlanes> planes);
  std::shared_ptr<const YCbCrPlanes> get() const;
  // Writes pixels that are still only planes into the memory.
  void writePixels();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const YCbCrPlanes> planes_;
  bool unwritten_ = false;
  uint8_t* memory_;
  size_t bytesPerRow_;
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
