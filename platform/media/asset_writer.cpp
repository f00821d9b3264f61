// The MP4 writer over libavformat's mov/mp4 muxer, with passthrough and
// encoding inputs (encoding_input.cpp).
//
// Implemented: passthrough video inputs with an H.264 format hint (the avcC
// record goes into the sample description as it is); encoding inputs, whose
// encoder opens in startWriting; the track time scale exactly as set
// (600 when unset); session start and end times (each sample lasts until the
// next, the last until the end time or, without one, as long as the one
// before it); sample times that must rise, checked at each append; the
// index at the front when optimised for network use; status, error and
// readiness, readable at any moment; finishing on a thread of its own, after
// the encoding inputs have drained; cancelling.
//
// An index at the front is written in its place when every input has said
// how many samples it will take: the room for an index of that many samples
// is left before the media data, and the index and a free box for what it
// does not fill go there at the end, so every byte is written once.
// Otherwise the muxer writes the media data first and then moves all of it
// behind the index, which writes the movie twice.
//
// With a real-time input the file is written in fragments (a moof and mdat
// pair at each key frame and at least every second, flushed to the file as
// it is cut), so a kill leaves a file that ordinary tools recover every
// finished fragment from. Finishing then turns it into a plain MP4 in place
// (fragmented_movie.cpp): an index for all samples goes at the end, and the
// fragment headers become free space, so the media data is never copied; a
// kill at any moment of it leaves a whole movie.
//
// The file is written under a temporary name in the output's folder
// (".<name>.<random>.partial") and linked into place only when the trailer has
// been written, without ever replacing a file that appeared at the output
// path meanwhile. A crash or kill while writing leaves at most that
// temporary file, never a truncated movie at the output path. Cancelling, a
// failure and a writer released unfinished remove the temporary file.
//
// Missing: audio inputs, metadata.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "av_packet_storage.h"
#include "av_support.h"
#include "encoding_input.h"
#include "fragmented_movie.h"
#include "mp4_boxes.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/media.h"

namespace platform {

using detail::AvErrorText;
using detail::MediaError;

struct AssetWriter::Impl {
  mutable std::mutex mutex;
  // Readable without mutex, which finishing holds throughout.
  std::atomic<AssetWriterStatus> status{AssetWriterStatus::Unknown};
  mutable std::mutex errorMutex;
  Ref<Error> error;  // errorMutex
  std::vector<Ref<AssetWriterInput>> inputs;
  std::string tempPath;
  AVFormatContext* format = nullptr;
  Time sessionStart = kTimeInvalid;
  Time sessionEnd = kTimeInvalid;
  bool finishing = false;
  bool fragmented = false;  // a real-time input: written in fragments
  // Handlers of finishWriting calls, run once the status is final.
  std::mutex handlerMutex;
  std::vector<std::function<void()>> handlers;  // handlerMutex
  bool finished = false;                        // handlerMutex
  // The last duration written on each stream: the last sample's when the
  // session has no end.
  std::vector<int64_t> lastDuration;
  // Samples taken on each stream, and how many its index has room for in
  // front of the media data (0: no room is reserved).
  std::vector<int64_t> appended, reservedSamples;
  // A cancel that comes while the finishing thread works (and holds mutex)
  // is told to that thread here; it wins if the movie is not yet in place.
  std::mutex publishMutex;
  bool finishThreadRunning = false;  // publishMutex
  bool cancelRequested = false;      // publishMutex
  // The last packet of each stream waits for the next one (or the end of the
  // session) so that its duration can follow the session's end.
  std::vector<AVPacket*> held;

  ~Impl() {
    stopEncoders();
    abandon();
  }

  void fail(Ref<Error> e) {
    {
      std::lock_guard<std::mutex> lock(errorMutex);
      error = std::move(e);
    }
    status = AssetWriterStatus::Failed;
  }

  void stopEncoders() {
    for (const auto& input : inputs)
      if (input->encoding_) input->encoding_->stop();
  }

  // Closes the muxer without a trailer and removes the temporary file.
  void abandon() {
    for (AVPacket*& p : held) av_packet_free(&p);
    held.clear();
    if (format) {
      avio_closep(&format->pb);
      avformat_free_context(format);
      format = nullptr;
    }
    if (!tempPath.empty()) {
      ::unlink(tempPath.c_str());
      tempPath.clear();
    }
  }

  // t relative to the session start, in ticks of tb, rounded to the nearest.
  int64_t ticksFromStart(Time t, AVRational tb) const {
    __int128 num =
        (__int128)t.value * sessionStart.timescale - (__int128)sessionStart.value * t.timescale;
    __int128 den = (__int128)t.timescale * sessionStart.timescale;
    __int128 n = num * tb.den;
    __int128 d = den * tb.num;
    return int64_t(n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d));
  }

  bool write(AVPacket* packet) {
    if (size_t(packet->stream_index) < lastDuration.size())
      lastDuration[size_t(packet->stream_index)] = packet->duration;
    int rc = av_interleaved_write_frame(format, packet);
    // A fragment that this sample cut goes to the file now (the muxer keeps
    // the fragment being filled in memory, so there is nothing else to flush).
    if (rc >= 0 && fragmented) avio_flush(format->pb);
    if (rc >= 0 && format->pb->error < 0) rc = format->pb->error;
    if (rc < 0) {
      fail(MediaError(rc, "The movie could not be written: " + AvErrorText(rc) + "."));
      return false;
    }
    return true;
  }
};

namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string FolderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// The longest fragment of a movie written in fragments.
constexpr int64_t kFragmentMicroseconds = 1000000;

// The temporary file beside outputPath is ".<name>.XXXXXX.partial".
constexpr char kPartialSuffix[] = ".partial";

std::string PartialPrefix(const std::string& outputPath) {
  // Built by appending: GCC 12 takes "." + name for an overlapping copy
  // (-Wrestrict) in optimised builds.
  std::string prefix(1, '.');
  prefix += std::filesystem::path(outputPath).filename().string();
  prefix += '.';
  return prefix;
}

// Creates a new file from pattern, its "XXXXXX" replaced by random letters
// and digits. Unlike mkstemps (always 0600) it asks for 0666, so the umask
// gives the movie the mode an ordinary new file gets; linking it into place
// keeps that mode. Returns the descriptor, or -1 with errno set.
int CreatePartialFile(const std::string& pattern, std::string* name) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t at = pattern.rfind("XXXXXX");
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = pattern;
    for (size_t i = 0; i < 6; ++i) candidate[at + i] = kLetters[random() % (sizeof kLetters - 1)];
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// The host's hold on finishing (host::HoldMovieFinishing).
struct FinishingHold {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
};

FinishingHold& Hold() {
  static FinishingHold* hold = new FinishingHold;  // finishing threads may outlive statics
  return *hold;
}

void WaitWhileHeld() {
  FinishingHold& h = Hold();
  std::unique_lock<std::mutex> lock(h.mutex);
  h.released.wait(lock, [&] { return !h.held; });
}

// Moves the finished file into place without replacing anything there.
int Publish(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
#endif
  if (Exists(to)) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

// The most bytes the muxer's index (moov) takes for a video track of
// `samples` H.264 samples with an avcC record of avcCBytes, and the most the
// rest of the index takes. Each sample adds at most one entry to each
// table: stts (8 bytes), ctts (8), stss (4), sdtp (1), stsc (12), stsz (4)
// and co64 (8); the fixed boxes of a track (tkhd, edts, mdia, the sample
// description with its avc1 entry, colr, pasp and btrt, the tables'
// headers) take well under a kilobyte, as do mvhd, iods and the udta
// naming the muxer.
constexpr int64_t kIndexBytesPerSample = 8 + 8 + 4 + 1 + 12 + 4 + 8;
constexpr int64_t kIndexBytesPerTrack = 1024;
constexpr int64_t kIndexBytesPerMovie = 1024;

int64_t IndexBytesForTrack(int64_t samples, size_t avcCBytes) {
  return kIndexBytesPerTrack + int64_t(avcCBytes) + kIndexBytesPerSample * samples;
}

std::string TimeText(Time t) {
  return std::to_string(t.value) + "/" + std::to_string(t.timescale);
}

// Why a sample's ticks (packet) cannot follow the previous sample's (held,
// null for the first); empty when they can.
std::string TimingFault(const SampleBuffer& sample, const AVPacket& packet, const AVPacket* held,
                        int timeScale) {
  const bool hasDecodeTime = sample.decodeTimeStamp().isValid();
  if (packet.pts < packet.dts)
    return "A sample's presentation time (" + TimeText(sample.presentationTimeStamp()) +
           ") is before its decode time (" + TimeText(sample.decodeTimeStamp()) + ").";
  if (held && packet.dts <= held->dts)
    return std::string("A sample's ") + (hasDecodeTime ? "decode" : "presentation") + " time (" +
           TimeText(hasDecodeTime ? sample.decodeTimeStamp() : sample.presentationTimeStamp()) +
           ") is not later than the previous sample's: sample times must rise from sample to "
           "sample in the track's time scale of " +
           std::to_string(timeScale) + ".";
  return {};
}

}  // namespace

// ---- Input ----------------------------------------------------------------------

Ref<AssetWriterInput> AssetWriterInput::Create(std::string_view mediaType,
                                               Ref<FormatDescription> sourceFormatHint) {
  return std::make_shared<AssetWriterInput>(std::string(mediaType), std::move(sourceFormatHint));
}

bool AssetWriterInput::isReadyForMoreMediaData() const {
  auto writer = writer_.lock();
  if (!writer || finished_.load() || writer->status() != AssetWriterStatus::Writing) return false;
  return !encoding_ || encoding_->hasRoom();
}

bool AssetWriterInput::appendSampleBuffer(const Ref<SampleBuffer>& sample) {
  if (encoding_) return false;  // an encoding input takes pixel buffers through its adaptor
  auto writer = writer_.lock();
  return writer && writer->append(*this, sample);
}

void AssetWriterInput::markAsFinished() {
  finished_ = true;
}

// ---- Writer ---------------------------------------------------------------------

AssetWriter::AssetWriter(std::string path, std::unique_ptr<Impl> impl)
    : outputPath_(std::move(path)), impl_(std::move(impl)) {}

AssetWriter::~AssetWriter() = default;

Ref<AssetWriter> AssetWriter::Create(const std::string& outputPath, std::string_view fileType,
                                     Ref<Error>* error) {
  auto refuse = [&](std::string text) -> Ref<AssetWriter> {
    if (error) *error = MediaError(-11800, std::move(text));
    return nullptr;
  };
  if (error) *error = nullptr;
  detail::QuietLibav();
  if (fileType != kFileTypeMPEG4) return refuse("The file type is not supported.");
  if (outputPath.empty()) return refuse("The output path is empty.");
  if (IsFolder(outputPath)) return refuse("The output path names a folder: " + outputPath);
  if (!IsFolder(FolderOf(outputPath)))
    return refuse("The folder for the movie does not exist: " + FolderOf(outputPath));
  return std::make_shared<AssetWriter>(outputPath, std::make_unique<Impl>());
}

bool AssetWriter::canAddInput(const Ref<AssetWriterInput>& input) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!input || impl_->status != AssetWriterStatus::Unknown) return false;
  if (!input->writer_.expired()) return false;
  if (input->mediaType() != kMediaTypeVideo) return false;
  if (input->encoding_) return EncodingInputState::CanEncode(input->encoding_->settings);
  const auto& hint = input->sourceFormatHint();
  if (!hint || hint->mediaType() != kMediaType_Video ||
      hint->mediaSubType() != kVideoCodecType_H264)
    return false;
  const ExtensionAtoms* atoms = hint->sampleDescriptionExtensionAtoms();
  if (!atoms || !atoms->count("avcC")) return false;
  auto d = hint->dimensions();
  return d.width > 0 && d.height > 0;
}

void AssetWriter::addInput(const Ref<AssetWriterInput>& input) {
  if (!canAddInput(input)) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  input->writer_ = weak_from_this();
  input->streamIndex_ = int(impl_->inputs.size());
  impl_->inputs.push_back(input);
}

bool AssetWriter::startWriting() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& w = *impl_;
  if (w.status != AssetWriterStatus::Unknown) return false;
  if (Exists(outputPath_)) {
    w.fail(MediaError(-11823,
                      "Cannot write the movie: a file already exists at " + outputPath_ + "."));
    return false;
  }
  if (w.inputs.empty()) {
    w.fail(MediaError(-11800, "Cannot write the movie: it has no inputs."));
    return false;
  }
  std::string pattern =
      (std::filesystem::path(FolderOf(outputPath_)) / PartialPrefix(outputPath_)).string() +
      "XXXXXX" + kPartialSuffix;
  std::string name;
  int fd = CreatePartialFile(pattern, &name);
  if (fd < 0) {
    w.fail(MediaError(
        errno, "Cannot write the movie beside " + outputPath_ + ": " + std::strerror(errno) + "."));
    return false;
  }
  ::close(fd);
  w.tempPath = name;

  int rc = avformat_alloc_output_context2(&w.format, nullptr, "mp4", w.tempPath.c_str());
  if (rc < 0 || !w.format) {
    w.fail(MediaError(rc, "Cannot write the movie: " + AvErrorText(rc) + "."));
    w.abandon();
    return false;
  }
  AVDictionary* options = nullptr;
  // Room for the index in front, when every input knows its sample count.
  int64_t indexBytes = kIndexBytesPerMovie;
  w.reservedSamples.assign(w.inputs.size(), 0);
  for (const auto& input : w.inputs) {
    Ref<FormatDescription> hint = input->sourceFormatHint();
    if (input->encoding_) {
      OSStatus status = input->encoding_->open(input->expectsMediaDataInRealTime(), &hint);
      if (status != kNoErr || !hint || !hint->sampleDescriptionExtensionAtoms()) {
        w.fail(MediaError(
            status, "The video encoder could not start (status " + std::to_string(status) + ")."));
        av_dict_free(&options);
        w.abandon();
        return false;
      }
      if (input->expectsMediaDataInRealTime()) w.fragmented = true;
    }
    AVStream* st = avformat_new_stream(w.format, nullptr);
    const std::vector<uint8_t>& avcC = hint->sampleDescriptionExtensionAtoms()->at("avcC");
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->codec_tag = MKTAG('a', 'v', 'c', '1');
    par->width = hint->dimensions().width;
    par->height = hint->dimensions().height;
    par->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, avcC.data(), avcC.size());
    par->extradata_size = int(avcC.size());
    int32_t scale = input->mediaTimeScale() > 0 ? input->mediaTimeScale() : 600;
    st->time_base = AVRational{1, scale};
    // The muxer would otherwise raise small video time scales.
    av_dict_set_int(&options, "video_track_timescale", scale, 0);
    const int64_t expected = input->encoding_ ? 0 : input->expectedSampleCount();
    w.reservedSamples[size_t(input->streamIndex_)] = expected;
    // The muxer takes at most INT32_MAX bytes of room.
    const bool fits = expected > 0 && expected < INT32_MAX / kIndexBytesPerSample;
    indexBytes = fits && indexBytes > 0 ? indexBytes + IndexBytesForTrack(expected, avcC.size())
                                        : 0;
    if (indexBytes > INT32_MAX) indexBytes = 0;
  }
  if (!optimizeForNetwork_ || w.fragmented || indexBytes == 0)
    w.reservedSamples.assign(w.inputs.size(), 0);
  if (w.fragmented) {
    // A fragment at each key frame and at least every second, so a kill
    // loses at most the last second (and the first second is safe soon after
    // it has been recorded).
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set_int(&options, "frag_duration", kFragmentMicroseconds, 0);
  } else if (optimizeForNetwork_ && indexBytes > 0) {
    av_dict_set_int(&options, "moov_size", indexBytes, 0);
  } else if (optimizeForNetwork_) {
    av_dict_set(&options, "movflags", "faststart", 0);
  }
  rc = avio_open(&w.format->pb, w.tempPath.c_str(), AVIO_FLAG_WRITE);
  if (rc >= 0) rc = avformat_write_header(w.format, &options);
  av_dict_free(&options);
  if (rc < 0) {
    w.fail(MediaError(rc, "Cannot write the movie: " + AvErrorText(rc) + "."));
    w.abandon();
    return false;
  }
  avio_flush(w.format->pb);  // the header, so that even an early kill leaves a movie's start
  w.held.assign(w.inputs.size(), nullptr);
  w.lastDuration.assign(w.inputs.size(), 0);
  w.appended.assign(w.inputs.size(), 0);
  w.status = AssetWriterStatus::Writing;
  for (const auto& input : w.inputs)
    if (input->encoding_) input->encoding_->start(weak_from_this(), input.get());
  return true;
}

void AssetWriter::startSessionAtSourceTime(Time t) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->sessionStart = t;
}

void AssetWriter::endSessionAtSourceTime(Time t) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->sessionEnd = t;
}

bool AssetWriter::append(AssetWriterInput& input, const Ref<SampleBuffer>& sample) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& w = *impl_;
  // An encoding input's own thread appends its samples, also while finishing
  // drains it.
  if (w.status != AssetWriterStatus::Writing) return false;
  if (!input.encoding_ && (w.finishing || input.finished_.load())) return false;
  if (!w.sessionStart.isValid()) {
    w.fail(MediaError(-11800, "A sample came before the writing session was started."));
    return false;
  }
  if (!sample || !sample->dataIsReady() || !sample->dataBuffer() ||
      !sample->presentationTimeStamp().isValid()) {
    w.fail(MediaError(-11800, "The sample has no data or no time."));
    return false;
  }
  const size_t stream = size_t(input.streamIndex_);
  if (w.reservedSamples[stream] > 0 && w.appended[stream] >= w.reservedSamples[stream]) {
    w.fail(MediaError(-11800, "The movie's index has room for " +
                                  std::to_string(w.reservedSamples[stream]) +
                                  " samples, as announced: no more can be added."));
    return false;
  }
  AVStream* st = w.format->streams[input.streamIndex_];
  const Ref<BlockBuffer>& data = sample->dataBuffer();
  AVPacket* packet = av_packet_alloc();
  if (!packet) return false;
  // Share the bytes when they already live in a libav buffer.
  auto* storage = dynamic_cast<detail::PacketStorage*>(data->storage().get());
  const AVPacket* source = storage ? storage->packet() : nullptr;
  if (source && source->buf && data->data() >= source->buf->data &&
      data->data() + data->length() <= source->buf->data + source->buf->size) {
    packet->buf = av_buffer_ref(source->buf);
    packet->data = const_cast<uint8_t*>(data->data());
    packet->size = int(data->length());
  } else if (av_new_packet(packet, int(data->length())) == 0) {
    std::memcpy(packet->data, data->data(), data->length());
  }
  if (!packet->buf) {
    av_packet_free(&packet);
    w.fail(MediaError(AVERROR(ENOMEM), "Out of memory while writing the movie."));
    return false;
  }
  packet->stream_index = input.streamIndex_;
  packet->pts = w.ticksFromStart(sample->presentationTimeStamp(), st->time_base);
  packet->dts = sample->decodeTimeStamp().isValid()
                    ? w.ticksFromStart(sample->decodeTimeStamp(), st->time_base)
                    : packet->pts;
  if (sample->duration().isValid())
    packet->duration = av_rescale_q(sample->duration().value,
                                    AVRational{1, sample->duration().timescale}, st->time_base);
  if (sample->isKeyFrame()) packet->flags |= AV_PKT_FLAG_KEY;
  packet->time_base = st->time_base;

  AVPacket*& held = w.held[size_t(input.streamIndex_)];
  // Samples come in decode order, each decoded after the one before it (the
  // held one) and shown no earlier than it is decoded, in ticks of the track,
  // so two times that round to one tick are refused too. The muxer would
  // only refuse such a sample once the next one came, or at finishing.
  if (std::string why = TimingFault(*sample, *packet, held, st->time_base.den); !why.empty()) {
    av_packet_free(&packet);
    w.fail(MediaError(-11800, why));
    return false;
  }
  if (held) {
    if (held->duration <= 0) held->duration = packet->dts - held->dts;
    bool ok = w.write(held);
    av_packet_free(&held);
    if (!ok) {
      av_packet_free(&packet);
      return false;
    }
  }
  held = packet;
  ++w.appended[stream];
  return true;
}

void AssetWriter::finishWriting(const Ref<dispatch::Semaphore>& signalWhenDone) {
  Ref<dispatch::Semaphore> done = signalWhenDone;
  finishWriting([done] {
    if (done) done->signal();
  });
}

void AssetWriter::finishWriting(std::function<void()> handler) {
  auto self = shared_from_this();
  {
    // A later call only adds its handler; once finished, it runs at once
    // on a thread of its own.
    std::unique_lock<std::mutex> lock(impl_->handlerMutex);
    if (impl_->finished) {
      lock.unlock();
      if (handler) std::thread([self, handler = std::move(handler)] { handler(); }).detach();
      return;
    }
    if (handler) impl_->handlers.push_back(std::move(handler));
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->finishing) return;
    impl_->finishing = true;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->publishMutex);
    impl_->finishThreadRunning = true;
  }
  std::thread([self] {
    // Every frame an encoding input took goes into the file first; its
    // thread appends under mutex, so this waits outside it.
    for (const auto& input : self->impl_->inputs)
      if (input->encoding_) input->encoding_->drain();
    WaitWhileHeld();
    {
      std::lock_guard<std::mutex> lock(self->impl_->mutex);
      Impl& w = *self->impl_;
      if (w.status == AssetWriterStatus::Writing) {
        bool ok = true;
        for (AVPacket*& p : w.held) {
          if (!p) continue;
          if (w.sessionEnd.isValid()) {
            int64_t endTicks =
                w.ticksFromStart(w.sessionEnd, w.format->streams[p->stream_index]->time_base);
            if (endTicks > p->pts) p->duration = endTicks - p->pts;
          }
          // Without an end, the last sample lasts as long as the one before;
          // a lone sample of an encoding input one frame at its expected rate.
          if (p->duration <= 0) p->duration = w.lastDuration[size_t(p->stream_index)];
          if (p->duration <= 0) {
            const VideoOutputSettings* settings =
                w.inputs[size_t(p->stream_index)]->outputSettings();
            int32_t rate = settings ? settings->expectedSourceFrameRate : 0;
            int64_t ticks = w.format->streams[p->stream_index]->time_base.den;
            p->duration = rate > 0 ? std::max<int64_t>(1, ticks / rate) : 1;
          }
          if (ok) ok = w.write(p);
          av_packet_free(&p);
        }
        int rc = ok ? av_write_trailer(w.format) : 0;
        if (ok && rc < 0) {
          w.fail(MediaError(rc, "The movie could not be finished: " + AvErrorText(rc) + "."));
          ok = false;
        }
        if (ok) {
          rc = avio_closep(&w.format->pb);
          if (rc < 0) {
            w.fail(MediaError(rc, "The movie could not be finished: " + AvErrorText(rc) + "."));
            ok = false;
          }
        }
        if (ok && w.fragmented) {
          std::string why;
          if (!detail::DefragmentInPlace(w.tempPath, &why)) {
            w.fail(MediaError(-11800, "The movie could not be finished: " + why));
            ok = false;
          }
        }
        std::unique_lock<std::mutex> publishing(w.publishMutex);
        if (ok && w.cancelRequested) {
          w.status = AssetWriterStatus::Cancelled;
        } else if (ok) {
          int e = Publish(w.tempPath, self->outputPath_);
          if (e == 0) {
            w.tempPath.clear();
            w.status = AssetWriterStatus::Completed;
          } else if (e == EEXIST) {
            w.fail(MediaError(-11823, "Cannot save the movie: a file already exists at " +
                                          self->outputPath_ + "."));
          } else {
            w.fail(MediaError(e, "Cannot save the movie at " + self->outputPath_ + ": " +
                                     std::strerror(e) + "."));
          }
        }
        publishing.unlock();
        w.abandon();
      } else if (w.status == AssetWriterStatus::Failed) {
        w.abandon();
      }
      std::lock_guard<std::mutex> publishing(w.publishMutex);
      w.finishThreadRunning = false;
    }
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard<std::mutex> lock(self->impl_->handlerMutex);
      self->impl_->finished = true;
      handlers.swap(self->impl_->handlers);
    }
    for (auto& h : handlers) h();
  }).detach();
}

void AssetWriter::cancelWriting() {
  {
    // Finishing holds mutex until it is done; it takes this request instead
    // and leaves nothing at the output path.
    std::lock_guard<std::mutex> lock(impl_->publishMutex);
    impl_->cancelRequested = true;
    if (impl_->finishThreadRunning) return;
  }
  impl_->stopEncoders();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& w = *impl_;
  if (w.status == AssetWriterStatus::Completed || w.status == AssetWriterStatus::Cancelled) return;
  w.abandon();
  w.status = AssetWriterStatus::Cancelled;
}

void AssetWriter::failWith(Ref<Error> error) {
  AssetWriterStatus expected = AssetWriterStatus::Writing;
  {
    std::lock_guard<std::mutex> lock(impl_->errorMutex);
    if (impl_->status.load() != expected) return;
    impl_->error = std::move(error);
  }
  impl_->status.compare_exchange_strong(expected, AssetWriterStatus::Failed);
}

AssetWriterStatus AssetWriter::status() const {
  return impl_->status.load();
}

Ref<Error> AssetWriter::error() const {
  std::lock_guard<std::mutex> lock(impl_->errorMutex);
  return impl_->error;
}

void AssetWriter::RemoveStalePartialFiles(const std::string& outputPath) {
  if (std::filesystem::path(outputPath).filename().empty()) return;
  const std::string prefix = PartialPrefix(outputPath);
  const std::string suffix = kPartialSuffix;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(FolderOf(outputPath), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    bool random = true;
    for (size_t i = prefix.size(); i < prefix.size() + 6; ++i)
      random = random && std::isalnum(static_cast<unsigned char>(name[i]));
    std::error_code typeError;
    if (random && it->is_regular_file(typeError) && !it->is_symlink(typeError) &&
        detail::InspectPartialRecording(it->path().string()) != detail::PartialRecording::Frames)
      ::unlink(it->path().c_str());
  }
}

namespace host {

void HoldMovieFinishing(bool hold) {
  FinishingHold& h = Hold();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.held = hold;
  }
  h.released.notify_all();
}

}  // namespace host
}  // namespace platform
