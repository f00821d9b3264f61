// MP4 reading over libavformat's mov/mp4 demuxer: assets, tracks and
// passthrough track outputs.
//
// Implemented: tracks with their IDs, media types, format descriptions
// (subtype from the sample description, dimensions, and the avcC or hvcC
// record as stored), natural size (the track header's 16.16 width and
// height, read from the file itself) and the number of samples the index
// lists; a track output per track that hands out the stored samples in
// decode order, sharing the demuxer's buffers when asked not to copy; reader
// status completed at the end, failed on a read error, a sample cut short or
// samples the index lists but the file lacks.
//
// Missing: output settings (decoding), time ranges, audio format details.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "av_packet_storage.h"
#include "av_support.h"
#include "mp4_boxes.h"
#include "platform/media.h"

namespace platform {

using detail::AvErrorText;
using detail::Be32;
using detail::BoxHeader;
using detail::MediaError;
using detail::ReadBoxHeader;

namespace {

// Track ID -> the track header's width and height, from the file's moov box.
std::map<int32_t, Size> TrackHeaderSizes(const std::string& path) {
  std::map<int32_t, Size> sizes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return sizes;
  std::vector<uint8_t> moov;
  BoxHeader box;
  for (uint64_t at = 0; ReadBoxHeader(f, at, &box); at += box.size) {
    if (std::memcmp(box.type, "moov", 4) == 0) {
      if (box.size < box.headSize || box.size > (64u << 20)) break;
      moov.resize(box.size - box.headSize);
      if (std::fread(moov.data(), 1, moov.size(), f) != moov.size()) moov.clear();
      break;
    }
    if (box.size == 0 || box.size < box.headSize || box.size > uint64_t(INT64_MAX) - at) break;
  }
  std::fclose(f);

  auto children = [](const uint8_t* p, size_t n, const char* type, auto&& visit) {
    size_t i = 0;
    while (i + 8 <= n) {
      uint32_t size = Be32(p + i);
      if (size < 8 || i + size > n) break;
      if (std::memcmp(p + i + 4, type, 4) == 0) visit(p + i + 8, size_t(size - 8));
      i += size;
    }
  };
  children(moov.data(), moov.size(), "trak", [&](const uint8_t* trak, size_t n) {
    children(trak, n, "tkhd", [&](const uint8_t* t, size_t m) {
      if (m < 84) return;
      bool v1 = t[0] == 1;
      size_t idAt = v1 ? 20 : 12;
      size_t sizeAt = v1 ? 88 : 76;
      if (m < sizeAt + 8) return;
      int32_t id = int32_t(Be32(t + idAt));
      sizes[id] = Size{Be32(t + sizeAt) / 65536.0, Be32(t + sizeAt + 4) / 65536.0};
    });
  });
  return sizes;
}

uint32_t SubtypeOf(const AVCodecParameters* par) {
  uint32_t tag = par->codec_tag;
  if (tag == 0 && par->codec_id == AV_CODEC_ID_H264) return kVideoCodecType_H264;
  // codec_tag holds the four characters in memory order.
  return ((tag & 0xff) << 24) | (((tag >> 8) & 0xff) << 16) | (((tag >> 16) & 0xff) << 8) |
         (tag >> 24);
}

Time TimeIn(int64_t value, AVRational tb) {
  if (value == AV_NOPTS_VALUE) return kTimeInvalid;
  if (tb.num == 1) return Time::Make(value, tb.den);
  return Time::Make(av_rescale_q(value, tb, AVRational{1, tb.den}), tb.den);
}

// Every sample of a movie holds at least this many bytes of data (an H.264
// sample is a 4-byte length and a NAL unit).
constexpr uint64_t kSmallestSampleBytes = 4;

// Whether the sample tables of path (stsz or stz2 in each track, trun in
// each fragment) declare no more samples than the file can hold.
// libavformat builds an index entry for every declared sample before it reads
// any, so a few kilobytes declaring a billion samples would cost gigabytes;
// this walks the boxes first and refuses such a file. It looks wherever the
// demuxer looks for boxes: every box that holds boxes, the boxes at the end
// of each sample description, and boxes that overrun their parent (taken as
// ending with it, as the demuxer takes them). A compressed movie header,
// which it cannot look into, is refused.
bool SampleTablesFitFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return true;  // the demuxer reports what is wrong
  if (fseeko(f, 0, SEEK_END) != 0) {
    std::fclose(f);
    return true;
  }
  const uint64_t fileSize = uint64_t(ftello(f));
  const uint64_t limit = fileSize / kSmallestSampleBytes;
  uint64_t declared = 0;
  bool fits = true;
  // Boxes whose children are boxes, and where the sample tables lie.
  auto isContainer = [](const char* t) {
    for (const char* c : {"moov", "trak", "mdia", "minf", "stbl", "moof", "traf", "mvex", "edts",
                          "dinf", "tref", "udta", "sinf", "schi", "wave", "ilst"})
      if (std::memcmp(t, c, 4) == 0) return true;
    return false;
  };
  auto add = [&](uint64_t n) {
    declared += n;
    if (declared > limit) fits = false;
  };
  // Where the boxes of a sample description's entry may start, after its
  // fixed fields: audio (versions 0, 1, 2) and video entries.
  constexpr uint64_t kEntryFields[] = {28, 44, 64, 78};
  // Walks the boxes in [begin, end) of the file, depth bounded.
  auto walk = [&](auto&& self, uint64_t begin, uint64_t end, int depth) -> void {
    uint64_t at = begin;
    while (fits && at + 8 <= end) {
      BoxHeader box;
      if (!ReadBoxHeader(f, at, &box)) return;
      uint64_t size = box.size;
      const uint64_t headSize = box.headSize;
      // A box with no size, or one past its parent, ends with its parent.
      if (size == 0 || size > end - at) size = end - at;
      if (size < headSize) return;
      const char* type = box.type;
      uint8_t body[16] = {};
      const uint64_t bodyAt = at + headSize, bodyEnd = at + size;
      const uint64_t bodySize = size - headSize;
      const size_t peek = size_t(std::min<uint64_t>(bodySize, sizeof body));
      if (std::memcmp(type, "cmov", 4) == 0) {
        fits = false;
      } else if (depth < 8 && isContainer(type)) {
        self(self, bodyAt, bodyEnd, depth + 1);
      } else if (peek > 0 && std::fread(body, 1, peek, f) == peek) {
        // Full boxes: version and flags, then the fields below.
        if (std::memcmp(type, "stsz", 4) == 0 && peek >= 12) {
          add(Be32(body + 8));
        } else if (std::memcmp(type, "stz2", 4) == 0 && peek >= 12) {
          add(Be32(body + 8));
        } else if (std::memcmp(type, "trun", 4) == 0 && peek >= 8) {
          add(Be32(body + 4));
        } else if (std::memcmp(type, "meta", 4) == 0 && depth < 8) {
          // With or without the full box's version and flags.
          const bool full = peek >= 12 && std::memcmp(body + 8, "hdlr", 4) == 0;
          self(self, bodyAt + (full ? 4 : 0), bodyEnd, depth + 1);
        } else if (std::memcmp(type, "stsd", 4) == 0 && depth < 8 && bodySize > 8) {
          // Each entry's own boxes follow its fixed fields.
          for (uint64_t entry = bodyAt + 8; fits && entry + 8 <= bodyEnd;) {
            BoxHeader e;
            if (!ReadBoxHeader(f, entry, &e)) break;
            uint64_t entrySize = e.size;
            if (entrySize > bodyEnd - entry) entrySize = bodyEnd - entry;
            if (entrySize < e.headSize) break;
            for (uint64_t fields : kEntryFields)
              if (e.headSize + fields < entrySize)
                self(self, entry + e.headSize + fields, entry + entrySize, depth + 1);
            entry += entrySize;
          }
        }
      }
      at += size;
    }
  };
  walk(walk, 0, fileSize, 0);
  std::fclose(f);
  return fits;
}

}  // namespace

struct AssetLoader {
  static void Load(Asset& asset, const Ref<Asset>& self, const AssetOptions&) {
    detail::QuietLibav();
    // A movie is a regular file; opening a FIFO would wait for a writer, and
    // a device or folder has no movie in it.
    struct stat file;
    if (::stat(asset.path_.c_str(), &file) == 0 && !S_ISREG(file.st_mode)) {
      asset.loadError_ = MediaError(AVERROR_INVALIDDATA,
                                    "The file could not be opened as a movie: it is not a "
                                    "regular file.");
      return;
    }
    if (!SampleTablesFitFile(asset.path_)) {
      asset.loadError_ = MediaError(AVERROR_INVALIDDATA,
                                    "The file could not be opened as a movie: its sample tables "
                                    "declare more samples than the file holds.");
      return;
    }
    AVFormatContext* fmt = nullptr;
    int rc = avformat_open_input(&fmt, asset.path_.c_str(), nullptr, nullptr);
    if (rc < 0) {
      asset.loadError_ =
          MediaError(rc, "The file could not be opened as a movie: " + AvErrorText(rc) + ".");
      return;
    }
    std::map<int32_t, Size> headerSizes = TrackHeaderSizes(asset.path_);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      AVStream* st = fmt->streams[i];
      const AVCodecParameters* par = st->codecpar;
      std::string type;
      std::vector<Ref<FormatDescription>> formats;
      Size natural{};
      if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        type = std::string(kMediaTypeVideo);
        std::optional<ExtensionAtoms> atoms;
        if (par->extradata_size > 0 && par->extradata[0] == 1 &&
            (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC)) {
          atoms.emplace();
          (*atoms)[par->codec_id == AV_CODEC_ID_H264 ? "avcC" : "hvcC"] =
              std::vector<uint8_t>(par->extradata, par->extradata + par->extradata_size);
        }
        formats.push_back(FormatDescription::CreateVideo(SubtypeOf(par), {par->width, par->height},
                                                         std::move(atoms)));
        auto it = headerSizes.find(st->id);
        if (it != headerSizes.end()) {
          natural = it->second;
        } else {
          double sar = st->sample_aspect_ratio.num > 0 ? av_q2d(st->sample_aspect_ratio) : 1.0;
          natural = Size{par->width * sar, double(par->height)};
        }
      } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        type = std::string(kMediaTypeAudio);
        formats.push_back(FormatDescription::CreateOther(kMediaType_Audio, SubtypeOf(par)));
      } else {
        continue;
      }
      asset.tracks_.push_back(std::make_shared<AssetTrack>(st->id, int(i), std::move(type), natural,
                                                           std::move(formats), self,
                                                           avformat_index_get_entries_count(st)));
    }
    avformat_close_input(&fmt);
  }
};

Ref<Asset> Asset::URLAssetWithPath(const std::string& path, const AssetOptions& options) {
  auto asset = std::make_shared<Asset>(path);
  AssetLoader::Load(*asset, asset, options);
  return asset;
}

std::vector<Ref<AssetTrack>> Asset::tracksWithMediaType(std::string_view mediaType) const {
  std::vector<Ref<AssetTrack>> out;
  for (const auto& t : tracks_)
    if (t->mediaType() == mediaType) out.push_back(t);
  return out;
}

// ---- Reader -------------------------------------------------------------------

struct AssetReader::Impl {
  AVFormatContext* format = nullptr;
  // Samples read ahead for other outputs than the one that asked.
  std::map<int, std::deque<AVPacket*>> queued;
  // Samples the demuxer has handed out, per stream, whoever took them.
  std::map<int, int64_t> read;
  ~Impl() {
    for (auto& [stream, q] : queued)
      for (AVPacket*& p : q) av_packet_free(&p);
    avformat_close_input(&format);
  }
};

AssetReader::AssetReader(Ref<Asset> asset, std::unique_ptr<Impl> impl)
    : asset_(std::move(asset)), impl_(std::move(impl)) {}
AssetReader::~AssetReader() = default;

Ref<AssetReader> AssetReader::Create(const Ref<Asset>& asset, Ref<Error>* error) {
  if (error) *error = nullptr;
  if (!asset) {
    if (error) *error = MediaError(-11800, "No movie was given to read.");
    return nullptr;
  }
  if (asset->loadError()) {
    if (error) *error = asset->loadError();
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  int rc = avformat_open_input(&impl->format, asset->path().c_str(), nullptr, nullptr);
  if (rc < 0) {
    if (error)
      *error = MediaError(rc, "The file could not be opened as a movie: " + AvErrorText(rc) + ".");
    return nullptr;
  }
  return std::make_shared<AssetReader>(asset, std::move(impl));
}

bool AssetReader::canAddOutput(const Ref<AssetReaderTrackOutput>& output) const {
  if (!output || status_ != AssetReaderStatus::Unknown || !output->reader_.expired()) return false;
  auto owner = output->track()->asset().lock();
  return owner == asset_ && output->track()->streamIndex() < int(impl_->format->nb_streams);
}

void AssetReader::addOutput(const Ref<AssetReaderTrackOutput>& output) {
  if (!canAddOutput(output)) return;
  output->reader_ = weak_from_this();
  outputs_.push_back(output);
}

bool AssetReader::startReading() {
  if (status_ != AssetReaderStatus::Unknown) return false;
  if (outputs_.empty()) {
    status_ = AssetReaderStatus::Failed;
    error_ = MediaError(-11800, "The reader has no outputs.");
    return false;
  }
  status_ = AssetReaderStatus::Reading;
  return true;
}

void AssetReader::cancelReading() {
  if (status_ == AssetReaderStatus::Reading || status_ == AssetReaderStatus::Unknown)
    status_ = AssetReaderStatus::Cancelled;
}

Ref<SampleBuffer> AssetReader::next(AssetReaderTrackOutput& output) {
  if (status_ != AssetReaderStatus::Reading) return nullptr;
  int wanted = output.track()->streamIndex();
  AVPacket* packet = nullptr;
  auto& mine = impl_->queued[wanted];
  if (!mine.empty()) {
    packet = mine.front();
    mine.pop_front();
  }
  while (!packet) {
    AVPacket* p = av_packet_alloc();
    if (!p) {
      status_ = AssetReaderStatus::Failed;
      error_ = MediaError(AVERROR(ENOMEM), "Out of memory while reading the movie.");
      return nullptr;
    }
    int rc = av_read_frame(impl_->format, p);
    if (rc == AVERROR_EOF) {
      av_packet_free(&p);
      // A file cut short at a sample's boundary ends early without an error:
      // the index still lists the samples that are gone.
      for (const auto& o : outputs_) {
        const int stream = o->track()->streamIndex();
        const int64_t listed = avformat_index_get_entries_count(impl_->format->streams[stream]);
        if (impl_->read[stream] < listed) {
          status_ = AssetReaderStatus::Failed;
          error_ =
              MediaError(AVERROR_INVALIDDATA,
                         "The movie is damaged: " + std::to_string(listed - impl_->read[stream]) +
                             " of its samples are missing from the file.");
          return nullptr;
        }
      }
      bool othersPending = false;
      for (auto& [stream, q] : impl_->queued)
        if (!q.empty()) othersPending = true;
      if (!othersPending) status_ = AssetReaderStatus::Completed;
      return nullptr;
    }
    if (rc < 0) {
      av_packet_free(&p);
      status_ = AssetReaderStatus::Failed;
      error_ = MediaError(rc, "The movie could not be read: " + AvErrorText(rc) + ".");
      return nullptr;
    }
    ++impl_->read[p->stream_index];
    if (p->stream_index == wanted) {
      packet = p;
      break;
    }
    bool wantedElsewhere = false;
    for (const auto& o : outputs_)
      if (o->track()->streamIndex() == p->stream_index) wantedElsewhere = true;
    if (wantedElsewhere)
      impl_->queued[p->stream_index].push_back(p);
    else
      av_packet_free(&p);
  }
  if (packet->flags & AV_PKT_FLAG_CORRUPT) {
    // A sample cut short (a truncated file) is not handed out as if whole.
    av_packet_free(&packet);
    status_ = AssetReaderStatus::Failed;
    error_ = MediaError(AVERROR_INVALIDDATA, "The movie is damaged: a sample is cut short.");
    return nullptr;
  }
  AVRational tb = impl_->format->streams[wanted]->time_base;
  SampleTimingInfo timing{TimeIn(packet->duration, tb), TimeIn(packet->pts, tb),
                          TimeIn(packet->dts, tb)};
  bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  const auto& formats = output.track()->formatDescriptions();
  Ref<FormatDescription> format = formats.empty() ? nullptr : formats.front();
  Ref<BlockBuffer> data;
  if (output.alwaysCopiesSampleData() || !packet->buf) {
    data = BlockBuffer::CreateCopy(packet->data, size_t(packet->size));
    av_packet_free(&packet);
  } else {
    data = detail::BlockBufferOverPacket(packet);
  }
  return SampleBuffer::Create(std::move(data), std::move(format), 1, timing, key);
}

Ref<AssetReaderTrackOutput> AssetReaderTrackOutput::Create(const Ref<AssetTrack>& track) {
  if (!track) return nullptr;
  return std::make_shared<AssetReaderTrackOutput>(track);
}

Ref<SampleBuffer> AssetReaderTrackOutput::copyNextSampleBuffer() {
  auto reader = reader_.lock();
  return reader ? reader->next(*this) : nullptr;
}

}  // namespace platform
