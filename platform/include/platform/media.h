// Media vocabulary: times, pixel buffers and pools, compressed samples and
// their format descriptions, the H.264 compression session, and MP4 writing
// and reading.
//
// Models:
// - Time: a rational time {value, timescale}; a timescale of 0 marks it
//   invalid.
// - PixelBuffer: 'BGRA' memory (blue, green, red, alpha; alpha
//   premultiplied), rows bytesPerRow apart (often wider than the picture),
//   first row on top. Pools hand out buffers of one shape and take their
//   memory back when the last reference goes.
// - SampleBuffer: compressed samples as the platform's encoder makes them:
//   H.264 NAL units each preceded by a 4-byte big-endian length (no start
//   codes, no in-band parameter sets), one timing entry for every sample in
//   the buffer, a key-frame flag and a data-ready flag. A copy with new
//   timing shares the data.
// - FormatDescription: media subtype ('avc1'), dimensions and the
//   sample-description extension atoms (the "avcC" record of ISO/IEC
//   14496-15 for H.264), compared byte for byte.
// - CompressionSession: H.264 over libx264. Properties are taken before the
//   first frame is prepared. Colours are converted with the BT.709 matrix to
//   limited-range 4:2:0, and the stream's VUI says so. Outside real time
//   the encoder never holds frames back; a real-time session may hold a few
//   (it encodes several at once), and completeFrames() returns with every
//   submitted frame's sample delivered either way. The parameter sets do not depend on the
//   expected frame rate (it is given only to rate control), so movies made at
//   different rates can share samples. The output callback runs on the
//   thread that called encodeFrame() or completeFrames().
// - AssetWriter / AssetWriterInput: MP4 files with passthrough inputs
//   (samples written as they come) and encoding inputs made from output
//   settings, fed pixel buffers through a pixel-buffer adaptor. The file is
//   written beside the output path under a temporary name and renamed into
//   place only when finishing succeeds, so a crash never leaves a truncated
//   movie at the output path. Finishing runs on a thread of its own; status
//   and error can be read at any moment, also while it runs. An index at the
//   front (optimised for network use) is written into room kept for it when
//   every input has announced its sample count, so each byte is written
//   once; otherwise the media data is moved behind it at the end.
// - Real-time encoding inputs encode on a thread of their own with a few
//   frames in flight and report not ready while the encoder is behind. While
//   one is writing, the file beside the output holds the movie in fragments
//   (one at each key frame and at least every second), so a kill loses at
//   most the last fragment; finishing turns that file into a plain MP4 in
//   place, without copying the media data, and a kill while it does leaves
//   a movie that ordinary tools read whole.
// - PermuteChannelsARGB8888: channel reordering of 8-bit four-channel images.
// - Asset / AssetTrack / AssetReader / AssetReaderTrackOutput: MP4 reading;
//   the track output hands out the stored samples without copying their
//   data.
// Leaves out: audio formats, codecs other than H.264 in encoding inputs, decompression, output settings of reader outputs (samples come
// out as stored), metadata.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base.h"
#include "platform/graphics.h"

namespace platform {

namespace dispatch {
class Semaphore;
}

// Status codes of the media calls: 0 is success.
using OSStatus = int32_t;
inline constexpr OSStatus kNoErr = 0;
inline constexpr OSStatus kErrParameter = -12902;         // a bad argument
inline constexpr OSStatus kErrAllocationFailed = -12904;  // out of memory
inline constexpr OSStatus kErrEncoderNotFound = -12908;   // no H.264 encoder available
inline constexpr OSStatus kErrEncoderMalfunction = -12911;
inline constexpr OSStatus kErrInvalidSession = -12903;    // used after invalidate()
inline constexpr OSStatus kErrPropertyReadOnly = -12900;  // set after preparing
inline constexpr OSStatus kErrPropertyNotSupported = -12901;

// Four-character codes, as their characters read.
constexpr uint32_t FourCharCode(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
         (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}
inline constexpr uint32_t kPixelFormatType_32BGRA = FourCharCode("BGRA");
inline constexpr uint32_t kVideoCodecType_H264 = FourCharCode("avc1");
inline constexpr uint32_t kMediaType_Video = FourCharCode("vide");
inline constexpr uint32_t kMediaType_Audio = FourCharCode("soun");

// ---- Time -----------------------------------------------------------------

struct Time {
  int64_t value = 0;
  int32_t timescale = 0;  // 0: invalid

  static constexpr Time Make(int64_t value, int32_t timescale) { return Time{value, timescale}; }
  bool isValid() const { return timescale > 0; }
  double seconds() const { return isValid() ? double(value) / timescale : 0.0; }
  friend bool operator==(const Time&, const Time&) = default;
};
inline constexpr Time kTimeZero{0, 1};
inline constexpr Time kTimeInvalid{0, 0};
// -1, 0 or 1 as a is earlier than, equal to or later than b (exact).
PLATFORM_API int TimeCompare(Time a, Time b);
// The time in another time scale, rounded to the nearest tick.
PLATFORM_API Time TimeConvertScale(Time t, int32_t timescale);
// seconds in ticks of timescale, rounded to the nearest tick (halves away
// from zero). Invalid when seconds is not finite, timescale is not positive
// or the tick count does not fit in 64 bits.
PLATFORM_API Time TimeMakeWithSeconds(double seconds, int32_t timescale);

// ---- Pixel buffers --------------------------------------------------------

struct PixelBufferAttributes {
  bool imageCompatibility = false;          // can be drawn as an image
  bool bitmapContextCompatibility = false;  // a bitmap context can be made over it
  size_t bytesPerRowAlignment = 64;         // rows start at multiples of this
};

namespace detail {
class PixelPlanesSlot;  // inside the stand-in
}  // namespace detail

class PLATFORM_API PixelBuffer {
 public:
  // Only kPixelFormatType_32BGRA is made. Status kErrParameter for a bad
  // size or format, kErrAllocationFailed when memory runs out.
  static OSStatus Create(size_t width, size_t height, uint32_t pixelFormat,
                         const PixelBufferAttributes& attributes, Ref<PixelBuffer>* out);

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  uint32_t pixelFormatType() const { return format_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  // The memory may be read or written only while locked.
  OSStatus lockBaseAddress(bool readOnly = false);
  OSStatus unlockBaseAddress(bool readOnly = false);
  // Null while not locked.
  uint8_t* baseAddress() const { return locks_ > 0 ? memory() : nullptr; }
  // The memory whether or not it is locked (for platform code that knows).
  uint8_t* memory() const;
  // Inside the stand-in: what the pixels were drawn from, when known.
  const std::shared_ptr<detail::PixelPlanesSlot>& planesSlot() const { return planesSlot_; }

  PixelBuffer(size_t w, size_t h, uint32_t f, size_t bpr, std::shared_ptr<uint8_t> m)
      : width_(w), height_(h), format_(f), bytesPerRow_(bpr), memory_(std::move(m)) {}

 private:
  size_t width_, height_;
  uint32_t format_;
  size_t bytesPerRow_;
  std::shared_ptr<uint8_t> memory_;
  int locks_ = 0;
  std::shared_ptr<detail::PixelPlanesSlot> planesSlot_;  // made at the first lock
};

// Buffers of one shape whose memory returns to the pool when their last
// reference goes, and is handed out again.
class PLATFORM_API PixelBufferPool {
 public:
  static Ref<PixelBufferPool> Create(size_t width, size_t height, uint32_t pixelFormat,
                                     const PixelBufferAttributes& attributes);
  ~PixelBufferPool();
  OSStatus createPixelBuffer(Ref<PixelBuffer>* out);
  // How many blocks of memory the pool has made so far (reuse keeps it low).
  size_t allocatedCount() const;

  struct State;
  explicit PixelBufferPool(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// ---- Format descriptions and samples --------------------------------------

struct VideoDimensions {
  int32_t width = 0, height = 0;
  friend bool operator==(const VideoDimensions&, const VideoDimensions&) = default;
};

// Atom name ("avcC") to its payload.
using ExtensionAtoms = std::map<std::string, std::vector<uint8_t>>;

class PLATFORM_API FormatDescription {
 public:
  // atoms: the sample-description extension atoms, or none at all.
  static Ref<FormatDescription> CreateVideo(uint32_t codecType, VideoDimensions dimensions,
                                            std::optional<ExtensionAtoms> atoms);
  static Ref<FormatDescription> CreateOther(uint32_t mediaType, uint32_t subType);

  uint32_t mediaType() const { return mediaType_; }
  uint32_t mediaSubType() const { return subType_; }
  VideoDimensions dimensions() const { return dimensions_; }
  // The extension kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms,
  // or null when the description has none.
  const ExtensionAtoms* sampleDescriptionExtensionAtoms() const {
    return atoms_ ? &*atoms_ : nullptr;
  }
  // Equal type, subtype, dimensions and atoms.
  bool equals(const FormatDescription& other) const;

  FormatDescription(uint32_t type, uint32_t sub, VideoDimensions d,
                    std::optional<ExtensionAtoms> atoms)
      : mediaType_(type), subType_(sub), dimensions_(d), atoms_(std::move(atoms)) {}

 private:
  uint32_t mediaType_, subType_;
  VideoDimensions dimensions_;
  std::optional<ExtensionAtoms> atoms_;
};

// Whatever keeps the bytes of a block buffer alive (a decoder's packet, an
// encoder's output); platform code may look through it to avoid copies.
class PLATFORM_API BlockBufferStorage {
 public:
  virtual ~BlockBufferStorage() = default;
};

// Immutable bytes of compressed media, shared by the samples made over them.
class PLATFORM_API BlockBuffer {
 public:
  static Ref<BlockBuffer> CreateCopy(const void* bytes, size_t length);
  // Bytes owned by storage; nothing is copied.
  static Ref<BlockBuffer> CreateOver(const uint8_t* bytes, size_t length,
                                     std::shared_ptr<BlockBufferStorage> storage);
  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  const std::shared_ptr<BlockBufferStorage>& storage() const { return storage_; }

  BlockBuffer(const uint8_t* d, size_t n, std::shared_ptr<BlockBufferStorage> s)
      : data_(d), length_(n), storage_(std::move(s)) {}

 private:
  const uint8_t* data_;
  size_t length_;
  std::shared_ptr<BlockBufferStorage> storage_;
};

struct SampleTimingInfo {
  Time duration = kTimeInvalid;
  Time presentationTimeStamp = kTimeInvalid;
  Time decodeTimeStamp = kTimeInvalid;
};

class PLATFORM_API SampleBuffer {
 public:
  static Ref<SampleBuffer> Create(Ref<BlockBuffer> data, Ref<FormatDescription> format,
                                  long numSamples, SampleTimingInfo timing, bool keyFrame,
                                  bool dataReady = true);
  // A new sample over the same data with timing replaced: one entry that
  // applies to every sample in the buffer. kErrParameter when timing holds
  // other than one entry or the original is null.
  static OSStatus CreateCopyWithNewTiming(const Ref<SampleBuffer>& original,
                                          std::span<const SampleTimingInfo> timing,
                                          Ref<SampleBuffer>* out);

  bool dataIsReady() const { return dataReady_; }
  const Ref<BlockBuffer>& dataBuffer() const { return data_; }
  const Ref<FormatDescription>& formatDescription() const { return format_; }
  long numSamples() const { return numSamples_; }
  Time presentationTimeStamp() const { return timing_.presentationTimeStamp; }
  Time decodeTimeStamp() const { return timing_.decodeTimeStamp; }
  Time duration() const { return timing_.duration; }
  const SampleTimingInfo& timing() const { return timing_; }
  // False when the sample carries the "not sync" attachment.
  bool isKeyFrame() const { return keyFrame_; }

  SampleBuffer(Ref<BlockBuffer> d, Ref<FormatDescription> f, long n, SampleTimingInfo t, bool k,
               bool r)
      : data_(std::move(d)),
        format_(std::move(f)),
        numSamples_(n),
        timing_(t),
        keyFrame_(k),
        dataReady_(r) {}

 private:
  Ref<BlockBuffer> data_;
  Ref<FormatDescription> format_;
  long numSamples_;
  SampleTimingInfo timing_;
  bool keyFrame_;
  bool dataReady_;
};

// ---- H.264 compression session -------------------------------------------

// A property value: a boolean, a signed 32-bit number or a constant text.
using PropertyValue = std::variant<bool, int32_t, std::string>;

inline constexpr std::string_view kCompressionPropertyKey_RealTime = "RealTime";
inline constexpr std::string_view kCompressionPropertyKey_ProfileLevel = "ProfileLevel";
inline constexpr std::string_view kCompressionPropertyKey_AllowFrameReordering =
    "AllowFrameReordering";
inline constexpr std::string_view kCompressionPropertyKey_MaxKeyFrameInterval =
    "MaxKeyFrameInterval";
inline constexpr std::string_view kCompressionPropertyKey_ExpectedFrameRate = "ExpectedFrameRate";
inline constexpr std::string_view kCompressionPropertyKey_AverageBitRate = "AverageBitRate";
// Values of kCompressionPropertyKey_ProfileLevel.
inline constexpr std::string_view kProfileLevel_H264_High_AutoLevel = "H264_High_AutoLevel";
inline constexpr std::string_view kProfileLevel_H264_Main_AutoLevel = "H264_Main_AutoLevel";
inline constexpr std::string_view kProfileLevel_H264_Baseline_AutoLevel = "H264_Baseline_AutoLevel";

struct EncodeFrameOptions {
  bool forceKeyFrame = false;
};

// Called once per submitted frame, in submission order, with status 0 and
// the sample, or a non-zero status (or no sample when the frame was dropped).
using CompressionOutputCallback = void (*)(void* outputCallbackRefCon, void* sourceFrameRefCon,
                                           OSStatus status, uint32_t infoFlags,
                                           const Ref<SampleBuffer>& sample);

class PLATFORM_API CompressionSession {
 public:
  // codecType must be kVideoCodecType_H264; width and height positive.
  static OSStatus Create(int32_t width, int32_t height, uint32_t codecType,
                         CompressionOutputCallback callback, void* outputCallbackRefCon,
                         Ref<CompressionSession>* out);
  ~CompressionSession();

  // Before the first frame only (kErrPropertyReadOnly afterwards).
  OSStatus setProperty(std::string_view key, const PropertyValue& value);
  // The value set, or none when the property has not been set.
  std::optional<PropertyValue> copyProperty(std::string_view key) const;
  // Opens the encoder with the properties set so far; the first encodeFrame
  // does it when nobody has.
  OSStatus prepareToEncodeFrames();
  // The pixel buffer ('BGRA') is read before the call returns; one that is
  // not the session's size is scaled.
  OSStatus encodeFrame(const Ref<PixelBuffer>& pixelBuffer, Time presentationTimeStamp,
                       Time duration, const EncodeFrameOptions& options,
                       void* sourceFrameRefCon = nullptr, uint32_t* infoFlagsOut = nullptr);
  // Returns once the callback has run for every frame submitted with a
  // presentation time up to and including completeUntil (invalid: all).
  OSStatus completeFrames(Time completeUntil);
  void invalidate();

  // The format description that every sample carries (null before prepared).
  Ref<FormatDescription> formatDescription() const;

  struct Impl;
  explicit CompressionSession(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- Writing MP4 ---------------------------------------------------------

inline constexpr std::string_view kFileTypeMPEG4 = "public.mpeg-4";
inline constexpr std::string_view kMediaTypeVideo = "vide";
inline constexpr std::string_view kMediaTypeAudio = "soun";

enum class AssetWriterStatus { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };

class AssetWriter;
class AssetWriterInputPixelBufferAdaptor;
struct EncodingInputState;

// Output settings of an encoding video input (the platform's dictionary of
// video settings and compression properties, one field each). Zero means
// "the encoder's choice" for the bit rate, the key-frame interval and the
// frame rate.
struct VideoOutputSettings {
  uint32_t codec = kVideoCodecType_H264;
  int32_t width = 0, height = 0;
  int32_t averageBitRate = 0;       // bits per second
  int32_t maxKeyFrameInterval = 0;  // frames
  std::string profileLevel = std::string(kProfileLevel_H264_High_AutoLevel);
  int32_t expectedSourceFrameRate = 0;  // frames per second, for rate control
};

// A writer input: passthrough (samples are written as they come) or encoding
// (pixel buffers appended through an adaptor are encoded to H.264).
class PLATFORM_API AssetWriterInput {
 public:
  // A passthrough input: mediaType video and a format hint that describes
  // the samples.
  static Ref<AssetWriterInput> Create(std::string_view mediaType,
                                      Ref<FormatDescription> sourceFormatHint);
  // An encoding input. Null when the media type is not video or the codec is
  // not H.264; other settings that cannot be encoded make the writer's
  // canAddInput false.
  static Ref<AssetWriterInput> Create(std::string_view mediaType,
                                      const VideoOutputSettings& outputSettings);
  ~AssetWriterInput();
  // The output settings of an encoding input, null for a passthrough one.
  const VideoOutputSettings* outputSettings() const;
  void setExpectsMediaDataInRealTime(bool v) { realTime_ = v; }
  bool expectsMediaDataInRealTime() const { return realTime_; }
  // The track's time scale, exactly as set (600 when unset or not positive).
  void setMediaTimeScale(int32_t timescale) { mediaTimeScale_ = timescale; }
  int32_t mediaTimeScale() const { return mediaTimeScale_; }
  // How many samples the caller will append, when it knows before writing
  // (0: not known). A writer that puts the index at the front then reserves
  // the index's place there for that many samples and writes every byte of
  // the file once, where otherwise it writes the media data and then moves
  // it behind the index; a sample past the count fails the writer. Only
  // before the writer starts.
  void setExpectedSampleCount(int64_t count) { expectedSamples_ = count > 0 ? count : 0; }
  int64_t expectedSampleCount() const { return expectedSamples_; }
  const std::string& mediaType() const { return mediaType_; }
  const Ref<FormatDescription>& sourceFormatHint() const { return hint_; }

  // True while the writer is writing and this input has not been marked as
  // finished; for a real-time encoding input also only while fewer than a few
  // frames wait for the encoder. Never blocks.
  bool isReadyForMoreMediaData() const;
  // False when the writer is not writing or the sample cannot be written;
  // the writer's error then says why. Samples come in decode order: one
  // whose decode time (its presentation time when it has none) is not later
  // than the previous sample's in ticks of the track's time scale, or whose
  // presentation time is before its decode time, fails the writer at once.
  bool appendSampleBuffer(const Ref<SampleBuffer>& sample);
  void markAsFinished();

  AssetWriterInput(std::string mediaType, Ref<FormatDescription> hint)
      : mediaType_(std::move(mediaType)), hint_(std::move(hint)) {}

 private:
  friend class AssetWriter;
  friend class AssetWriterInputPixelBufferAdaptor;
  friend struct EncodingInputState;
  std::string mediaType_;
  Ref<FormatDescription> hint_;
  bool realTime_ = false;
  int32_t mediaTimeScale_ = 0;
  int64_t expectedSamples_ = 0;
  std::atomic<bool> finished_{false};
  std::weak_ptr<AssetWriter> writer_;
  int streamIndex_ = -1;
  std::shared_ptr<EncodingInputState> encoding_;  // encoding inputs only
};

// Source pixel-buffer attributes of an adaptor: the buffers its pool makes.
struct SourcePixelBufferAttributes {
  uint32_t pixelFormatType = kPixelFormatType_32BGRA;
  int32_t width = 0, height = 0;  // 0: the input's output size
};

// Feeds pixel buffers to an encoding input. The buffer is kept until the
// encoder has read it; the caller may release its reference at once.
class PLATFORM_API AssetWriterInputPixelBufferAdaptor {
 public:
  // Null when input is not an encoding input, already has an adaptor, or the
  // attributes ask for a format other than 'BGRA'.
  static Ref<AssetWriterInputPixelBufferAdaptor> Create(
      const Ref<AssetWriterInput>& input, const SourcePixelBufferAttributes& attributes);
  const Ref<AssetWriterInput>& assetWriterInput() const { return input_; }
  const SourcePixelBufferAttributes& sourcePixelBufferAttributes() const { return attributes_; }
  // Buffers of the source attributes; null until the writer has started.
  Ref<PixelBufferPool> pixelBufferPool() const;
  // False when the input cannot take the buffer now (the writer is not
  // writing, the input is finished, or it has failed). A presentation time
  // that is not later than the previous one's fails the writer at once, as
  // does a buffer that is not 'BGRA'; the writer's error says why.
  bool appendPixelBuffer(const Ref<PixelBuffer>& pixelBuffer, Time presentationTime);

  AssetWriterInputPixelBufferAdaptor(Ref<AssetWriterInput> input,
                                     SourcePixelBufferAttributes attributes)
      : input_(std::move(input)), attributes_(attributes) {}

 private:
  Ref<AssetWriterInput> input_;
  SourcePixelBufferAttributes attributes_;
};

class PLATFORM_API AssetWriter : public std::enable_shared_from_this<AssetWriter> {
 public:
  // Null with an error when the path is empty, names a folder, lies in a
  // folder that does not exist, or the file type is not MPEG-4.
  static Ref<AssetWriter> Create(const std::string& outputPath, std::string_view fileType,
                                 Ref<Error>* error);
  // Removes what writers of outputPath that were killed left beside it:
  // their temporary files (".<name>.XXXXXX.partial", six letters or digits)
  // in its folder. A recording's file (written in fragments, or being made
  // plain) that holds a frame is kept: a crashed recording is recovered from
  // it; one that holds none (killed before its first fragment) goes. Only
  // for a caller that knows no other writer of outputPath is running.
  static void RemoveStalePartialFiles(const std::string& outputPath);
  ~AssetWriter();

  const std::string& outputPath() const { return outputPath_; }
  // The index (moov) before the media data.
  void setShouldOptimizeForNetworkUse(bool v) { optimizeForNetwork_ = v; }
  bool canAddInput(const Ref<AssetWriterInput>& input) const;
  void addInput(const Ref<AssetWriterInput>& input);

  // Begins the file (under a temporary name beside the output path). False
  // with an error when a file already exists at the output path or the file
  // cannot be begun.
  bool startWriting();
  // Sample times are taken relative to this time.
  void startSessionAtSourceTime(Time t);
  // The movie ends here: the last sample lasts until this time.
  void endSessionAtSourceTime(Time t);
  // Completes the file on a thread of its own, moves it to the output path
  // and then calls handler on that thread; status() is final by then.
  // A second call while finishing or after it still calls its handler, once
  // the status is final.
  void finishWriting(std::function<void()> handler);
  // The same with a handler that only signals the semaphore. The handler is
  // the platform's own code, so it stays safe to run after the caller's
  // library has been unloaded.
  void finishWriting(const Ref<dispatch::Semaphore>& signalWhenDone);
  // Stops writing and removes the file it made. While finishing, it returns at
  // once: unless the movie is already in place, finishing then ends cancelled
  // and puts nothing at the output path.
  void cancelWriting();

  AssetWriterStatus status() const;
  Ref<Error> error() const;

  struct Impl;
  AssetWriter(std::string path, std::unique_ptr<Impl> impl);

 private:
  friend class AssetWriterInput;
  friend class AssetWriterInputPixelBufferAdaptor;
  friend struct EncodingInputState;
  bool append(AssetWriterInput& input, const Ref<SampleBuffer>& sample);
  // Fails the writer with that error unless it has already failed, finished
  // or been cancelled.
  void failWith(Ref<Error> error);
  std::string outputPath_;
  bool optimizeForNetwork_ = false;
  std::unique_ptr<Impl> impl_;
};

// ---- Channel permutation -------------------------------------------------

// An image of 8-bit four-channel pixels: height rows of width pixels, rows
// rowBytes apart.
struct ImageBuffer {
  void* data = nullptr;
  size_t height = 0;
  size_t width = 0;
  size_t rowBytes = 0;
};

using ImageError = long;
inline constexpr ImageError kImageNoError = 0;
inline constexpr ImageError kImageRoiLargerThanInputBuffer = -21766;
inline constexpr ImageError kImageNullPointerArgument = -21772;
inline constexpr ImageError kImageInvalidParameter = -21773;
inline constexpr ImageError kImageBufferSizeMismatch = -21774;
inline constexpr ImageError kImageUnknownFlagsBit = -21775;

// Output channel i of every pixel takes input channel permuteMap[i]. Works
// on dest's width and height; src must be at least as large. Only the first
// 4 x width bytes of each row are written. In place when src and dest are the
// same image (same data and row bytes); other overlaps are not supported.
// flags must be 0. Errors: null data or map, a map entry above 3, a row
// shorter than 4 x width, or src smaller than dest.
PLATFORM_API ImageError PermuteChannelsARGB8888(const ImageBuffer* src, const ImageBuffer* dest,
                                                const uint8_t permuteMap[4], uint32_t flags);

// ---- Reading MP4 ---------------------------------------------------------

class Asset;

class PLATFORM_API AssetTrack {
 public:
  int32_t trackID() const { return trackID_; }
  const std::string& mediaType() const { return mediaType_; }
  // The track header's width and height (which may be fractional).
  Size naturalSize() const { return naturalSize_; }
  const std::vector<Ref<FormatDescription>>& formatDescriptions() const { return formats_; }
  std::weak_ptr<Asset> asset() const { return asset_; }
  // The number of samples the movie's index lists for the track (samples in
  // fragments that the index does not list are not counted).
  int64_t sampleCount() const { return sampleCount_; }

  AssetTrack(int32_t id, int streamIndex, std::string type, Size size,
             std::vector<Ref<FormatDescription>> formats, std::weak_ptr<Asset> asset,
             int64_t sampleCount = 0)
      : trackID_(id),
        streamIndex_(streamIndex),
        mediaType_(std::move(type)),
        naturalSize_(size),
        formats_(std::move(formats)),
        asset_(std::move(asset)),
        sampleCount_(sampleCount) {}
  int streamIndex() const { return streamIndex_; }

 private:
  int32_t trackID_;
  int streamIndex_;
  std::string mediaType_;
  Size naturalSize_;
  std::vector<Ref<FormatDescription>> formats_;
  std::weak_ptr<Asset> asset_;
  int64_t sampleCount_;
};

struct AssetOptions {
  bool preferPreciseDurationAndTiming = false;
};

class PLATFORM_API Asset : public std::enable_shared_from_this<Asset> {
 public:
  // Never null; a file that cannot be read as a movie has no tracks.
  static Ref<Asset> URLAssetWithPath(const std::string& path, const AssetOptions& options = {});
  const std::string& path() const { return path_; }
  std::vector<Ref<AssetTrack>> tracksWithMediaType(std::string_view mediaType) const;
  const std::vector<Ref<AssetTrack>>& tracks() const { return tracks_; }
  // Why the file could not be read, or null.
  const Ref<Error>& loadError() const { return loadError_; }

  explicit Asset(std::string path) : path_(std::move(path)) {}

 private:
  friend struct AssetLoader;
  std::string path_;
  std::vector<Ref<AssetTrack>> tracks_;
  Ref<Error> loadError_;
};

enum class AssetReaderStatus { Unknown = 0, Reading = 1, Completed = 2, Failed = 3, Cancelled = 4 };

class AssetReader;

// Hands out the samples of one track as stored (no output settings).
class PLATFORM_API AssetReaderTrackOutput {
 public:
  // outputSettings are not supported: samples come out compressed.
  static Ref<AssetReaderTrackOutput> Create(const Ref<AssetTrack>& track);
  // With false, samples share the demuxer's buffers (no copy is made).
  void setAlwaysCopiesSampleData(bool v) { alwaysCopies_ = v; }
  bool alwaysCopiesSampleData() const { return alwaysCopies_; }
  const Ref<AssetTrack>& track() const { return track_; }
  // The next sample in decode order, or null at the end or on failure (the
  // reader's status then tells which).
  Ref<SampleBuffer> copyNextSampleBuffer();

  explicit AssetReaderTrackOutput(Ref<AssetTrack> t) : track_(std::move(t)) {}

 private:
  friend class AssetReader;
  Ref<AssetTrack> track_;
  bool alwaysCopies_ = true;
  std::weak_ptr<AssetReader> reader_;
};

class PLATFORM_API AssetReader : public std::enable_shared_from_this<AssetReader> {
 public:
  // Null with an error when the asset has no readable file.
  static Ref<AssetReader> Create(const Ref<Asset>& asset, Ref<Error>* error);
  ~AssetReader();
  bool canAddOutput(const Ref<AssetReaderTrackOutput>& output) const;
  void addOutput(const Ref<AssetReaderTrackOutput>& output);
  bool startReading();
  void cancelReading();
  AssetReaderStatus status() const { return status_; }
  Ref<Error> error() const { return error_; }

  struct Impl;
  AssetReader(Ref<Asset> asset, std::unique_ptr<Impl> impl);

 private:
  friend class AssetReaderTrackOutput;
  Ref<SampleBuffer> next(AssetReaderTrackOutput& output);
  Ref<Asset> asset_;
  std::vector<Ref<AssetReaderTrackOutput>> outputs_;
  AssetReaderStatus status_ = AssetReaderStatus::Unknown;
  Ref<Error> error_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
