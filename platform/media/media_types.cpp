// Times, pixel buffers and pools, format descriptions, block buffers and
// sample buffers of the media stand-in: plain values and shared memory, no
// library behind them.
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/media.h"
#include "ycbcr_planes.h"

namespace platform {

// ---- Time ------------------------------------------------------------------

int TimeCompare(Time a, Time b) {
  // Cross-multiplied in 128 bits, exact for every value.
  __int128 l = (__int128)a.value * b.timescale;
  // With positive timescales the order of the products is the order of the times: for 1/2 and 3/4,
  // l is 1 * 4 = 4 and r is 3 * 2 = 6, so the result is -1.
  __int128 r = (__int128)b.value * a.timescale;
  return l < r ? -1 : (l > r ? 1 : 0);
}

Time TimeConvertScale(Time t, int32_t timescale) {
  if (!t.isValid() || timescale <= 0) return kTimeInvalid;
  if (t.timescale == timescale) return t;
  // Widened before multiplying, since the product can pass 64 bits even when the quotient fits.
  __int128 n = (__int128)t.value * timescale;
  __int128 d = t.timescale;
  // Division truncates toward zero, so half the divisor is added to the magnitude and the sign put
  // back: halves round away from zero, alike on both sides. 5/600 at timescale 90 gives n = 450,
  // and (450 + 300) / 600 = 1.
  __int128 q = n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
  return Time::Make(int64_t(q), timescale);
}

Time TimeMakeWithSeconds(double seconds, int32_t timescale) {
  if (!std::isfinite(seconds) || timescale <= 0) return kTimeInvalid;
  // Halves go away from zero, as in TimeConvertScale: 0.75 s at timescale 90 is 67.5, so 68 ticks.
  // A product that overflows to infinity is caught by the range test below, before the cast to an
  // integer could be undefined.
  double ticks = std::round(seconds * double(timescale));
  // 2^63 is exact as a double; anything at or past it does not fit.
  if (!(ticks > -9223372036854775808.0 && ticks < 9223372036854775808.0)) return kTimeInvalid;
  return Time::Make(int64_t(ticks), timescale);
}

// ---- Pixel buffers ----------------------------------------------------------

namespace {

// Four bytes a pixel, rounded up to a multiple of alignment, which need not be a power of two.
// Width 10 with alignment 64 gives 40, then 103 / 64 * 64 = 64.
size_t RowBytes(size_t width, size_t alignment) {
  // Zero means no alignment was asked for; it would otherwise divide by zero below.
  if (alignment == 0) alignment = 1;
  size_t row = width * 4;
  return (row + alignment - 1) / alignment * alignment;
}

std::shared_ptr<uint8_t> AllocateRows(size_t bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128. The
  // memory is not cleared.
  void* p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  if (!p) return nullptr;
  // Memory from aligned_alloc must go back through free, not delete, hence the custom deleter.
  return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
}

}  // namespace

OSStatus PixelBuffer::Create(size_t width, size_t height, uint32_t pixelFormat,
                             const PixelBufferAttributes& attributes, Ref<PixelBuffer>* out) {
  // Cleared first, so a caller never keeps an old buffer after a failure.
  if (out) *out = nullptr;
  if (!out || width == 0 || height == 0 || width > 32768 || height > 32768 ||
      pixelFormat != kPixelFormatType_32BGRA)
    return kErrParameter;
  size_t bpr = RowBytes(width, attributes.bytesPerRowAlignment);
  auto memory = AllocateRows(bpr * height);
  if (!memory) return kErrAllocationFailed;
  *out = std::make_shared<PixelBuffer>(width, height, pixelFormat, bpr, std::move(memory));
  return kNoErr;
}

// Without a slot nothing can be pending; with one, pixels that exist only as planes are converted
// before the address is handed out.
uint8_t* PixelBuffer::memory() const {
  if (planesSlot_) planesSlot_->writePixels();  // whoever asks reads or writes them
  return memory_.get();
}

OSStatus PixelBuffer::lockBaseAddress(bool readOnly) {
  if (!planesSlot_) planesSlot_ = std::make_shared<detail::PixelPlanesSlot>(memory_.get(), bytesPerRow_);
  // Whoever locks to write may change the pixels: what they were drawn
  // from no longer says what they are.
  planesSlot_->writePixels();
  // A read-only lock keeps the planes. This runs for nested locks too, so a write lock taken
  // inside a read lock still drops them.
  if (!readOnly) planesSlot_->set(nullptr);
  // Only the outermost lock registers the memory; the slot itself outlives the unlock, and with it
  // any planes.
  if (locks_++ == 0) detail::RegisterLockedMemory(memory_.get(), planesSlot_);
  return kNoErr;
}

OSStatus PixelBuffer::unlockBaseAddress(bool) {
  // An unlock without a lock is refused, so the count never goes negative.
  if (locks_ <= 0) return kErrParameter;
  if (--locks_ == 0) detail::UnregisterLockedMemory(memory_.get());
  return kNoErr;
}

namespace detail {

void PixelPlanesSlot::set(std::shared_ptr<const YCbCrPlanes> planes) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The old planes are the only source of unwritten pixels, so they are converted before being
  // replaced. Holding the mutex makes other callers wait for the finished picture.
  if (unwritten_) PlanesToBGRA(*planes_, memory_, bytesPerRow_);
  unwritten_ = false;
  planes_ = std::move(planes);
}

void PixelPlanesSlot::setUnwritten(std::shared_ptr<const YCbCrPlanes> planes) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Earlier planes still unwritten are dropped without conversion, unlike in set(): the new
  // picture takes their place.
  planes_ = std::move(planes);
  // Keeps the rule that unwritten_ implies non-null planes_, which set() and writePixels() rely on
  // when they dereference it.
  unwritten_ = planes_ != nullptr;
}

std::shared_ptr<const YCbCrPlanes> PixelPlanesSlot::get() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return planes_;
}

void PixelPlanesSlot::writePixels() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (unwritten_) PlanesToBGRA(*planes_, memory_, bytesPerRow_);
  // The planes stay, so get() still returns them; a second call converts nothing.
  unwritten_ = false;
}

namespace {

struct LockedMemory {
  std::mutex mutex;
  // Weak, so the table never keeps a slot alive after its buffer is gone.
  std::unordered_map<const uint8_t*, std::weak_ptr<PixelPlanesSlot>> slots;
};

// Never destroyed: pixel buffers may be unlocked after every static is gone.
LockedMemory& TheLockedMemory() {
  static auto* locked = new LockedMemory;
  return *locked;
}

}  // namespace

void RegisterLockedMemory(const uint8_t* base, const std::shared_ptr<PixelPlanesSlot>& slot) {
  LockedMemory& l = TheLockedMemory();
  std::lock_guard<std::mutex> hold(l.mutex);
  l.slots[base] = slot;
}

void UnregisterLockedMemory(const uint8_t* base) {
  LockedMemory& l = TheLockedMemory();
  std::lock_guard<std::mutex> hold(l.mutex);
  l.slots.erase(base);
}

std::shared_ptr<PixelPlanesSlot> SlotForMemory(const uint8_t* base) {
  LockedMemory& l = TheLockedMemory();
  std::lock_guard<std::mutex> hold(l.mutex);
  auto it = l.slots.find(base);
  // Matches only the exact start of a locked buffer's memory; null when there is none or its slot
  // has gone.
  return it == l.slots.end() ? nullptr : it->second.lock();
}

}  // namespace detail

// Shared by the pool and, weakly, by its buffers' deleters. The mutex guards free and allocated;
// the other fields are fixed once Create returns.
struct PixelBufferPool::State {
  size_t width, height, bytesPerRow;
  uint32_t format;
  std::mutex mutex;
  std::vector<std::shared_ptr<uint8_t>> free;
  size_t allocated = 0;
};

Ref<PixelBufferPool> PixelBufferPool::Create(size_t width, size_t height, uint32_t pixelFormat,
                                             const PixelBufferAttributes& attributes) {
  if (width == 0 || height == 0 || pixelFormat != kPixelFormatType_32BGRA) return nullptr;
  auto s = std::make_shared<State>();
  s->width = width;
  s->height = height;
  s->format = pixelFormat;
  s->bytesPerRow = RowBytes(width, attributes.bytesPerRowAlignment);
  return std::make_shared<PixelBufferPool>(std::move(s));
}

PixelBufferPool::~PixelBufferPool() = default;

OSStatus PixelBufferPool::createPixelBuffer(Ref<PixelBuffer>* out) {
  if (!out) return kErrParameter;
  *out = nullptr;
  std::shared_ptr<uint8_t> block;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->free.empty()) {
      // The block returned last is reused first, with its old pixels still in it.
      block = std::move(state_->free.back());
      state_->free.pop_back();
    }
  }
  if (!block) {
    block = AllocateRows(state_->bytesPerRow * state_->height);
    if (!block) return kErrAllocationFailed;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Counts blocks ever allocated: reuse does not raise it and nothing lowers it.
    ++state_->allocated;
  }
  // The buffer's memory goes back to the pool (while the pool lives) when the
  // buffer's last reference goes.
  std::weak_ptr<State> weak = state_;
  uint8_t* raw = block.get();
  // The handle does not own raw; the closure's block does. If the pool is gone, lock() gives null
  // and the block is freed along with the closure. mutable lets the block be moved out.
  std::shared_ptr<uint8_t> handle(raw, [weak, block](uint8_t*) mutable {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->free.push_back(std::move(block));
    }
  });
  *out = std::make_shared<PixelBuffer>(state_->width, state_->height, state_->format,
                                       state_->bytesPerRow, std::move(handle));
  return kNoErr;
}

size_t PixelBufferPool::allocatedCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->allocated;
}

// ---- Format descriptions ------------------------------------------------------

Ref<FormatDescription> FormatDescription::CreateVideo(uint32_t codecType,
                                                      VideoDimensions dimensions,
                                                      std::optional<ExtensionAtoms> atoms) {
  return std::make_shared<FormatDescription>(kMediaType_Video, codecType, dimensions,
                                             std::move(atoms));
}

Ref<FormatDescription> FormatDescription::CreateOther(uint32_t mediaType, uint32_t subType) {
  return std::make_shared<FormatDescription>(mediaType, subType, VideoDimensions{}, std::nullopt);
}

bool FormatDescription::equals(const FormatDescription& o) const {
  // Atoms match when both are absent, or both are present and equal.
  return mediaType_ == o.mediaType_ && subType_ == o.subType_ && dimensions_ == o.dimensions_ &&
         atoms_ == o.atoms_;
}

// ---- Block and sample buffers -------------------------------------------------

namespace {
class VectorStorage : public BlockBufferStorage {
 public:
  explicit VectorStorage(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  std::vector<uint8_t> bytes;
};
}  // namespace

Ref<BlockBuffer> BlockBuffer::CreateCopy(const void* bytes, size_t length) {
  auto s = std::make_shared<VectorStorage>(std::vector<uint8_t>(
      static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length));
  // Stays valid after the move below, which passes on ownership of the storage and leaves the
  // vector where it is.
  const uint8_t* p = s->bytes.data();
  return std::make_shared<BlockBuffer>(p, length, std::move(s));
}

Ref<BlockBuffer> BlockBuffer::CreateOver(const uint8_t* bytes, size_t length,
                                         std::shared_ptr<BlockBufferStorage> storage) {
  // Nothing is copied: storage has to keep bytes alive for as long as the block buffer holds it.
  return std::make_shared<BlockBuffer>(bytes, length, std::move(storage));
}

Ref<SampleBuffer> SampleBuffer::Create(Ref<BlockBuffer> data, Ref<FormatDescription> format,
                                       long numSamples, SampleTimingInfo timing, bool keyFrame,
                                       bool dataReady) {
  return std::make_shared<SampleBuffer>(std::move(data), std::move(format), numSamples, timing,
                                        keyFrame, dataReady);
}

OSStatus SampleBuffer::CreateCopyWithNewTiming(const Ref<SampleBuffer>& original,
                                               std::span<const SampleTimingInfo> timing,
                                               Ref<SampleBuffer>* out) {
  if (!out) return kErrParameter;
  *out = nullptr;
  // Exactly one timing is accepted, whatever the number of samples. The copy shares the original's
  // data and format by reference, so only the timing differs.
  if (!original || timing.size() != 1) return kErrParameter;
  *out = std::make_shared<SampleBuffer>(original->data_, original->format_, original->numSamples_,
                                        timing[0], original->keyFrame_, original->dataReady_);
  return kNoErr;
}

}  // namespace platform
