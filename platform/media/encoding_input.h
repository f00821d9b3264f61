// The encoding side of a writer input, shared by the input, its pixel-buffer
// adaptor and the writer; not part of the stand-in's API.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/media.h"

namespace platform {

// Pixel buffers waiting for the encoder, the compression session and the
// thread that feeds one to the other. A writer input owns one; the writer
// opens it at startWriting, drains it when finishing and stops it when
// cancelled or released.
struct EncodingInputState : std::enable_shared_from_this<EncodingInputState> {
  // Frames queued or being encoded at most; more make the input not ready.
  // Six frames (a tenth of a second at 60 Hz) ride out a busy moment of the
  // machine without holding much memory.
  static constexpr int kMaxFramesInFlight = 6;

  explicit EncodingInputState(const VideoOutputSettings& s) : settings(s) {}
  ~EncodingInputState() { stop(); }

  // Whether the writer can encode these settings.
  static bool CanEncode(const VideoOutputSettings& settings);

  // Opens the encoder (its format description carries the avcC record) and
  // the adaptor's pool. Under the writer's lock, before the file begins.
  OSStatus open(bool realTime, Ref<FormatDescription>* format);
  // Starts the encoding thread once the file has begun.
  void start(std::weak_ptr<AssetWriter> writer, AssetWriterInput* input);
  // Caller's thread: queues the buffer (see the adaptor).
  bool enqueue(const Ref<PixelBuffer>& buffer, Time presentationTime);
  bool hasRoom() const { return inFlight.load() < kMaxFramesInFlight && !failed.load(); }
  // Encodes every queued frame, hands its sample to the writer and ends the
  // thread. Without the writer's lock.
  void drain();
  // Drops what is queued and ends the thread.
  void stop();

  Ref<PixelBufferPool> pool() const {
    std::lock_guard<std::mutex> lock(mutex);
    return pool_;
  }

  const VideoOutputSettings settings;
  SourcePixelBufferAttributes sourceAttributes;  // set when the adaptor is made
  std::atomic<bool> hasAdaptor{false};
  std::atomic<bool> failed{false};

 private:
  struct Frame {
    Ref<PixelBuffer> buffer;
    Time time;
  };
  void run();
  // Joins the encoding thread, or detaches it when called on that thread
  // (then true).
  bool endWorker();
  void encode(Frame& frame);
  void fail(std::string text);
  static void OnSample(void* refCon, void* frameRefCon, OSStatus status, uint32_t infoFlags,
                       const Ref<SampleBuffer>& sample);

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Frame> queue;  // mutex
  bool draining = false;    // mutex
  bool stopping = false;    // mutex
  bool running = false;     // mutex: the encoding thread was started
  Time lastQueued = kTimeInvalid;  // mutex
  Ref<PixelBufferPool> pool_;      // mutex
  std::atomic<int> inFlight{0};

  // The encoding thread's own.
  Ref<CompressionSession> session;
  Time lastKeyFrame = kTimeInvalid;
  std::weak_ptr<AssetWriter> writer;
  AssetWriterInput* input = nullptr;
  std::thread worker;
};

}  // namespace platform
