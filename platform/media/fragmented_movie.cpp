// A fragmented MP4 made plain without copying its media data.
//
// The writer's fragmented file is: ftyp, an empty moov (the track with its
// sample description and an mvex), then moof and mdat pairs, and at the end
// an mfra. Every sample's place, size, duration and sync flag is in the moof
// boxes. A plain movie needs them in one moov: that moov is appended at the
// end, and the boxes that only a fragment reader wants change their type to
// "skip" (the old moov) and "free" (moof, mfra), which every reader skips.
// What remains is ftyp, skip, free and mdat boxes and the moov, a movie of
// ISO/IEC 14496-12 without fragments. The writes are ordered so that the
// file is a whole movie after each of them (see the end of
// DefragmentInPlace); a host can stop the process after any one of them
// (host::KillMovieFinishingAfterWrite).
//
// Handles: one track, version 0 and 1 boxes, 32- and 64-bit box sizes,
// tfhd defaults and trex defaults, composition offsets (written as ctts).
// Leaves out: several tracks, edit lists (the writer's timelines start at 0).
#include "fragmented_movie.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "mp4_boxes.h"
#include "platform/host.h"

namespace platform::detail {

namespace {

// A box of a buffer or of the file, at its offset there.
struct Box : BoxHeader {
  uint64_t offset = 0;  // of the box header
};

// The child boxes of a buffer.
std::vector<Box> Children(const std::vector<uint8_t>& data, uint64_t from, uint64_t to) {
  std::vector<Box> out;
  uint64_t at = from;
  while (at + 8 <= to) {
    Box b;
    b.offset = at;
    if (!ParseBoxHeader(&data[at], to - at, &b)) break;
    if (b.size == 0) b.size = to - at;
    if (b.size < b.headSize || at + b.size > to) break;
    out.push_back(b);
    at += b.size;
  }
  return out;
}

const Box* Find(const std::vector<Box>& boxes, const char* type) {
  for (const Box& b : boxes)
    if (std::memcmp(b.type, type, 4) == 0) return &b;
  return nullptr;
}

class File {
 public:
  explicit File(const std::string& path, bool writable = true)
      : fd_(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint64_t size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
  }
  bool read(uint64_t at, void* out, size_t n) const {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
      ssize_t r = ::pread(fd_, p, n, off_t(at));
      if (r <= 0) return false;
      p += r, at += uint64_t(r), n -= size_t(r);
    }
    return true;
  }
  bool write(uint64_t at, const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      ssize_t r = ::pwrite(fd_, p, n, off_t(at));
      if (r <= 0) return false;
      p += r, at += uint64_t(r), n -= size_t(r);
    }
    return true;
  }
  bool sync() { return ::fsync(fd_) == 0; }
  // A whole box read into memory.
  std::optional<std::vector<uint8_t>> readBox(const Box& b) const {
    if (b.size > (64u << 20)) return std::nullopt;
    std::vector<uint8_t> data(b.size);
    if (!read(b.offset, data.data(), data.size())) return std::nullopt;
    return data;
  }

 private:
  int fd_;
};

// Big-endian box writing with sizes filled in when a box closes.
class Out {
 public:
  void u8(uint32_t v) { bytes.push_back(uint8_t(v)); }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    u32(uint32_t(v));
  }
  void raw(const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }
  void open(const char* type) {
    starts.push_back(bytes.size());
    u32(0);
    raw(reinterpret_cast<const uint8_t*>(type), 4);
  }
  void full(const char* type, uint32_t version, uint32_t flags) {
    open(type);
    u32((version << 24) | flags);
  }
  void close() {
    size_t start = starts.back();
    starts.pop_back();
    uint32_t n = uint32_t(bytes.size() - start);
    bytes[start] = uint8_t(n >> 24);
    bytes[start + 1] = uint8_t(n >> 16);
    bytes[start + 2] = uint8_t(n >> 8);
    bytes[start + 3] = uint8_t(n);
  }
  std::vector<uint8_t> bytes;

 private:
  std::vector<size_t> starts;
};

struct Sample {
  uint64_t offset;
  uint32_t size;
  uint32_t duration;
  int32_t compositionOffset;
  bool sync;
};

struct Chunk {
  uint64_t offset;
  uint32_t samples;
};

struct TrackDefaults {
  uint32_t duration = 0, size = 0, flags = 0;
};

constexpr uint32_t kNonSync = 0x10000;

// Runs of samples with an equal field, as (count, value) pairs.
template <typename T>
std::vector<std::pair<uint32_t, T>> RunsOf(const std::vector<Sample>& samples, T Sample::*field) {
  std::vector<std::pair<uint32_t, T>> runs;
  for (const Sample& s : samples) {
    if (!runs.empty() && runs.back().second == s.*field)
      ++runs.back().first;
    else
      runs.push_back({1, s.*field});
  }
  return runs;
}

// The samples of one moof (read whole) at file offset moofOffset.
bool ReadFragment(const std::vector<uint8_t>& moof, uint64_t moofOffset, const TrackDefaults& trex,
                  std::vector<Sample>* samples, std::vector<Chunk>* chunks) {
  std::vector<Box> top = Children(moof, 0, moof.size());
  if (top.empty()) return false;
  const Box& self = top[0];
  for (const Box& traf : Children(moof, self.offset + self.headSize, self.offset + self.size)) {
    if (std::memcmp(traf.type, "traf", 4) != 0) continue;
    std::vector<Box> parts = Children(moof, traf.offset + traf.headSize, traf.offset + traf.size);
    const Box* tfhd = Find(parts, "tfhd");
    if (!tfhd || tfhd->size < 16) return false;
    const uint8_t* h = &moof[tfhd->offset + 8];
    uint32_t flags = Be32(h) & 0xFFFFFF;
    size_t at = 8;  // after version/flags and track_ID
    uint64_t base = moofOffset;
    TrackDefaults d = trex;
    auto need = [&](size_t n) { return tfhd->offset + 8 + at + n <= tfhd->offset + tfhd->size; };
    if (flags & 0x1) {
      if (!need(8)) return false;
      base = Be64(h + at), at += 8;
    }
    if (flags & 0x2) at += 4;
    if (flags & 0x8) {
      if (!need(4)) return false;
      d.duration = Be32(h + at), at += 4;
    }
    if (flags & 0x10) {
      if (!need(4)) return false;
      d.size = Be32(h + at), at += 4;
    }
    if (flags & 0x20) {
      if (!need(4)) return false;
      d.flags = Be32(h + at), at += 4;
    }
    uint64_t next = base;  // data of later runs follows the previous run
    for (const Box& trun : parts) {
      if (std::memcmp(trun.type, "trun", 4) != 0) continue;
      const uint8_t* r = &moof[trun.offset + trun.headSize];
      const uint8_t* end = &moof[0] + trun.offset + trun.size;
      if (r + 8 > end) return false;
      uint32_t version = r[0];
      uint32_t rf = Be32(r) & 0xFFFFFF;
      uint32_t count = Be32(r + 4);
      r += 8;
      uint64_t data = next;
      if (rf & 0x1) {
        if (r + 4 > end) return false;
        data = base + int64_t(int32_t(Be32(r)));
        r += 4;
      }
      std::optional<uint32_t> firstFlags;
      if (rf & 0x4) {
        if (r + 4 > end) return false;
        firstFlags = Be32(r);
        r += 4;
      }
      size_t per = ((rf & 0x100) ? 4 : 0) + ((rf & 0x200) ? 4 : 0) + ((rf & 0x400) ? 4 : 0) +
                   ((rf & 0x800) ? 4 : 0);
      if (uint64_t(end - r) < uint64_t(count) * per) return false;
      chunks->push_back({data, count});
      for (uint32_t i = 0; i < count; ++i) {
        Sample s{data, d.size, d.duration, 0, false};
        uint32_t sampleFlags = (i == 0 && firstFlags) ? *firstFlags : d.flags;
        if (rf & 0x100) s.duration = Be32(r), r += 4;
        if (rf & 0x200) s.size = Be32(r), r += 4;
        if (rf & 0x400) sampleFlags = Be32(r), r += 4;
        if (rf & 0x800) {
          uint32_t v = Be32(r);
          s.compositionOffset =
              version == 0 ? int32_t(std::min<uint32_t>(v, INT32_MAX)) : int32_t(v);
          r += 4;
        }
        s.sync = (sampleFlags & kNonSync) == 0;
        samples->push_back(s);
        data += s.size;
      }
      next = data;
    }
  }
  return true;
}

// A full box's payload with its duration field replaced (mvhd, tkhd, mdhd
// all keep it at the same place for their version).
std::vector<uint8_t> WithDuration(const std::vector<uint8_t>& file, const Box& b, uint64_t duration,
                                  size_t v0At, size_t v1At) {
  std::vector<uint8_t> box(file.begin() + long(b.offset), file.begin() + long(b.offset + b.size));
  if (b.headSize != 8 || box.size() < 12) return box;
  uint32_t version = box[8];
  size_t at = 8 + (version == 1 ? v1At : v0At);
  if (version == 1 && at + 8 <= box.size()) {
    for (int i = 0; i < 8; ++i) box[at + size_t(i)] = uint8_t(duration >> (56 - 8 * i));
  } else if (version == 0 && at + 4 <= box.size()) {
    uint32_t d = duration > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(duration);
    for (int i = 0; i < 4; ++i) box[at + size_t(i)] = uint8_t(d >> (24 - 8 * i));
  }
  return box;
}

void Raw(Out& out, const std::vector<uint8_t>& file, const Box& b) {
  out.raw(file.data() + b.offset, size_t(b.size));
}

// The header of a skip box of size bytes, with a 64-bit size when it needs one.
std::vector<uint8_t> SkipHeader(uint64_t size) {
  Out head;
  const bool large = size > 0xFFFFFFFFu;
  head.u32(large ? 1 : uint32_t(size));
  head.raw(reinterpret_cast<const uint8_t*>("skip"), 4);
  if (large) head.u64(size);
  return std::move(head.bytes);
}

// The host's kill during finishing (host::KillMovieFinishingAfterWrite): -1
// when none is asked for.
std::atomic<int> killAfterWrite{-1};

// Ends the process as a kill would once the conversion has made `writes`
// writes, if the host asked for that.
void StoppedAfterWrite(int writes) {
  if (killAfterWrite.load() == writes) ::raise(SIGKILL);
}

}  // namespace

bool DefragmentInPlace(const std::string& path, std::string* why) {
  auto failWith = [&](const char* text) {
    if (why) *why = text;
    return false;
  };
  File file(path);
  if (!file.ok()) return failWith("the movie file could not be opened.");
  const uint64_t fileSize = file.size();

  // Top-level boxes, read header by header (mdat payloads are skipped).
  std::vector<Box> top;
  for (uint64_t at = 0; at + 8 <= fileSize;) {
    uint8_t h[16];
    const size_t n = size_t(std::min<uint64_t>(sizeof h, fileSize - at));
    Box b;
    b.offset = at;
    if (!file.read(at, h, n) || !ParseBoxHeader(h, n, &b))
      return failWith("the movie file could not be read.");
    if (b.size == 0) b.size = fileSize - at;
    if (b.size < b.headSize || at + b.size > fileSize)
      return failWith("the movie file ends inside a box.");
    top.push_back(b);
    at += b.size;
  }
  const Box* moovBox = Find(top, "moov");
  if (!moovBox) return failWith("the movie has no header.");
  auto moovData = file.readBox(*moovBox);
  if (!moovData) return failWith("the movie header could not be read.");
  const std::vector<uint8_t>& moov = *moovData;

  std::vector<Box> moovChildren = Children(moov, 8, moov.size());
  const Box* mvhd = Find(moovChildren, "mvhd");
  const Box* trak = Find(moovChildren, "trak");
  const Box* mvex = Find(moovChildren, "mvex");
  if (!mvhd || !trak || mvhd->size < 32) return failWith("the movie header has no track.");
  uint32_t movieScale = Be32(&moov[mvhd->offset + (moov[mvhd->offset + 8] == 1 ? 28 : 20)]);
  std::vector<Box> trakChildren = Children(moov, trak->offset + 8, trak->offset + trak->size);
  const Box* tkhd = Find(trakChildren, "tkhd");
  const Box* mdia = Find(trakChildren, "mdia");
  if (!tkhd || !mdia) return failWith("the track has no header.");
  std::vector<Box> mdiaChildren = Children(moov, mdia->offset + 8, mdia->offset + mdia->size);
  const Box* mdhd = Find(mdiaChildren, "mdhd");
  const Box* hdlr = Find(mdiaChildren, "hdlr");
  const Box* minf = Find(mdiaChildren, "minf");
  if (!mdhd || !hdlr || !minf) return failWith("the track has no media header.");
  std::vector<Box> minfChildren = Children(moov, minf->offset + 8, minf->offset + minf->size);
  const Box* stbl = Find(minfChildren, "stbl");
  if (!stbl) return failWith("the track has no sample table.");
  std::vector<Box> stblChildren = Children(moov, stbl->offset + 8, stbl->offset + stbl->size);
  const Box* stsd = Find(stblChildren, "stsd");
  if (!stsd) return failWith("the track has no sample description.");
  uint32_t mediaScale = Be32(&moov[mdhd->offset + (moov[mdhd->offset + 8] == 1 ? 28 : 20)]);
  if (movieScale == 0 || mediaScale == 0) return failWith("the movie has no time scale.");

  TrackDefaults trex;
  if (mvex) {
    std::vector<Box> mvexChildren = Children(moov, mvex->offset + 8, mvex->offset + mvex->size);
    if (const Box* t = Find(mvexChildren, "trex"); t && t->size >= 32) {
      trex.duration = Be32(&moov[t->offset + 20]);
      trex.size = Be32(&moov[t->offset + 24]);
      trex.flags = Be32(&moov[t->offset + 28]);
    }
  }

  std::vector<Sample> samples;
  std::vector<Chunk> chunks;
  for (const Box& b : top) {
    if (std::memcmp(b.type, "moof", 4) != 0) continue;
    auto moof = file.readBox(b);
    if (!moof || !ReadFragment(*moof, b.offset, trex, &samples, &chunks))
      return failWith("a fragment header could not be read.");
  }
  for (const Sample& s : samples)
    if (s.offset + s.size > fileSize) return failWith("a sample lies past the end of the file.");

  // Runs without samples have no place in a plain table.
  std::erase_if(chunks, [](const Chunk& c) { return c.samples == 0; });
  uint64_t mediaDuration = 0;
  bool anyOffsets = false, allSync = true;
  for (const Sample& s : samples) {
    mediaDuration += s.duration;
    anyOffsets |= s.compositionOffset != 0;
    allSync &= s.sync;
  }
  uint64_t movieDuration = uint64_t(
      (static_cast<unsigned __int128>(mediaDuration) * movieScale + mediaScale / 2) / mediaScale);
  bool wideOffsets = false;
  for (const Chunk& c : chunks) wideOffsets |= c.offset > 0xFFFFFFFFu;

  Out out;
  out.open("moov");
  {
    std::vector<uint8_t> b = WithDuration(moov, *mvhd, movieDuration, 16, 24);
    out.raw(b.data(), b.size());
  }
  out.open("trak");
  {
    std::vector<uint8_t> b = WithDuration(moov, *tkhd, movieDuration, 20, 28);
    out.raw(b.data(), b.size());
  }
  out.open("mdia");
  {
    std::vector<uint8_t> b = WithDuration(moov, *mdhd, mediaDuration, 16, 24);
    out.raw(b.data(), b.size());
  }
  Raw(out, moov, *hdlr);
  out.open("minf");
  for (const Box& b : minfChildren)
    if (std::memcmp(b.type, "stbl", 4) != 0) Raw(out, moov, b);
  out.open("stbl");
  Raw(out, moov, *stsd);
  // stts and ctts: runs of equal durations, of equal composition offsets.
  {
    auto runs = RunsOf(samples, &Sample::duration);
    out.full("stts", 0, 0);
    out.u32(uint32_t(runs.size()));
    for (auto [n, d] : runs) out.u32(n), out.u32(d);
    out.close();
  }
  if (anyOffsets) {
    auto runs = RunsOf(samples, &Sample::compositionOffset);
    out.full("ctts", 1, 0);
    out.u32(uint32_t(runs.size()));
    for (auto [n, o] : runs) out.u32(n), out.u32(uint32_t(o));
    out.close();
  }
  if (!allSync) {
    uint32_t n = 0;
    for (const Sample& s : samples) n += s.sync;
    out.full("stss", 0, 0);
    out.u32(n);
    for (size_t i = 0; i < samples.size(); ++i)
      if (samples[i].sync) out.u32(uint32_t(i + 1));
    out.close();
  }
  // stsc: runs of chunks with equal sample counts.
  {
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // first chunk, samples per chunk
    for (size_t i = 0; i < chunks.size(); ++i)
      if (runs.empty() || runs.back().second != chunks[i].samples)
        runs.push_back({uint32_t(i + 1), chunks[i].samples});
    out.full("stsc", 0, 0);
    out.u32(uint32_t(runs.size()));
    for (auto [first, n] : runs) out.u32(first), out.u32(n), out.u32(1);
    out.close();
  }
  out.full("stsz", 0, 0);
  out.u32(0);
  out.u32(uint32_t(samples.size()));
  for (const Sample& s : samples) out.u32(s.size);
  out.close();
  out.full(wideOffsets ? "co64" : "stco", 0, 0);
  out.u32(uint32_t(chunks.size()));
  for (const Chunk& c : chunks) {
    if (wideOffsets)
      out.u64(c.offset);
    else
      out.u32(uint32_t(c.offset));
  }
  out.close();
  out.close();  // stbl
  out.close();  // minf
  out.close();  // mdia
  out.close();  // trak
  out.close();  // moov

  // The writes are ordered, each phase made durable before the next, so a
  // kill or a power cut at any point leaves a movie that ordinary tools read
  // whole: first the fragmented movie, then the plain one.
  //  1. The index goes after everything. Readers take the first moov, the
  //     fragmented one, and skip this one.
  //  2. One header turns the fragmented moov into a skip box that spans every
  //     fragment up to the new index: the file is now ftyp, skip, moov, a
  //     plain movie whose chunk offsets point into the skipped span.
  //  3. Inside the span, unseen by readers, each moof and the mfra become
  //     free boxes.
  //  4. The span's header shrinks to the old moov's own size, uncovering the
  //     mdat boxes between free ones: the finished movie.
  // The skip box marks the file as a recording in every state from step 2
  // on (InspectPartialRecording).
  for (const Box& b : top) {
    bool media = std::memcmp(b.type, "moof", 4) == 0 || std::memcmp(b.type, "mdat", 4) == 0;
    if (media && b.offset < moovBox->offset)
      return failWith("the movie's fragments come before its header.");
  }
  // Room for a 64-bit span header, and a 32-bit size for the last one.
  if (moovBox->size < 16 || moovBox->size > 0xFFFFFFFFu)
    return failWith("the movie header has an unexpected size.");
  // Each write counts for the host's kill; a sync ends each phase, so no
  // write of a later phase reaches the disk before one of an earlier phase.
  int writes = 0;
  auto put = [&](uint64_t at, const void* data, size_t n) {
    if (!file.write(at, data, n)) return false;
    StoppedAfterWrite(++writes);
    return true;
  };
  StoppedAfterWrite(0);
  if (!put(fileSize, out.bytes.data(), out.bytes.size()) || !file.sync())
    return failWith("the movie index could not be written.");
  // The old moov (at least 16 bytes) has room for a 64-bit size.
  const std::vector<uint8_t> spanHead = SkipHeader(fileSize - moovBox->offset);
  if (!put(moovBox->offset, spanHead.data(), spanHead.size()) || !file.sync())
    return failWith("the fragment headers could not be cleared.");
  for (const Box& b : top) {
    bool fragmentOnly = std::memcmp(b.type, "moof", 4) == 0 || std::memcmp(b.type, "mfra", 4) == 0;
    if (fragmentOnly && !put(b.offset + 4, "free", 4))
      return failWith("the fragment headers could not be cleared.");
  }
  if (!file.sync()) return failWith("the fragment headers could not be cleared.");
  // The old moov's own header, as a skip box (its first bytes may hold the
  // 64-bit span size: they are skipped with it).
  const std::vector<uint8_t> ownHead = SkipHeader(moovBox->size);
  if (!put(moovBox->offset, ownHead.data(), ownHead.size()) || !file.sync())
    return failWith("the movie file could not be saved.");
  return true;
}

namespace {

// The box of the given path of types (such as moov > trak > mdia) inside
// data[from, to), or none.
std::optional<Box> Descend(const std::vector<uint8_t>& data, uint64_t from, uint64_t to,
                           std::initializer_list<const char*> types) {
  std::optional<Box> found;
  for (const char* type : types) {
    const std::vector<Box> children = Children(data, from, to);
    const Box* b = Find(children, type);
    if (!b) return std::nullopt;
    found = *b;
    from = b->offset + b->headSize;
    to = b->offset + b->size;
  }
  return found;
}

}  // namespace

PartialRecording InspectPartialRecording(const std::string& path) {
  File file(path, /*writable=*/false);
  if (!file.ok()) return PartialRecording::None;
  const uint64_t fileSize = file.size();
  bool recording = false, afterSkip = false;
  for (uint64_t at = 0; at + 8 <= fileSize;) {
    uint8_t h[16];
    const size_t n = size_t(std::min<uint64_t>(sizeof h, fileSize - at));
    Box b;
    b.offset = at;
    if (!file.read(at, h, n) || !ParseBoxHeader(h, n, &b)) break;
    if (b.size == 0) b.size = fileSize - at;
    if (b.size < b.headSize || b.size > fileSize - at) break;  // cut short by a kill
    if (std::memcmp(b.type, "moof", 4) == 0) return PartialRecording::Frames;
    // A finishing recording's old moov is a skip box, followed by the new
    // index (while it spans the fragments) or by a fragment header made free.
    if (afterSkip) {
      if (std::memcmp(b.type, "free", 4) != 0 && std::memcmp(b.type, "moov", 4) != 0)
        return PartialRecording::None;
      recording = true;
    }
    afterSkip = std::memcmp(b.type, "skip", 4) == 0;
    if (std::memcmp(b.type, "mdat", 4) == 0) {
      // A recording's media data shows only once its fragments are free
      // boxes; other partial files begin their media data without them.
      if (!recording) return PartialRecording::None;
      if (b.size > b.headSize) return PartialRecording::Frames;
    }
    if (std::memcmp(b.type, "moov", 4) == 0) {
      auto moov = file.readBox(b);
      if (!moov) break;
      const bool fragmented = Descend(*moov, 8, moov->size(), {"mvex"}).has_value();
      if (fragmented) {
        recording = true;  // its frames are in the moof boxes after it
      } else {
        // The plain index of a finishing recording, or another movie's.
        if (!recording) return PartialRecording::None;
        auto stsz = Descend(*moov, 8, moov->size(), {"trak", "mdia", "minf", "stbl", "stsz"});
        const bool any = stsz && stsz->size >= 20 && Be32(&(*moov)[stsz->offset + 16]) > 0;
        return any ? PartialRecording::Frames : PartialRecording::NoFrames;
      }
    }
    at += b.size;
  }
  return recording ? PartialRecording::NoFrames : PartialRecording::None;
}

}  // namespace platform::detail

namespace platform::host {

void KillMovieFinishingAfterWrite(int writes) {
  detail::killAfterWrite.store(writes);
}

}  // namespace platform::host
