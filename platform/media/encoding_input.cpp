// Encoding writer inputs and their pixel-buffer adaptors, over the H.264
// compression session.
//
// Implemented: output settings checked before the input is added; the
// encoder opened when writing starts, so the movie's header carries its avcC
// record; one encoding thread per input fed from a queue of at most
// kMaxFramesInFlight frames, so isReadyForMoreMediaData turns false while the
// encoder is behind and true again by itself; presentation times that must
// rise, checked when a buffer is appended; a key frame forced when two
// seconds have passed without one, whatever the frame rate; for a real-time
// input, the pool's buffers for the frames in flight made when writing
// starts; frame reordering off, so every sample's decode time is its
// presentation time and each frame's sample comes out of its own encode call.
//
// Missing: codecs other than H.264, output settings beyond those of
// VideoOutputSettings, pixel formats other than 'BGRA' at the adaptor.
#include "encoding_input.h"

#include <cstring>
#include <string>
#include <vector>

#include "av_support.h"

namespace platform {

using detail::MediaError;

namespace {

constexpr int32_t kMaxDimension = 8192;
constexpr int32_t kMaxBitRate = 800'000'000;
constexpr int32_t kMaxFrameRate = 1000;
constexpr int32_t kMaxKeyFrameInterval = 100'000;

}  // namespace

bool EncodingInputState::CanEncode(const VideoOutputSettings& s) {
  if (s.codec != kVideoCodecType_H264) return false;
  if (s.width < 2 || s.height < 2 || s.width > kMaxDimension || s.height > kMaxDimension)
    return false;
  if ((s.width | s.height) & 1) return false;  // 4:2:0 needs even sizes
  if (s.averageBitRate < 0 || s.averageBitRate > kMaxBitRate) return false;
  if (s.maxKeyFrameInterval < 0 || s.maxKeyFrameInterval > kMaxKeyFrameInterval) return false;
  if (s.expectedSourceFrameRate < 0 || s.expectedSourceFrameRate > kMaxFrameRate) return false;
  return s.profileLevel == kProfileLevel_H264_High_AutoLevel ||
         s.profileLevel == kProfileLevel_H264_Main_AutoLevel ||
         s.profileLevel == kProfileLevel_H264_Baseline_AutoLevel;
}

OSStatus EncodingInputState::open(bool realTime, Ref<FormatDescription>* format) {
  OSStatus status = CompressionSession::Create(settings.width, settings.height, settings.codec,
                                               OnSample, this, &session);
  if (status != kNoErr) return status;
  session->setProperty(kCompressionPropertyKey_RealTime, realTime);
  session->setProperty(kCompressionPropertyKey_ProfileLevel, settings.profileLevel);
  // No reordering: decode order is presentation order, so the movie needs no
  // composition offsets and no frame waits for a later one.
  session->setProperty(kCompressionPropertyKey_AllowFrameReordering, false);
  if (settings.maxKeyFrameInterval > 0)
    session->setProperty(kCompressionPropertyKey_MaxKeyFrameInterval, settings.maxKeyFrameInterval);
  if (settings.expectedSourceFrameRate > 0)
    session->setProperty(kCompressionPropertyKey_ExpectedFrameRate,
                         settings.expectedSourceFrameRate);
  if (settings.averageBitRate > 0)
    session->setProperty(kCompressionPropertyKey_AverageBitRate, settings.averageBitRate);
  status = session->prepareToEncodeFrames();
  if (status != kNoErr) {
    session->invalidate();
    session.reset();
    return status;
  }
  *format = session->formatDescription();
  size_t width = size_t(sourceAttributes.width > 0 ? sourceAttributes.width : settings.width);
  size_t height = size_t(sourceAttributes.height > 0 ? sourceAttributes.height : settings.height);
  PixelBufferAttributes attributes;
  attributes.imageCompatibility = true;
  attributes.bitmapContextCompatibility = true;
  Ref<PixelBufferPool> made =
      PixelBufferPool::Create(width, height, kPixelFormatType_32BGRA, attributes);
  if (!made) return kErrAllocationFailed;
  if (realTime) {
    // The buffers that frames in flight (and the one being filled) take, made
    // and touched now: a recording's first frames then go into memory that is
    // already there instead of faulting in fresh pages on the game's thread.
    std::vector<Ref<PixelBuffer>> warm;
    for (int i = 0; i <= kMaxFramesInFlight; ++i) {
      Ref<PixelBuffer> buffer;
      if (made->createPixelBuffer(&buffer) != kNoErr || !buffer) break;
      std::memset(buffer->memory(), 0, buffer->bytesPerRow() * buffer->height());
      warm.push_back(std::move(buffer));
    }
  }  // back to the pool
  std::lock_guard<std::mutex> lock(mutex);
  pool_ = std::move(made);
  return kNoErr;
}

void EncodingInputState::start(std::weak_ptr<AssetWriter> w, AssetWriterInput* in) {
  writer = std::move(w);
  input = in;
  std::lock_guard<std::mutex> lock(mutex);
  running = true;
  // The thread keeps the state alive: a writer released on it (its last
  // reference dropped by a late sample) detaches it rather than joining.
  worker = std::thread([self = shared_from_this()] { self->run(); });
}

bool EncodingInputState::enqueue(const Ref<PixelBuffer>& buffer, Time time) {
  std::unique_lock<std::mutex> lock(mutex);
  if (stopping || draining || failed.load() || !running) return false;
  if (!buffer || buffer->pixelFormatType() != kPixelFormatType_32BGRA) {
    lock.unlock();
    fail("The pixel buffer is not in the 'BGRA' format.");
    return false;
  }
  if (!time.isValid() || (lastQueued.isValid() && TimeCompare(time, lastQueued) <= 0)) {
    lock.unlock();
    fail("A frame's presentation time (" + std::to_string(time.value) + "/" +
         std::to_string(time.timescale) + ") is not later than the previous frame's.");
    return false;
  }
  if (inFlight.load() >= kMaxFramesInFlight) return false;  // not ready: the caller drops it
  lastQueued = time;
  queue.push_back({buffer, time});
  inFlight.fetch_add(1);
  lock.unlock();
  wake.notify_one();
  return true;
}

void EncodingInputState::run() {
  for (;;) {
    Frame frame;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return stopping || draining || !queue.empty(); });
      if (stopping) return;
      if (queue.empty()) return;  // drained
      frame = std::move(queue.front());
      queue.pop_front();
    }
    if (!failed.load()) encode(frame);
    frame.buffer.reset();  // back to the pool once the encoder has read it
    inFlight.fetch_sub(1);
  }
}

void EncodingInputState::encode(Frame& frame) {
  EncodeFrameOptions options;
  // Two seconds without a key frame: force one, so fragments stay short at
  // any frame rate. The first frame is always one. (Samples may come out a
  // few frames late, so the time is kept here, not taken from them alone.)
  if (!lastKeyFrame.isValid()) {
    lastKeyFrame = frame.time;
  } else if (TimeCompare(frame.time,
                         Time::Make(lastKeyFrame.value + 2 * int64_t(lastKeyFrame.timescale),
                                    lastKeyFrame.timescale)) >= 0) {
    options.forceKeyFrame = true;
    lastKeyFrame = frame.time;
  }
  OSStatus status = session->encodeFrame(frame.buffer, frame.time, kTimeInvalid, options);
  if (status != kNoErr)
    fail("The video encoder could not encode a frame (status " + std::to_string(status) + ").");
}

void EncodingInputState::OnSample(void* refCon, void*, OSStatus status, uint32_t,
                                  const Ref<SampleBuffer>& sample) {
  auto* self = static_cast<EncodingInputState*>(refCon);
  if (status != kNoErr || !sample) {
    self->fail("The video encoder produced no frame (status " + std::to_string(status) + ").");
    return;
  }
  if (sample->isKeyFrame() && TimeCompare(sample->presentationTimeStamp(), self->lastKeyFrame) > 0)
    self->lastKeyFrame = sample->presentationTimeStamp();
  auto w = self->writer.lock();
  if (!w || !self->input) return;
  if (!w->append(*self->input, sample)) self->failed.store(true);  // the writer says why
}

void EncodingInputState::fail(std::string text) {
  failed.store(true);
  if (auto w = writer.lock()) w->failWith(MediaError(kErrEncoderMalfunction, std::move(text)));
}

void EncodingInputState::drain() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    draining = true;
  }
  wake.notify_all();
  endWorker();
  if (session) {
    if (!failed.load()) session->completeFrames(kTimeInvalid);
    session->invalidate();
  }
}

void EncodingInputState::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    queue.clear();
  }
  wake.notify_all();
  // Stopped from the encoding thread itself (a writer whose last reference
  // a sample callback dropped): the session is still inside its encode call
  // and goes with this state when the thread ends.
  if (!endWorker() && session) session->invalidate();
}

bool EncodingInputState::endWorker() {
  if (!worker.joinable()) return false;
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();
    return true;
  }
  worker.join();
  return false;
}

// ---- Input and adaptor --------------------------------------------------------

Ref<AssetWriterInput> AssetWriterInput::Create(std::string_view mediaType,
                                               const VideoOutputSettings& outputSettings) {
  if (mediaType != kMediaTypeVideo || outputSettings.codec != kVideoCodecType_H264) return nullptr;
  auto input = std::make_shared<AssetWriterInput>(std::string(mediaType), nullptr);
  input->encoding_ = std::make_shared<EncodingInputState>(outputSettings);
  return input;
}

AssetWriterInput::~AssetWriterInput() = default;

const VideoOutputSettings* AssetWriterInput::outputSettings() const {
  return encoding_ ? &encoding_->settings : nullptr;
}

Ref<AssetWriterInputPixelBufferAdaptor> AssetWriterInputPixelBufferAdaptor::Create(
    const Ref<AssetWriterInput>& input, const SourcePixelBufferAttributes& attributes) {
  if (!input || !input->encoding_) return nullptr;
  if (attributes.pixelFormatType != kPixelFormatType_32BGRA || attributes.width < 0 ||
      attributes.height < 0 || attributes.width > kMaxDimension ||
      attributes.height > kMaxDimension)
    return nullptr;
  if (!input->writer_.expired()) {
    // Made after the input was added: only before writing starts.
    auto w = input->writer_.lock();
    if (w && w->status() != AssetWriterStatus::Unknown) return nullptr;
  }
  if (input->encoding_->hasAdaptor.exchange(true)) return nullptr;
  input->encoding_->sourceAttributes = attributes;
  return std::make_shared<AssetWriterInputPixelBufferAdaptor>(input, attributes);
}

Ref<PixelBufferPool> AssetWriterInputPixelBufferAdaptor::pixelBufferPool() const {
  return input_->encoding_->pool();
}

bool AssetWriterInputPixelBufferAdaptor::appendPixelBuffer(const Ref<PixelBuffer>& pixelBuffer,
                                                           Time presentationTime) {
  auto w = input_->writer_.lock();
  if (!w || w->status() != AssetWriterStatus::Writing || input_->finished_.load()) return false;
  return input_->encoding_->enqueue(pixelBuffer, presentationTime);
}

}  // namespace platform
