// The machinery that both timelapse operations share: one image file to one
// compressed H.264 key frame with exact timing, the encoder settings, the
// writer's readiness wait, the passthrough MP4 writer's finishing, and the
// error texts for the caller.
//
// Threads: everything runs on the calling thread of an export, except
// OnCompressedFrame, which the encoder may call elsewhere; it only fills the
// SingleEncodeCtx that EncodeOnePixelBuffer reads after completeFrames has
// returned. No state outlives a call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/graphics.h"
#include "platform/media.h"

namespace timelapse {

using platform::Ref;

// Through this record the encoder hands a sample back to the exported call
// that owns the session. Lives on that call's stack.
struct SingleEncodeCtx {
  Ref<platform::SampleBuffer> sample;  // the latest ready sample, or null
  int32_t status = 0;                  // the status of the latest callback
};

struct EncoderSettings {
  int32_t width = 0, height = 0;
  int32_t fps = 1;      // frames per second, also the time scale of every time
  int32_t bitRate = 0;  // average bits per second
};

// Validates the size and derives fps and bit rate. False when width or height
// is not a positive even number.
bool DeriveEncoderSettings(int32_t width, int32_t height, int32_t fps, int32_t bitRate,
                           EncoderSettings* out);

inline constexpr const char* kBadSizeMessage =
    "Video width and height must be positive even numbers.";

// Every error-text out-parameter below is optional (null) and written only on
// failure.

// A prepared session whose output goes to ctx.
Ref<platform::CompressionSession> CreateH264Session(int32_t width, int32_t height, int32_t fps,
                                                    int32_t bitRate, SingleEncodeCtx* ctx,
                                                    std::string* error);

void OnCompressedFrame(void* outputCallbackRefCon, void* sourceFrameRefCon,
                       platform::OSStatus status, uint32_t infoFlags,
                       const Ref<platform::SampleBuffer>& sample);

// A pool of the buffers DecodeJpegToPixelBuffer makes at width x height.
Ref<platform::PixelBufferPool> CreateFramePool(int32_t width, int32_t height);

// The first image of the file at path, stretched to width x height, as a new
// BGRA pixel buffer; from pool when one is given (of width x height), whose
// memory then serves frame after frame.
Ref<platform::PixelBuffer> DecodeJpegToPixelBuffer(const char* path, int32_t width, int32_t height,
                                                   const Ref<platform::ColorSpace>& space,
                                                   std::string* error,
                                                   const Ref<platform::PixelBufferPool>& pool = {});

// One forced key frame; the returned sample carries exactly pts and duration
// (decode time = pts).
Ref<platform::SampleBuffer> EncodeOnePixelBuffer(const Ref<platform::CompressionSession>& session,
                                                 SingleEncodeCtx* ctx,
                                                 const Ref<platform::PixelBuffer>& pixelBuffer,
                                                 platform::Time pts, platform::Time duration,
                                                 std::string* error);

// Polls the input every 2 ms: true once it is ready, false when the writer
// has failed or been cancelled or timeoutMs has run out.
bool WaitForReady(const Ref<platform::AssetWriterInput>& input,
                  const Ref<platform::AssetWriter>& writer, int timeoutMs);

inline constexpr int kReadyTimeoutMs = 30000;

// Writes message (null: "unknown error") into the caller's buffer with the
// semantics of strlcpy; nothing when the buffer is null or size <= 0.
void CopyErr(char* buffer, int32_t size, const char* message);

// The platform error's description, or "unknown error".
std::string ErrorText(const Ref<platform::Error>& error);

// True when both paths name one file: the same text, the same canonical path,
// or (when both exist) the same device and inode, whatever links lie between.
bool NameSameFile(const std::string& a, const std::string& b);

// Removes the file (or link) at path; never a folder. The outcome is not
// reported.
void RemoveFileAt(const std::string& path);

// The passthrough input for samples described by hint, at time scale fps.
Ref<platform::AssetWriterInput> MakePassthroughInput(const Ref<platform::FormatDescription>& hint,
                                                     int32_t fps);

enum class FinishOutcome { Completed, TimedOut, Failed };

// Ends the session at n frames, marks the input finished and waits up to 60
// seconds for the writer to finish.
FinishOutcome FinishMovieFile(const Ref<platform::AssetWriter>& writer,
                              const Ref<platform::AssetWriterInput>& input, int32_t n, int32_t fps);

}  // namespace timelapse
