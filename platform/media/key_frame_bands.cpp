#include "key_frame_bands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace platform {

struct KeyFrameBands::Band {
  std::unique_ptr<X264Band> encoder;
  h264::SliceLayout layout;
  int firstRow = 0, rows = 0;  // in pixels
  int firstMbRow = 0, endMbRow = 0;
  uint32_t firstMb = 0;
  // This frame's seconds until the band's rows were ready, and then until
  // its slice was.
  double waited = 0, worked = 0;
  std::vector<uint8_t> slice;  // this frame's slice, moved into the whole picture
  // Written by the band's worker, and read by the calling thread only after busy_ has reached 0.
  bool ok = false;
};

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The layout that a band encoder's parameter sets give its slices.
bool ReadLayout(const X264Band& encoder, h264::SliceLayout* layout) {
  std::optional<h264::ParameterSets> sets =
      h264::FindParameterSets(encoder.headers().data(), encoder.headers().size());
  return sets && h264::ReadSps(sets->sps, layout) && h264::ReadPps(sets->pps, layout);
}

// Where a band starts, its first rows cannot be predicted from the rows
// above. That costs little where they are flat or change from the rows above
// anyway, and most where they go on from them with detail across (walls,
// trunks, text). A band starting at each macroblock row costs, in no unit,
// what the first four rows under the row's top edge would gain, pixel by
// pixel, from the row above over the pixel to the left; nothing at row 0.
std::vector<double> SeamCosts(const AVFrame& picture, int mbRows) {
  std::vector<double> seams(size_t(mbRows), 0);
  const size_t stride = size_t(picture.linesize[0]);
  for (int row = 1; row < mbRows; ++row) {
    const int top = row * 16;
    const uint8_t* above = picture.data[0] + size_t(top - 1) * stride;
    double cost = 0;
    for (int y = top; y < std::min(top + 4, picture.height); ++y) {
      const uint8_t* p = picture.data[0] + size_t(y) * stride;
      for (int x = 1; x < picture.width; ++x) {
        const int across = std::abs(p[x] - p[x - 1]), down = std::abs(p[x] - above[x]);
        if (across > down) cost += across - down;
      }
    }
    seams[size_t(row)] = cost;
  }
  return seams;
}

// The best split of rows [0, mbRows) into `count` bands of at least two rows
// each: join(above, first, end) scores the rows down to `end` when the
// bands above `first` score `above` (0 for none), infinity where that band
// may not be; the lowest score wins. Gives the score and the bands' first
// rows, with mbRows last.
template <class Join>
std::pair<double, std::vector<int>> BestSplit(int count, int mbRows, const Join& join) {
  const double never = std::numeric_limits<double>::infinity();
  // best[i][end]: the score of i + 1 bands covering rows [0, end), the last
  // of which starts at split[i][end].
  std::vector<std::vector<double>> best(size_t(count),
                                        std::vector<double>(size_t(mbRows) + 1, never));
  std::vector<std::vector<int>> split(size_t(count), std::vector<int>(size_t(mbRows) + 1, 0));
  for (int end = 2; end <= mbRows; ++end) best[0][size_t(end)] = join(0.0, 0, end);
  for (int i = 1; i < count; ++i) {
    for (int end = 2 * (i + 1); end <= mbRows; ++end) {
      for (int first = 2 * i; first <= end - 2; ++first) {
        const double score = join(best[size_t(i) - 1][size_t(first)], first, end);
        if (score < best[size_t(i)][size_t(end)]) {
          best[size_t(i)][size_t(end)] = score;
          split[size_t(i)][size_t(end)] = first;
        }
      }
    }
  }
  std::vector<int> firstMbRows(size_t(count) + 1, 0);
  firstMbRows.back() = mbRows;
  for (int i = count - 1, end = mbRows; i > 0; --i) {
    end = split[size_t(i)][size_t(end)];
    firstMbRows[size_t(i)] = end;
  }
  return {best[size_t(count) - 1][size_t(mbRows)], std::move(firstMbRows)};
}

}  // namespace

std::unique_ptr<KeyFrameBands> KeyFrameBands::Open(int width, int height, int count, bool staggered,
                                                   const OpenBand& open,
                                                   const h264::SliceLayout& whole) {
  // Bands of whole macroblock rows, at least two each; the last band takes
  // what is left of the height.
  const int mbRows = (height + 15) / 16;
  if (count < 2 || mbRows < 2 * count || width <= 0 || (width | height) & 1) return nullptr;
  std::vector<double> share(size_t(count) + 1, 0);  // of the rows above each band
  double weight = 1, total = 0;
  for (int i = 0; i < count; ++i, weight *= staggered ? 6.0 / 7 : 1) {
    share[size_t(i) + 1] = share[size_t(i)] + weight;
    total += weight;
  }
  std::vector<int> firstMbRows;
  for (int i = 0; i <= count; ++i) {
    int row = int(mbRows * share[size_t(i)] / total + 0.5);
    if (i > 0) row = std::max(row, firstMbRows.back() + 2);
    firstMbRows.push_back(std::min(row, mbRows - 2 * (count - i)));
  }
  firstMbRows.back() = mbRows;
  return OpenAt(height, std::move(firstMbRows), open, whole);
}

std::unique_ptr<KeyFrameBands> KeyFrameBands::OpenAt(int height, std::vector<int> firstMbRows,
                                                     const OpenBand& open,
                                                     const h264::SliceLayout& whole) {
  // Only CABAC slices start on a byte after their header and so move as
  // they are.
  const int mbRows = (height + 15) / 16;
  if (whole.heightInMbs != uint32_t(mbRows) || !whole.cabac) return nullptr;
  std::unique_ptr<KeyFrameBands> self(new KeyFrameBands());
  self->whole_ = whole;
  self->height_ = height;
  self->open_ = open;
  for (size_t i = 0; i + 1 < firstMbRows.size(); ++i)
    self->bands_.push_back(std::make_unique<Band>());
  self->place(firstMbRows);
  for (size_t i = 0; i < self->bands_.size(); ++i) {
    try {
      self->workers_.emplace_back([s = self.get(), i] { s->work(i); });
    } catch (const std::system_error&) {  // no thread to be had: no bands
      return nullptr;
    }
  }
  // Each worker opens its band's encoder, side by side with the others (an
  // encoder takes a few milliseconds to open).
  if (!self->openAll()) return nullptr;
  return self;
}

void KeyFrameBands::place(const std::vector<int>& firstMbRows) {
  rowCost_.assign(size_t((height_ + 15) / 16), 0);
  for (size_t i = 0; i < bands_.size(); ++i) {
    Band& band = *bands_[i];
    const int firstMbRow = firstMbRows[i], endMbRow = firstMbRows[i + 1];
    band.firstRow = 16 * firstMbRow;
    band.rows = std::min(height_, 16 * endMbRow) - band.firstRow;
    band.firstMbRow = firstMbRow;
    band.endMbRow = endMbRow;
    band.firstMb = uint32_t(firstMbRow) * whole_.widthInMbs;
  }
}

KeyFrameBands::~KeyFrameBands() {
  {
    // Set under the lock so that a worker about to sleep cannot miss it. The threads are joined
    // before the bands they use are destroyed.
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  start_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void KeyFrameBands::start(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    kind_ = job;
    busy_ = int(workers_.size());
    ++job_;
  }
  start_.notify_all();
}

void KeyFrameBands::done() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
}

void KeyFrameBands::work(size_t index) {
  uint64_t seen = 0;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, [&] { return quit_ || job_ != seen; });
      if (quit_) return;
      seen = job_;
      job = kind_;
    }
    // The band is this worker's alone while the job runs.
    Band& band = *bands_[index];
    try {  // nothing may escape a thread
      band.ok = job == Job::Open ? openBand(band) : encodeBand(band);
    } catch (const std::bad_alloc&) {
      band.ok = false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
    }
    done_.notify_one();
  }
}

bool KeyFrameBands::openAll() {
  start(Job::Open);
  done();
  for (const auto& band : bands_)
    if (!band->ok) return false;
  return true;
}

bool KeyFrameBands::openBand(Band& band) {
  band.encoder.reset();  // its memory goes to the new one
  band.encoder = open_(band.rows);
  return band.encoder && ReadLayout(*band.encoder, &band.layout) &&
         whole_.carriesSlicesOf(band.layout);
}

bool KeyFrameBands::encodeBand(Band& band) {
  // Read only between the job's start and its end, which the mutex orders.
  const AVFrame* picture = picture_;
  const Clock::time_point start = Clock::now();
  if (*prepare_ && !(*prepare_)(band.firstRow, band.rows)) return false;
  const Clock::time_point ready = Clock::now();
  band.waited = Seconds(ready - start);
  std::vector<h264::Nal> nals;  // in the encoder's memory
  if (!band.encoder->encode(*picture, band.firstRow, qp_, pts_, &nals)) return false;
  band.slice.clear();
  bool found = false;
  for (const h264::Nal& nal : nals) {
    const int type = nal.data[0] & 0x1f;
    if (type != 5 && type != 1) continue;  // the encoder's own SEI stays behind
    std::optional<std::vector<uint8_t>> moved =
        h264::MoveKeySlice(nal, band.layout, whole_, band.firstMb, idrPicId_);
    if (!moved || found) return false;  // one slice per band, an IDR one
    band.slice = std::move(*moved);
    found = true;
  }
  band.worked = Seconds(Clock::now() - ready);
  return found;
}

bool KeyFrameBands::encode(AVFrame* picture, double qp, int64_t pts, const Prepare& prepare,
                           const std::function<void()>& lead, AVPacket* out) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    picture_ = picture;
    prepare_ = &prepare;
    qp_ = qp;
    pts_ = pts;
  }
  start(Job::Encode);
  if (lead) lead();
  done();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    picture_ = nullptr;
    prepare_ = nullptr;
  }
  // Consecutive IDR pictures differ in idr_pic_id.
  idrPicId_ ^= 1;
  size_t total = 0;
  for (const auto& band : bands_) {
    if (!band->ok) return false;
    total += 4 + band->slice.size();
  }
  learn();
  if (av_new_packet(out, int(total)) < 0) return false;
  uint8_t* w = out->data;
  for (const auto& band : bands_)
    w = h264::PutLengthPrefixed(w, {band->slice.data(), band->slice.size()});
  out->flags |= AV_PKT_FLAG_KEY;
  out->pts = out->dts = pts;
  return true;
}

void KeyFrameBands::learn() {
  // A new encoder's first frames are slower, while x264 touches its memory
  // for the first time: they are left out.
  if (++frames_ <= kWarmUp) return;
  // How long rows take to be ready grows with how far down they are (a
  // picture still decoding) or stays small (one already there): fitted
  // through each band's last row. Each row costs what its band took per
  // row. Other work on the machine only ever slows a band down, for a few
  // frames at a time, so each figure is the least that the frames since the
  // last look have shown.
  double sum = 0, squares = 0;
  for (const auto& band : bands_) {
    sum += band->waited * band->endMbRow;
    squares += double(band->endMbRow) * band->endMbRow;
  }
  const double waitPerRow = sum / squares;
  const bool first = measured_ == looked_;
  waitPerRow_ = first ? waitPerRow : std::min(waitPerRow_, waitPerRow);
  for (const auto& band : bands_) {
    const double perRow = band->worked / (band->endMbRow - band->firstMbRow);
    for (int row = band->firstMbRow; row < band->endMbRow; ++row) {
      double& cost = rowCost_[size_t(row)];
      cost = first ? perRow : std::min(cost, perRow);
    }
  }
  ++measured_;
}

bool KeyFrameBands::rebalance(const AVFrame& picture) {
  if (measured_ != checkAt_) return true;
  looked_ = measured_;
  checkAt_ += interval_;
  interval_ *= 2;
  const int mbRows = int(rowCost_.size()), count = int(bands_.size());
  std::vector<double> before(size_t(mbRows) + 1, 0);  // the cost of the rows above each row
  for (int row = 0; row < mbRows; ++row)
    before[size_t(row) + 1] = before[size_t(row)] + rowCost_[size_t(row)];
  // When a band of rows [first, end) would be done.
  auto doneBy = [&](int first, int end) {
    return waitPerRow_ * end + before[size_t(end)] - before[size_t(first)];
  };
  double now = 0;
  for (const auto& band : bands_) now = std::max(now, doneBy(band->firstMbRow, band->endMbRow));
  // The bands that are all done soonest.
  const double soonest = BestSplit(count, mbRows, [&](double above, int first, int end) {
                           return std::max(above, doneBy(first, end));
                         }).first;
  // New encoders take a few milliseconds to open and their first frames
  // are slower: worth it only for a clear gain.
  if (!(soonest < kWorthBalancing * now)) return true;
  // Of the bands all done within a little of the soonest, those whose
  // seams cost least.
  const double limit = soonest * kSeamLeeway;
  const std::vector<double> seams = SeamCosts(picture, mbRows);
  std::vector<int> firstMbRows = BestSplit(count, mbRows, [&](double above, int first, int end) {
                                   return doneBy(first, end) <= limit
                                              ? above + seams[size_t(first)]
                                              : std::numeric_limits<double>::infinity();
                                 }).second;
  // The new bands learn afresh, as from their opening.
  place(firstMbRows);
  waitPerRow_ = 0;
  frames_ = measured_ = looked_ = 0;
  checkAt_ = interval_ / 2;
  return openAll();
}

namespace {

// Doubles for every 6 QP: 0.85 at QP 12, 1.7 at 18, 3.4 at 24. Qp is its inverse.
double QScale(double qp) {
  return 0.85 * std::exp2((qp - 12) / 6);
}

double Qp(double qscale) {
  return 12 + 6 * std::log2(qscale / 0.85);
}

}  // namespace

KeyFrameRate::KeyFrameRate(double bitsPerSecond, double framesPerSecond)
    : bitsPerSecond_(bitsPerSecond),
      framesPerSecond_(framesPerSecond),
      bitsPerFrame_(bitsPerSecond / framesPerSecond) {}

void KeyFrameRate::encoded(double qp, double bits) {
  // At least one bit is counted, so the complexity stays above 0 and nextQp has a finite logarithm
  // to take.
  complexity_ += std::max(bits, 1.0) * QScale(qp);
  spent_ += bits;
  lastQp_ = qp;
  ++frames_;
}

double KeyFrameRate::nextQp() const {
  const double wanted = bitsPerFrame_ * double(frames_);
  const double seconds = double(frames_) / framesPerSecond_;
  const double buffer = 2 * bitsPerSecond_ * std::max(1.0, std::sqrt(seconds));
  const double overflow = std::clamp(1 + (spent_ - wanted) / buffer, 0.5, 2.0);
  const double qp = Qp(complexity_ / wanted * overflow);
  // A movie that has spent more than twice its share (a first frame far
  // costlier than the rate allows) climbs twice as fast.
  const double up = spent_ > 2 * wanted ? 8 : 4;
  return std::clamp(std::clamp(qp, lastQp_ - 4, lastQp_ + up), 0.0, 51.0);
}

}  // namespace platform
