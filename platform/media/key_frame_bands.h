// Key frames encoded as horizontal bands, each by an encoder of its own on
// a thread of its own, whose slices are then put together as the slices of
// one picture.
//
// x264's own slice threads split a picture the same way, but they start
// only once the calling thread has copied the whole picture and analysed it
// for rate control and adaptive quantisation. Encoders of a band each do
// that work for their band alone, side by side, which brings a 1080p
// picture out about a quarter sooner for the same processor time. Every
// band is coded at the QP the caller gives (with the same adaptive
// quantisation around it, where the settings ask for it, which depends on
// each macroblock alone), so the picture is the one x264 would have made with
// that many slices at that QP and the bands' settings.
//
// The bands' slices are moved into the whole picture's parameter sets:
// their headers say where they start and state their QP against the whole
// picture's initial QP; the slice data is carried over unchanged. Bands are
// only used where every field a slice depends on is the same in both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "h264_bits.h"
#include "x264_band.h"

extern "C" {
struct AVFrame;
struct AVPacket;
}

namespace platform {

class KeyFrameBands {
 public:
  // Opens one encoder for a band `height` rows tall, coding every frame at
  // the QP it is given; null if it cannot.
  using OpenBand = std::function<std::unique_ptr<X264Band>(int height)>;

  // Bands of a picture `width` x `height` whose parameter sets have the
  // layout `whole`; null where the picture is too small to split into
  // `bands`, or the bands' slices would not fit those parameter sets. Even
  // bands, as x264 splits a picture into slices; or, for pictures whose rows
  // arrive from the top down while the bands are encoded (a JPEG still
  // decoding), each band a seventh shorter than the one above, so that the
  // lower bands, which start later, end about when the upper ones do.
  static std::unique_ptr<KeyFrameBands> Open(int width, int height, int bands, bool staggered,
                                             const OpenBand& open, const h264::SliceLayout& whole);
  ~KeyFrameBands();
  KeyFrameBands(const KeyFrameBands&) = delete;
  KeyFrameBands& operator=(const KeyFrameBands&) = delete;

  // Fills the picture's rows [first, first + rows) before a band encodes
  // them, on the band's thread; false if it cannot.
  using Prepare = std::function<bool(int first, int rows)>;

  // Encodes the 4:2:0 picture at qp into *out, as one key frame of 4-byte
  // length-prefixed NAL units, each band's rows prepared first (when
  // prepare is given), while the calling thread runs lead (when given: what
  // the bands' rows wait for); false if an encoder failed.
  bool encode(AVFrame* picture, double qp, int64_t pts, const Prepare& prepare,
              const std::function<void()>& lead, AVPacket* out);

  // Redraws the bands where frames would come out clearly sooner, by how
  // long each row has taken to be ready and to encode (the least since the
  // last look), with their seams where they cost least in the picture just
  // encoded; nothing changes where these are as good, or it is not yet time
  // to look again (six frames after the first bands open, of which the first
  // two are too slow to learn from, then 32 frames later, and at intervals
  // that double from look to look: 64, 128, 256 frames...). The
  // bands keep their threads: each closes its encoder and opens the new
  // band's on its own thread, so the memory of the old encoders is there for
  // the new ones. False when a new encoder could not be opened: these bands
  // can then encode no more, and the caller codes its frames whole.
  bool rebalance(const AVFrame& picture);

 private:
  struct Band;
  // What the workers are asked to do next.
  enum class Job { Open, Encode };
  KeyFrameBands() = default;
  // Bands starting at each of firstMbRows but the last, which is the
  // picture's height in macroblock rows, each with a thread of its own.
  static std::unique_ptr<KeyFrameBands> OpenAt(int height, std::vector<int> firstMbRows,
                                               const OpenBand& open,
                                               const h264::SliceLayout& whole);
  // Sets the bands' rows; the workers are idle.
  void place(const std::vector<int>& firstMbRows);
  // Hands every worker the job; done() waits until each has finished it.
  void start(Job job);
  void done();
  void work(size_t index);
  bool openBand(Band& band);
  // Every band's encoder opened afresh, side by side; false when one fails.
  bool openAll();
  bool encodeBand(Band& band);
  void learn();

  static constexpr int kWarmUp = 2;         // frames after opening
  static constexpr int kFirstLook = 4;      // frames learnt from
  // Frames between looks, doubling after each: every redraw reopens five
  // encoders, whose memory, of other sizes than before, is never all given
  // back, so a movie of any length sees only a few.
  static constexpr int kFirstBalanceInterval = 32;  // frames
  static constexpr double kWorthBalancing = 0.95;
  static constexpr double kSeamLeeway = 1.03;

  int height_ = 0;
  OpenBand open_;
  h264::SliceLayout whole_;
  std::vector<std::unique_ptr<Band>> bands_;
  uint32_t idrPicId_ = 0;

  // What the frames since the last look have shown, in seconds: each
  // macroblock row's cost to encode, and how much longer rows further down
  // take to be ready.
  std::vector<double> rowCost_;
  double waitPerRow_ = 0;
  int frames_ = 0;    // since these bands opened
  int measured_ = 0;  // of them, learnt from
  int looked_ = 0;    // measured_ at the last look
  int checkAt_ = kFirstLook;
  int interval_ = kFirstBalanceInterval;  // to the look after the next

  // One job at a time, a worker for each band, for as long as the bands
  // exist.
  std::mutex mutex_;
  std::condition_variable start_, done_;
  uint64_t job_ = 0;  // counts the jobs handed out
  Job kind_ = Job::Open;
  int busy_ = 0;      // workers still on the current job
  bool quit_ = false;
  AVFrame* picture_ = nullptr;
  const Prepare* prepare_ = nullptr;
  double qp_ = 0;
  int64_t pts_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace platform

namespace platform {

// The QP of each key frame for an average bit rate: the frame-level part of
// x264's one-pass average-rate control, for frames that all look alike to
// it. A frame's complexity is its bits times its qscale (x264's model: bits
// fall in proportion to the qscale). The next frame gets the qscale that
// would have given every frame so far its share of the rate, so the QP
// settles and stays where the movie's rate is met; it is raised or lowered
// by how far the movie is over or under its rate (two seconds' worth of bits
// over, growing with the square root of the movie's length, doubles it),
// and moves at most 4 QP from the last frame's (up to 8 up while the movie
// has spent more than twice its share).
class KeyFrameRate {
 public:
  KeyFrameRate(double bitsPerSecond, double framesPerSecond);
  void encoded(double qp, double bits);
  bool started() const { return frames_ > 0; }
  double nextQp() const;

 private:
  double bitsPerSecond_, framesPerSecond_, bitsPerFrame_;
  double complexity_ = 0, spent_ = 0, lastQp_ = 0;
  int64_t frames_ = 0;
};

}  // namespace platform
