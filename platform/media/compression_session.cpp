// The H.264 compression session over libavcodec's libx264 encoder.
//
// Implemented: the properties real time, profile (High, Main or Baseline,
// level chosen by the encoder), frame reordering, maximum key-frame interval,
// expected frame rate and average bit rate; forced key frames; BGRA input
// converted with the BT.709 matrix to limited-range 4:2:0 (stated in the
// VUI); samples as 4-byte length-prefixed NAL units with the parameter sets
// in the format description's avcC record.
//
// Timing: x264 runs at a constant rate of the expected frame rate, so rate
// control gives each frame 1/fps of the bit rate and no frame waits for the
// next one (variable-rate input would hold each frame back until the next
// gives its duration). Its SPS clock (the VUI time scale, which would be
// 2*fps) is rewritten to a constant 1/90000 clock without a fixed rate
// before it goes into the avcC record, so the parameter sets never depend on
// the frame rate; the container carries the timing. With no lookahead, no
// B-frames and slice threads rather than frame threads, each frame's packet
// comes out of the encode call itself; completeFrames() would still drain
// the encoder if one were pending, and then open it afresh for later frames.
// A real-time session uses frame threads instead, for throughput: its
// samples come out a few frames late, still in order, and completeFrames()
// drains them; it is primed when it opens, so its first frames cost what
// later ones do. A session of key frames only codes its first frame whole,
// under x264's own average-rate control, and from then on in bands
// (key_frame_bands.h) at the QPs of a rate control of its own that starts
// from that frame.
//
// Missing: other codecs, data-rate limits, multi-pass, session-level
// pixel-buffer pools.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "av_packet_storage.h"
#include "av_support.h"
#include "h264_bits.h"
#include "key_frame_bands.h"
#include "platform/host.h"
#include "platform/media.h"
#include "x264_band.h"
#include "ycbcr_planes.h"

namespace platform {

namespace {

// The host's failure of band encoders (host::FailKeyFrameBands).
std::atomic<bool> gBandsFail{false};

// libx264 takes its rate in whole kbit/s: a smaller average bit rate would
// round to 0, which it refuses.
constexpr int64_t kSmallestBitRate = 1000;

using h264::BitReader;
using h264::Nal;
using h264::ReadPps;
using h264::ReadSps;
using h264::SplitAnnexB;

// The SPS with the VUI's clock made constant: num_units_in_tick 1, time scale
// 180000 (a 1/90000 time base) and no fixed frame rate. The encoder writes
// 1/fps there; the container carries the real timing, and a clock that does
// not depend on the rate keeps the parameter sets equal across rates. Other
// fields are untouched; an SPS without VUI timing comes back as it is.
std::vector<uint8_t> WithConstantClock(const Nal& sps) {
  std::vector<uint8_t> original(sps.data, sps.data + sps.size);
  if (sps.size < 4) return original;
  BitReader br(sps.data + 1, sps.size - 1);  // after the NAL header
  h264::SliceLayout fields;
  h264::ReadSpsFields(br, &fields);
  // frame_cropping_flag and its offsets, then the VUI.
  if (br.bit())
    for (int i = 0; i < 4; ++i) br.ue();
  if (!br.bit()) return original;  // no VUI
  if (br.bit()) {
    if (br.bits(8) == 255) br.bits(32);
  }
  if (br.bit()) br.bit();
  if (br.bit()) {
    br.bits(4);
    if (br.bit()) br.bits(24);
  }
  if (br.bit()) {
    br.ue();
    br.ue();
  }
  if (!br.bit() || br.exhausted()) return original;  // no timing info
  size_t at = br.position();
  std::vector<uint8_t>& rbsp = br.rbsp();
  if (at + 65 > rbsp.size() * 8) return original;
  auto put = [&](uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i, ++at) {
      uint8_t mask = uint8_t(0x80 >> (at % 8));
      if ((value >> i) & 1)
        rbsp[at / 8] |= mask;
      else
        rbsp[at / 8] &= uint8_t(~mask);
    }
  };
  put(1, 32);       // num_units_in_tick
  put(180000, 32);  // time_scale
  put(0, 1);        // fixed_frame_rate_flag
  // Back to a NAL unit: the header, then the RBSP with emulation prevention.
  return h264::Escape(sps.data[0], rbsp);
}

// The AVC decoder configuration record (ISO/IEC 14496-15) for one SPS and one
// PPS, with the chroma and bit-depth fields that the High profiles carry.
std::vector<uint8_t> MakeAvcC(const Nal& sps, const Nal& pps) {
  std::vector<uint8_t> r;
  r.push_back(1);
  r.push_back(sps.data[1]);  // profile_idc
  r.push_back(sps.data[2]);  // constraint flags
  r.push_back(sps.data[3]);  // level_idc
  r.push_back(0xFF);         // 4-byte NAL lengths
  r.push_back(0xE1);         // one SPS
  r.push_back(uint8_t(sps.size >> 8));
  r.push_back(uint8_t(sps.size));
  r.insert(r.end(), sps.data, sps.data + sps.size);
  r.push_back(1);  // one PPS
  r.push_back(uint8_t(pps.size >> 8));
  r.push_back(uint8_t(pps.size));
  r.insert(r.end(), pps.data, pps.data + pps.size);
  uint8_t profile = sps.data[1];
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    BitReader br(sps.data + 4, sps.size - 4);
    br.ue();  // seq_parameter_set_id
    uint32_t chroma = br.ue();
    if (chroma == 3) br.bit();
    uint32_t depthLuma = br.ue();
    uint32_t depthChroma = br.ue();
    r.push_back(uint8_t(0xFC | (chroma & 3)));
    r.push_back(uint8_t(0xF8 | (depthLuma & 7)));
    r.push_back(uint8_t(0xF8 | (depthChroma & 7)));
    r.push_back(0);  // no SPS extensions
  }
  return r;
}

// The settings of a session of key frames only, beside the "veryfast" preset:
// the rate-distortion mode decision of subme 6, four slices, no adaptive
// quantisation and an intra dead zone of 8 (the preset leaves trellis
// quantisation off). Chosen by measurement on 1080p game snapshots at
// 5 Mbit/s, against the PSNR of "medium" at the same size: below subme 6 the
// mode decision loses half a decibel, and past four slices each slice costs
// bits that the picture then lacks (six lose 0.15 dB). Adaptive quantisation
// moves bits from busy areas to flat ones, for the eye: without it (as x264
// tunes for PSNR) the same bytes come out 0.05 to 0.1 dB higher and a few
// per cent sooner, for an SSIM 0.0003 lower. The motion search that
// "medium" adds is for predicted frames, which such a stream has none of.
// Without trellis quantisation, x264's default intra dead zone of 11 rounds
// the colour of small flat pictures visibly towards grey, which 8 does not.
// Psychovisual rate-distortion stays off as in "veryfast" itself. "medium"
// lowers the chroma QP offset by 2 for it, and as the offset is in the
// picture parameter set it is given here, so the parameter sets, and the
// avcC of every movie written before, stay the same and old movies still
// extend.
constexpr char kKeyFrameParams[] =
    "subme=6:psy-rd=0:aq-mode=0:deadzone-intra=8:chroma-qp-offset=-2";

// Nothing may wait for later frames before a frame's packet comes out: no
// lookahead and constant-rate input (x264's default, variable-rate input,
// holds each frame back until the next one gives its duration).
constexpr char kNothingWaits[] = "force-cfr=1:sync-lookahead=0:rc-lookahead=0:mbtree=0";

struct PendingFrame {
  Time pts, duration;
  void* refCon;
};

// Threads for one picture's work, split into horizontal bands. Past about
// eight, x264's slices cost more in bits and in waiting than they save.
int WorkerThreads() {
  return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// Slices of an all-key-frame picture. Each slice costs bits that the picture
// then lacks (at 5 Mbit/s for 1080p, 8 slices lose about 0.15 dB against 4);
// below four, the encode waits longer than the slices save.
int KeyFrameSlices() {
  return std::min(WorkerThreads(), 4);
}

// Bands of an all-key-frame picture, each coded on a thread of its own while
// the calling thread decodes the JPEG they wait for. At 5 Mbit/s for 1080p
// game snapshots, a fifth band costs 0.02 dB against four and brings each
// frame out an eighth sooner; a sixth costs another 0.07 dB for a tenth.
int KeyFrameBandCount() {
  return std::min(WorkerThreads(), 5);
}

// Full-range BT.601 (JFIF) to limited-range BT.709, the stream's stated
// colours. Chroma comes from chroma alone; luma takes a share of the chroma
// sample that covers it (its 2 x 2 block), as the BGRA pixels drawn from the
// same planes replicate it. Every term is carried with 7 fractional bits in
// 16-bit lanes, so that eight samples go through each instruction.
namespace bt709 {
constexpr double kKr601 = 0.299, kKb601 = 0.114, kKr709 = 0.2126, kKb709 = 0.0722;
// 601 R, G and B from Y and centred Cb, Cr: R = Y + kRCr Cr, B = Y + kBCb Cb,
// G = Y - kGCb Cb - kGCr Cr.
constexpr double kRCr = 2 * (1 - kKr601), kBCb = 2 * (1 - kKb601);
constexpr double kGCb = kKb601 * kBCb / (1 - kKr601 - kKb601);
constexpr double kGCr = kKr601 * kRCr / (1 - kKr601 - kKb601);
// 709 luma from them: Y709 = Y + kYCb Cb + kYCr Cr.
constexpr double kKg709 = 1 - kKr709 - kKb709;
constexpr double kYCb = -kKg709 * kGCb + kKb709 * kBCb;
constexpr double kYCr = kKr709 * kRCr - kKg709 * kGCr;
// 709 chroma: (B - Y709) / (2 (1 - Kb)), (R - Y709) / (2 (1 - Kr)).
constexpr double kCbCb = (kBCb - kYCb) / (2 * (1 - kKb709)), kCbCr = -kYCr / (2 * (1 - kKb709));
constexpr double kCrCb = -kYCb / (2 * (1 - kKr709)), kCrCr = (kRCr - kYCr) / (2 * (1 - kKr709));
// Limited range: luma 16 + 219/255 of full, chroma 224/255 about 128.
constexpr double kLuma = 219.0 / 255, kChroma = 224.0 / 255;

// Luma: (Y << 7) times kY, high 16 bits of the unsigned product, is the
// scaled luma with 7 fractional bits. Chroma terms: (C << 8) times a signed
// coefficient in 1/32768, high 16 bits of the signed product, likewise.
constexpr int Scaled(double v, double one) {
  return v >= 0 ? int(v * one + 0.5) : -int(-v * one + 0.5);
}
constexpr int kY = Scaled(kLuma, 65536);
constexpr int kYFromCb = Scaled(kLuma * kYCb, 32768), kYFromCr = Scaled(kLuma * kYCr, 32768);
constexpr int kCb1 = Scaled(kChroma * kCbCb, 32768), kCb2 = Scaled(kChroma * kCbCr, 32768);
constexpr int kCr1 = Scaled(kChroma * kCrCb, 32768), kCr2 = Scaled(kChroma * kCrCr, 32768);
static_assert(kY < 65536 && kCb1 < 32768 && kCr2 < 32768);
// Offsets with 7 fractional bits, half a step included for rounding.
constexpr int kLumaOffset = (16 << 7) + 64, kChromaOffset = (128 << 7) + 64;

// The same arithmetic one sample at a time, for the ends of rows (and where
// there is no SSE2). The high 16 bits of a product are its arithmetic shift
// right by 16; the luma sum saturates at 16 bits as the lanes do.
inline int High16(int a, int b) {
  return (a * b) >> 16;
}
inline uint8_t Pack(int v) {
  return uint8_t(std::clamp(v >> 7, 0, 255));
}
inline int LumaTerm(int b, int r) {
  return kLumaOffset + High16(b << 8, kYFromCb) + High16(r << 8, kYFromCr);
}
inline uint8_t Luma(int y, int term) {
  return Pack(std::min(High16(y << 7, kY) + term, 32767));
}
}  // namespace bt709

// One chroma row (cw samples) with the two luma rows it covers (yRow1 may
// be null for the last row of an odd height).
void ConvertRowPair(const uint8_t* __restrict cb, const uint8_t* __restrict cr,
                    const uint8_t* __restrict yRow0, const uint8_t* __restrict yRow1,
                    uint8_t* __restrict ocb, uint8_t* __restrict ocr, uint8_t* __restrict oy0,
                    uint8_t* __restrict oy1, size_t w) {
  using namespace bt709;
  const size_t cw = (w + 1) / 2;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i yScale = _mm_set1_epi16(int16_t(uint16_t(kY)));
  const __m128i lumaOffset = _mm_set1_epi16(kLumaOffset),
                chromaOffset = _mm_set1_epi16(kChromaOffset);
  const __m128i yCb = _mm_set1_epi16(int16_t(kYFromCb)), yCr = _mm_set1_epi16(int16_t(kYFromCr));
  const __m128i cb1 = _mm_set1_epi16(int16_t(kCb1)), cb2 = _mm_set1_epi16(int16_t(kCb2));
  const __m128i cr1 = _mm_set1_epi16(int16_t(kCr1)), cr2 = _mm_set1_epi16(int16_t(kCr2));
  const __m128i bias = _mm_set1_epi8(int8_t(0x80));
  // Sixteen luma columns, their scaled value plus the chroma term of each.
  auto luma = [&](const uint8_t* in, uint8_t* out, __m128i termLo, __m128i termHi) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i lo = _mm_mulhi_epu16(_mm_slli_epi16(_mm_unpacklo_epi8(v, zero), 7), yScale);
    const __m128i hi = _mm_mulhi_epu16(_mm_slli_epi16(_mm_unpackhi_epi8(v, zero), 7), yScale);
    const __m128i a = _mm_srai_epi16(_mm_adds_epi16(lo, termLo), 7);
    const __m128i b = _mm_srai_epi16(_mm_adds_epi16(hi, termHi), 7);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
  };
  for (; i + 8 <= cw && 2 * i + 16 <= w; i += 8) {
    // Centred chroma, shifted left by 8: the byte minus 128 in the high byte.
    const __m128i b8 =
        _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + i)), bias);
    const __m128i r8 =
        _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + i)), bias);
    const __m128i b = _mm_unpacklo_epi8(zero, b8), r = _mm_unpacklo_epi8(zero, r8);
    const __m128i ob = _mm_add_epi16(
        chromaOffset, _mm_add_epi16(_mm_mulhi_epi16(b, cb1), _mm_mulhi_epi16(r, cb2)));
    const __m128i orr = _mm_add_epi16(
        chromaOffset, _mm_add_epi16(_mm_mulhi_epi16(b, cr1), _mm_mulhi_epi16(r, cr2)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(ocb + i),
                     _mm_packus_epi16(_mm_srai_epi16(ob, 7), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(ocr + i),
                     _mm_packus_epi16(_mm_srai_epi16(orr, 7), zero));
    const __m128i term =
        _mm_add_epi16(lumaOffset, _mm_add_epi16(_mm_mulhi_epi16(b, yCb), _mm_mulhi_epi16(r, yCr)));
    // Each chroma sample covers two columns.
    const __m128i termLo = _mm_unpacklo_epi16(term, term), termHi = _mm_unpackhi_epi16(term, term);
    luma(yRow0 + 2 * i, oy0 + 2 * i, termLo, termHi);
    if (yRow1) luma(yRow1 + 2 * i, oy1 + 2 * i, termLo, termHi);
  }
#endif
  for (; i < cw; ++i) {
    const int b = cb[i] - 128, r = cr[i] - 128;
    ocb[i] = Pack(kChromaOffset + High16(b << 8, kCb1) + High16(r << 8, kCb2));
    ocr[i] = Pack(kChromaOffset + High16(b << 8, kCr1) + High16(r << 8, kCr2));
    const int term = LumaTerm(b, r);
    for (size_t x = 2 * i; x < std::min(w, 2 * i + 2); ++x) {
      oy0[x] = Luma(yRow0[x], term);
      if (yRow1) oy1[x] = Luma(yRow1[x], term);
    }
  }
}

// Rows [first, first + count) of the picture (first even): about 0.6 ms for
// all of a 1080p picture. Banded frames convert each band on the thread
// that encodes it; otherwise it is done on the calling thread, which bands
// on helper threads started for each frame brought down by only 0.05 ms.
// Waits for rows a decode still running has not written yet; false if the
// decode failed.
bool ToLimitedBT709(const YCbCrPlanes& p, AVFrame* f, size_t first, size_t count,
                    bool decode = true) {
  const size_t h = std::min(p.height, first + count);
  if (!p.awaitRows(h, decode)) return false;
  for (size_t j = first / 2; j < (h + 1) / 2; ++j) {
    const size_t y0 = 2 * j, y1 = 2 * j + 1;
    const bool pair = y1 < h;
    ConvertRowPair(p.cb.get() + j * p.cStride, p.cr.get() + j * p.cStride,
                   p.y.get() + y0 * p.yStride, pair ? p.y.get() + y1 * p.yStride : nullptr,
                   f->data[1] + j * size_t(f->linesize[1]), f->data[2] + j * size_t(f->linesize[2]),
                   f->data[0] + y0 * size_t(f->linesize[0]),
                   pair ? f->data[0] + y1 * size_t(f->linesize[0]) : nullptr, p.width);
  }
  return true;
}

}  // namespace

struct CompressionSession::Impl {
  int32_t width = 0, height = 0;
  CompressionOutputCallback callback = nullptr;
  void* refCon = nullptr;
  std::map<std::string, PropertyValue, std::less<>> properties;
  bool everPrepared = false;  // properties are fixed from the first preparation on
  bool invalid = false;

  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  int swsSourceWidth = 0, swsSourceHeight = 0;
  Ref<FormatDescription> format;
  AVRational timeBase{1, 30};
  std::deque<PendingFrame> pending;
  // Banded key frames: what the slices of the whole picture's parameter sets
  // depend on, the session's rate control, and the bands once opened.
  h264::SliceLayout layout;
  std::optional<KeyFrameRate> rate;
  std::unique_ptr<KeyFrameBands> bands;
  bool bandsTried = false;
  // The whole picture's encoder is closed while bands code the frames; its
  // parameter sets, to check that one opened again still fits the format.
  std::vector<uint8_t> wholeHeaders;
  // A real-time encoder primed when it opens: the packets of its priming
  // frames still to come out (thrown away), the encoder ticks those frames
  // took, and whether the next frame must be a key frame (the stream starts
  // with an IDR after them).
  int primingPackets = 0;
  int64_t primingTicks = 0;
  bool keyFrameNext = false;

  ~Impl() { close(); }

  void close() {
    bands.reset();
    bandsTried = false;
    wholeHeaders.clear();
    primingPackets = 0;
    primingTicks = 0;
    keyFrameNext = false;
    avcodec_free_context(&codec);
    av_frame_free(&frame);
    sws_freeContext(sws);
    sws = nullptr;
  }

  template <class T>
  const T* property(std::string_view key) const {
    auto it = properties.find(key);
    return it == properties.end() ? nullptr : std::get_if<T>(&it->second);
  }

  int framesPerSecond() const {
    const int32_t* fps = property<int32_t>(kCompressionPropertyKey_ExpectedFrameRate);
    return fps && *fps > 0 ? *fps : 30;
  }

  // The encoder for the session's pictures; null if libx264 refuses the
  // settings.
  AVCodecContext* openEncoder() const {
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(encoder);
    if (!c) return nullptr;
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->framerate = AVRational{framesPerSecond(), 1};
    c->time_base = AVRational{1, c->framerate.num};
    if (const int32_t* bitRate = property<int32_t>(kCompressionPropertyKey_AverageBitRate);
        bitRate && *bitRate > 0)
      c->bit_rate = std::max<int64_t>(*bitRate, kSmallestBitRate);
    if (const int32_t* keyInterval = property<int32_t>(kCompressionPropertyKey_MaxKeyFrameInterval);
        keyInterval && *keyInterval > 0)
      c->gop_size = *keyInterval;
    const bool* reorder = property<bool>(kCompressionPropertyKey_AllowFrameReordering);
    c->max_b_frames = (reorder && !*reorder) ? 0 : 3;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    // A real-time session works on several frames at once (frame threads):
    // under load it keeps up where slices, which meet at every frame, fall
    // behind; its samples then come out a few frames late, and
    // completeFrames() drains them. Otherwise each frame is split into slices
    // and comes out of its own encode call.
    const bool frameThreads = realTime();
    const bool keyFramesOnly = c->gop_size == 1;
    c->thread_count = keyFramesOnly && !frameThreads ? KeyFrameSlices() : WorkerThreads();
    c->thread_type = frameThreads ? FF_THREAD_FRAME : FF_THREAD_SLICE;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "profile", profileName(), 0);
    av_dict_set(&options, "preset", frameThreads || keyFramesOnly ? "veryfast" : "medium", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    // Slice threads only, but for a real-time session, whose frame threads
    // hold a few frames that completeFrames() drains.
    std::string params =
        std::string(kNothingWaits) + (frameThreads ? ":sliced-threads=0" : ":sliced-threads=1");
    if (keyFramesOnly && !frameThreads) params += std::string(":") + kKeyFrameParams;
    av_dict_set(&options, "x264-params", params.c_str(), 0);
    int rc = avcodec_open2(c, encoder, &options);
    av_dict_free(&options);
    if (rc < 0) avcodec_free_context(&c);
    return c;
  }

  // The encoder of one band of the session's key frames, `rows` tall,
  // coding every frame at the QP it is then given; null if x264 refuses the
  // settings. A band's rate factor with qcomp 1 is its QP, whatever the band
  // shows: every band of a picture is coded at the one QP given for it.
  //
  // Bands search 4x4 and 16x16 intra blocks but not 8x8 ones, and quantise
  // each macroblock's final coding with trellis: on 1080p game snapshots at
  // 5 Mbit/s, the search without 8x8 blocks takes a fifth less processor
  // time and loses 0.2 dB, and trellis wins that back for half the time
  // saved (on the drawn scenes of bench/timelapse, 100 frames: 0.17 dB at
  // equal bytes for a tenth of the processor time; not worth leaving out).
  // The picture parameter set still allows the 8x8 transform, as the whole
  // picture's does, so the slices fit the movie's parameter sets.
  std::unique_ptr<X264Band> openBand(int rows) const {
    if (gBandsFail.load()) return nullptr;
    X264Band::Settings band;
    band.width = width;
    band.height = rows;
    band.framesPerSecond = framesPerSecond();
    band.preset = "veryfast";
    band.profile = profileName();
    band.params = std::string(kNothingWaits) + ":" + kKeyFrameParams +
                  ":trellis=1:qcomp=1:stitchable=1:crf=23";
    band.searchIntra8x8 = false;
    return X264Band::Open(band);
  }

  bool realTime() const {
    const bool* value = property<bool>(kCompressionPropertyKey_RealTime);
    return value && *value;
  }

  const char* profileName() const {
    const std::string* profileLevel = property<std::string>(kCompressionPropertyKey_ProfileLevel);
    if (profileLevel && *profileLevel == kProfileLevel_H264_Main_AutoLevel) return "main";
    if (profileLevel && *profileLevel == kProfileLevel_H264_Baseline_AutoLevel) return "baseline";
    return "high";
  }

  OSStatus open() {
    if (!avcodec_find_encoder_by_name("libx264")) return kErrEncoderNotFound;
    frame = av_frame_alloc();
    if (!frame) return kErrAllocationFailed;
    codec = openEncoder();
    if (!codec) return kErrEncoderMalfunction;
    wholeHeaders.assign(codec->extradata, codec->extradata + codec->extradata_size);
    timeBase = codec->time_base;
    std::optional<h264::ParameterSets> sets =
        h264::FindParameterSets(codec->extradata, size_t(codec->extradata_size));
    if (!sets) return kErrEncoderMalfunction;
    const Nal* sps = &sets->sps;
    const Nal* pps = &sets->pps;
    std::vector<uint8_t> canonical = WithConstantClock(*sps);
    ExtensionAtoms atoms{{"avcC", MakeAvcC(Nal{canonical.data(), canonical.size()}, *pps)}};
    format =
        FormatDescription::CreateVideo(kVideoCodecType_H264, {width, height}, std::move(atoms));
    everPrepared = true;
    // Key frames coded one at a time, with CABAC, go on in bands from the
    // second frame on, at the QPs of the session's own rate control, which
    // starts from the first frame that x264 codes whole.
    if (codec->gop_size == 1 && !realTime() && std::string_view(profileName()) != "baseline" &&
        KeyFrameBandCount() > 1 && codec->bit_rate > 0 && !rate) {
      if (ReadSps(*sps, &layout) && ReadPps(*pps, &layout))
        rate.emplace(double(codec->bit_rate), double(codec->framerate.num));
    }
    return realTime() ? prime() : kNoErr;
  }

  // Makes a real-time encoder ready for frames that come at their rate. Its
  // first frames would otherwise cost it several times what later ones do
  // (x264 makes each frame thread's pictures and the converter its threads
  // and picture when first needed, all in fresh memory), and a recording
  // would drop frames at its start while the encoder caught up. Two rounds
  // of flat grey frames through every frame thread do that work now; their
  // packets are thrown away as they come out, and the first real frame is an
  // IDR, so the stream starts there and refers to nothing before it. The
  // rate control has seen frames that cost almost nothing: it gives the first
  // real frames a little more than their share.
  OSStatus prime() {
    if (OSStatus s = converterFor(width, height); s != kNoErr) return s;
    if (OSStatus s = writablePicture(); s != kNoErr) return s;
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane ? (height + 1) / 2 : height;
      std::memset(frame->data[plane], 128, size_t(frame->linesize[plane]) * size_t(rows));
    }
    const int frames = 2 * std::max(codec->thread_count, 1);
    for (int i = 0; i < frames; ++i) {
      frame->pts = i;
      frame->pict_type = AV_PICTURE_TYPE_NONE;
      if (avcodec_send_frame(codec, frame) < 0) return kErrEncoderMalfunction;
      ++primingPackets;
      if (OSStatus s = drain(); s != kNoErr) return s;
    }
    primingTicks = frames;
    keyFrameNext = true;
    return kNoErr;
  }

  // Bands for this frame, once the rate control has a frame to start from
  // (staggered for frames of JPEG planes, whose rows come as they are
  // decoded); null where the frame is coded whole.
  KeyFrameBands* bandsForFrame(bool staggered) {
    if (!rate || !rate->started()) return nullptr;
    if (!bands && !bandsTried) {
      bandsTried = true;
      bands = KeyFrameBands::Open(
          width, height, KeyFrameBandCount(), staggered,
          [this](int rows) { return openBand(rows); }, layout);
      // The whole picture's encoder has done its part: its pictures and
      // slice threads (a fifth of the memory of a 1080p call) go back.
      if (bands) avcodec_free_context(&codec);
    }
    return bands.get();
  }

  // The whole picture's encoder again, for the frames after bands that
  // could not go on. The same settings give the same parameter sets, which
  // the session's format already holds.
  OSStatus reopenWhole() {
    codec = openEncoder();
    if (!codec) return kErrEncoderMalfunction;
    if (!std::equal(wholeHeaders.begin(), wholeHeaders.end(), codec->extradata,
                    codec->extradata + codec->extradata_size))
      return kErrEncoderMalfunction;
    return kNoErr;
  }

  // Bits and QP of a key frame that x264 coded whole, for the rate control.
  void count(const AVPacket* packet, size_t bytes) {
    if (!rate) return;
    size_t size = 0;
    const uint8_t* stats = av_packet_get_side_data(packet, AV_PKT_DATA_QUALITY_STATS, &size);
    if (!stats || size < 4) return;
    const uint32_t quality = uint32_t(stats[0]) | uint32_t(stats[1]) << 8 |
                             uint32_t(stats[2]) << 16 | uint32_t(stats[3]) << 24;
    rate->encoded(double(quality) / FF_QP2LAMBDA, 8.0 * double(bytes));
  }

  // Converts one packet to a length-prefixed sample and hands it out.
  void deliver(AVPacket* packet) {
    PendingFrame info{kTimeInvalid, kTimeInvalid, nullptr};
    if (!pending.empty()) {
      info = pending.front();
      pending.pop_front();
    }
    std::vector<Nal> nals = SplitAnnexB(packet->data, size_t(packet->size));
    size_t total = 0;
    for (const Nal& nal : nals) total += 4 + nal.size;
    AVPacket* out = av_packet_alloc();
    if (!out || av_new_packet(out, int(total)) < 0) {
      av_packet_free(&out);
      callback(refCon, info.refCon, kErrAllocationFailed, 0, nullptr);
      return;
    }
    uint8_t* w = out->data;
    for (const Nal& nal : nals) w = h264::PutLengthPrefixed(w, nal);
    count(packet, total);
    handOut(out, (packet->flags & AV_PKT_FLAG_KEY) != 0, info);
  }

  // A packet of length-prefixed NAL units to the callback, as a sample that
  // owns the packet.
  void handOut(AVPacket* lengthPrefixed, bool key, const PendingFrame& info) {
    SampleTimingInfo timing{info.duration, info.pts, info.pts};
    auto sample =
        SampleBuffer::Create(detail::BlockBufferOverPacket(lengthPrefixed), format, 1, timing, key);
    callback(refCon, info.refCon, kNoErr, 0, sample);
  }

  // One frame in bands, handed out before this returns; planes (if any) are
  // converted band by band, each on its band's thread.
  OSStatus encodeInBands(KeyFrameBands& in, const YCbCrPlanes* planes, const PendingFrame& info) {
    AVPacket* out = av_packet_alloc();
    if (!out) return kErrAllocationFailed;
    const double qp = rate->nextQp();
    KeyFrameBands::Prepare prepare;
    std::function<void()> lead;
    if (planes) {
      prepare = [this, planes](int first, int rows) {
        return ToLimitedBT709(*planes, frame, size_t(first), size_t(rows), /*decode=*/false);
      };
      // Rows still to be decoded are decoded on this thread, which keeps the
      // decoder's state in its caches, while the bands take them as they come.
      lead = [planes] { planes->awaitAll(); };
    }
    if (!in.encode(frame, qp, frame->pts, prepare, lead, out)) {
      av_packet_free(&out);
      return kErrEncoderMalfunction;
    }
    rate->encoded(qp, 8.0 * double(out->size));
    handOut(out, true, info);
    // Rows differ in what they cost, and pictures in where: from time to
    // time the bands are redrawn to take as long as each other.
    // A band that could not reopen leaves the rest of the frames to be
    // coded whole.
    if (!in.rebalance(*frame)) bands.reset();
    return kNoErr;
  }

  // Hands out every packet the encoder has ready.
  OSStatus drain() {
    AVPacket* packet = av_packet_alloc();
    if (!packet) return kErrAllocationFailed;
    OSStatus status = kNoErr;
    for (;;) {
      int rc = avcodec_receive_packet(codec, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) {
        status = kErrEncoderMalfunction;
        break;
      }
      if (primingPackets > 0)
        --primingPackets;  // a priming frame's
      else
        deliver(packet);
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return status;
  }

  // BGRA of any size to the session's 4:2:0 picture: BT.709, full range in,
  // limited range out, high-quality scaling only when the sizes differ.
  SwsContext* makeConverter(int sourceWidth, int sourceHeight) const {
    SwsContext* c = sws_alloc_context();
    if (!c) return nullptr;
    av_opt_set_int(c, "srcw", sourceWidth, 0);
    av_opt_set_int(c, "srch", sourceHeight, 0);
    av_opt_set_int(c, "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(c, "dstw", width, 0);
    av_opt_set_int(c, "dsth", height, 0);
    av_opt_set_int(c, "dst_format", AV_PIX_FMT_YUV420P, 0);
    // A frame of the session's size only changes format: point sampling
    // leaves the scaler out (it costs most of the conversion otherwise).
    const bool sameSize = sourceWidth == width && sourceHeight == height;
    av_opt_set_int(c, "sws_flags", sameSize ? SWS_POINT : SWS_BICUBIC | SWS_ACCURATE_RND, 0);
    av_opt_set_int(c, "threads", WorkerThreads(), 0);
    if (sws_init_context(c, nullptr, nullptr) < 0) {
      sws_freeContext(c);
      return nullptr;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    return c;
  }

  // The JPEG planes that the buffer's pixels were drawn from whole at the
  // session's size, if that is what they are.
  std::shared_ptr<const YCbCrPlanes> planesOf(const Ref<PixelBuffer>& buffer) const {
    if (int(buffer->width()) != width || int(buffer->height()) != height || !buffer->planesSlot())
      return nullptr;
    std::shared_ptr<const YCbCrPlanes> planes = buffer->planesSlot()->get();
    if (!planes || planes->width != size_t(width) || planes->height != size_t(height))
      return nullptr;
    return planes;
  }

  // Makes sure the session's picture can be written.
  OSStatus writablePicture() {
    if (av_frame_is_writable(frame) == 0 || !frame->data[0]) {
      av_frame_unref(frame);
      frame->format = AV_PIX_FMT_YUV420P;
      frame->width = width;
      frame->height = height;
      if (av_frame_get_buffer(frame, 0) < 0) return kErrAllocationFailed;
    }
    return kNoErr;
  }

  // A converter from BGRA pictures of sourceWidth x sourceHeight, made anew
  // only when the size changes.
  OSStatus converterFor(int sourceWidth, int sourceHeight) {
    if (sws && sourceWidth == swsSourceWidth && sourceHeight == swsSourceHeight) return kNoErr;
    sws_freeContext(sws);
    sws = makeConverter(sourceWidth, sourceHeight);
    if (!sws) return kErrAllocationFailed;
    swsSourceWidth = sourceWidth;
    swsSourceHeight = sourceHeight;
    return kNoErr;
  }

  // The buffer's pixels into the session's picture, or (`planes` given) the
  // planes they were drawn from, without the round trip through BGRA.
  OSStatus convert(const Ref<PixelBuffer>& buffer, const YCbCrPlanes* planes) {
    if (OSStatus s = writablePicture(); s != kNoErr) return s;
    if (planes)  // a JPEG that could not be decoded to its end fails here
      return ToLimitedBT709(*planes, frame, 0, planes->height) ? kNoErr : kErrEncoderMalfunction;
    int sw = int(buffer->width()), sh = int(buffer->height());
    if (OSStatus s = converterFor(sw, sh); s != kNoErr) return s;
    // The source frame borrows the buffer's memory for the call; the
    // converter's slice threads each take a band of rows.
    AVFrame* source = av_frame_alloc();
    AVBufferRef* memory = av_buffer_create(
        buffer->memory(), buffer->bytesPerRow() * buffer->height(), [](void*, uint8_t*) {}, nullptr,
        AV_BUFFER_FLAG_READONLY);
    if (!source || !memory) {
      av_buffer_unref(&memory);
      av_frame_free(&source);
      return kErrAllocationFailed;
    }
    source->buf[0] = memory;
    source->data[0] = buffer->memory();
    source->linesize[0] = int(buffer->bytesPerRow());
    source->width = sw;
    source->height = sh;
    source->format = AV_PIX_FMT_BGRA;
    int rc = sws_scale_frame(sws, frame, source);
    av_frame_free(&source);
    if (rc < 0) return kErrAllocationFailed;
    return kNoErr;
  }
};

CompressionSession::CompressionSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompressionSession::~CompressionSession() = default;

OSStatus CompressionSession::Create(int32_t width, int32_t height, uint32_t codecType,
                                    CompressionOutputCallback callback, void* outputCallbackRefCon,
                                    Ref<CompressionSession>* out) {
  if (!out) return kErrParameter;
  *out = nullptr;
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || !callback)
    return kErrParameter;
  if (codecType != kVideoCodecType_H264) return kErrEncoderNotFound;
  detail::QuietLibav();
  if (!avcodec_find_encoder_by_name("libx264")) return kErrEncoderNotFound;
  auto impl = std::make_unique<Impl>();
  impl->width = width;
  impl->height = height;
  impl->callback = callback;
  impl->refCon = outputCallbackRefCon;
  *out = std::make_shared<CompressionSession>(std::move(impl));
  return kNoErr;
}

OSStatus CompressionSession::setProperty(std::string_view key, const PropertyValue& value) {
  if (impl_->invalid) return kErrInvalidSession;
  if (impl_->everPrepared) return kErrPropertyReadOnly;
  static constexpr std::string_view kBoolKeys[] = {kCompressionPropertyKey_RealTime,
                                                   kCompressionPropertyKey_AllowFrameReordering};
  static constexpr std::string_view kIntKeys[] = {kCompressionPropertyKey_MaxKeyFrameInterval,
                                                  kCompressionPropertyKey_ExpectedFrameRate,
                                                  kCompressionPropertyKey_AverageBitRate};
  bool known = false;
  for (auto k : kBoolKeys)
    if (k == key) {
      if (!std::holds_alternative<bool>(value)) return kErrParameter;
      known = true;
    }
  for (auto k : kIntKeys)
    if (k == key) {
      if (!std::holds_alternative<int32_t>(value)) return kErrParameter;
      known = true;
    }
  if (key == kCompressionPropertyKey_ProfileLevel) {
    const std::string* s = std::get_if<std::string>(&value);
    if (!s || (*s != kProfileLevel_H264_High_AutoLevel && *s != kProfileLevel_H264_Main_AutoLevel &&
               *s != kProfileLevel_H264_Baseline_AutoLevel))
      return kErrParameter;
    known = true;
  }
  if (!known) return kErrPropertyNotSupported;
  impl_->properties.insert_or_assign(std::string(key), value);
  return kNoErr;
}

std::optional<PropertyValue> CompressionSession::copyProperty(std::string_view key) const {
  auto it = impl_->properties.find(key);
  if (it != impl_->properties.end()) return it->second;
  return std::nullopt;
}

OSStatus CompressionSession::prepareToEncodeFrames() {
  if (impl_->invalid) return kErrInvalidSession;
  if (impl_->codec || impl_->bands) return kNoErr;
  OSStatus status = impl_->wholeHeaders.empty() ? impl_->open() : impl_->reopenWhole();
  if (status != kNoErr) impl_->close();
  return status;
}

OSStatus CompressionSession::encodeFrame(const Ref<PixelBuffer>& pixelBuffer,
                                         Time presentationTimeStamp, Time duration,
                                         const EncodeFrameOptions& options, void* sourceFrameRefCon,
                                         uint32_t* infoFlagsOut) {
  if (infoFlagsOut) *infoFlagsOut = 0;
  if (impl_->invalid) return kErrInvalidSession;
  if (!pixelBuffer || pixelBuffer->pixelFormatType() != kPixelFormatType_32BGRA ||
      !presentationTimeStamp.isValid())
    return kErrParameter;
  if (OSStatus s = prepareToEncodeFrames(); s != kNoErr) return s;
  std::shared_ptr<const YCbCrPlanes> planes = impl_->planesOf(pixelBuffer);
  KeyFrameBands* bands = impl_->bandsForFrame(planes != nullptr);
  OSStatus converted =
      bands && planes ? impl_->writablePicture() : impl_->convert(pixelBuffer, planes.get());
  if (converted != kNoErr) return converted;
  AVFrame* f = impl_->frame;
  f->pts = av_rescale_q(presentationTimeStamp.value, AVRational{1, presentationTimeStamp.timescale},
                        impl_->timeBase) +
           impl_->primingTicks;
  f->pict_type =
      options.forceKeyFrame || impl_->keyFrameNext ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  impl_->keyFrameNext = false;
  if (bands)
    return impl_->encodeInBands(*bands, planes.get(),
                                {presentationTimeStamp, duration, sourceFrameRefCon});
  impl_->pending.push_back({presentationTimeStamp, duration, sourceFrameRefCon});
  if (avcodec_send_frame(impl_->codec, f) < 0) {
    impl_->pending.pop_back();
    return kErrEncoderMalfunction;
  }
  return impl_->drain();
}

OSStatus CompressionSession::completeFrames(Time completeUntil) {
  if (impl_->invalid) return kErrInvalidSession;
  bool waiting = false;
  for (const PendingFrame& p : impl_->pending)
    if (!completeUntil.isValid() || TimeCompare(p.pts, completeUntil) <= 0) waiting = true;
  if (!waiting || !impl_->codec) return kNoErr;
  // The encoder held a frame back: drain it to the end, report what never
  // came out as dropped, and start a fresh encoder for later frames.
  OSStatus status = kNoErr;
  if (avcodec_send_frame(impl_->codec, nullptr) < 0) status = kErrEncoderMalfunction;
  if (status == kNoErr) status = impl_->drain();
  while (!impl_->pending.empty()) {
    PendingFrame p = impl_->pending.front();
    impl_->pending.pop_front();
    impl_->callback(impl_->refCon, p.refCon, kNoErr, 0, nullptr);
  }
  impl_->close();
  return status;
}

void CompressionSession::invalidate() {
  impl_->invalid = true;
  impl_->pending.clear();
  impl_->close();
}

Ref<FormatDescription> CompressionSession::formatDescription() const {
  return impl_->format;
}

namespace host {

void FailKeyFrameBands(bool fail) {
  gBandsFail.store(fail);
}

}  // namespace host
}  // namespace platform
