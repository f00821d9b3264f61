// The bits of H.264 NAL units: Annex-B splitting, Exp-Golomb reading and
// writing, emulation prevention, the parameter-set fields that the layout
// of a slice header depends on, and moving a key-frame slice to another
// place in a picture.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::h264 {

struct Nal {
  const uint8_t* data;
  size_t size;
};

// NAL units of an Annex-B byte stream (start codes 00 00 01 or 00 00 00 01).
std::vector<Nal> SplitAnnexB(const uint8_t* p, size_t n);

// The first SPS (of at least a header and the profile, constraint and level
// bytes) and the first PPS of an encoder's global header, Annex B.
struct ParameterSets {
  Nal sps, pps;
};
std::optional<ParameterSets> FindParameterSets(const uint8_t* p, size_t n);

// Writes the unit at w after its 4-byte big-endian length, as a sample holds
// it; returns the end of what it wrote.
inline uint8_t* PutLengthPrefixed(uint8_t* w, const Nal& nal) {
  const uint32_t n = uint32_t(nal.size);
  w[0] = uint8_t(n >> 24);
  w[1] = uint8_t(n >> 16);
  w[2] = uint8_t(n >> 8);
  w[3] = uint8_t(n);
  std::copy(nal.data, nal.data + nal.size, w + 4);
  return w + 4 + nal.size;
}

// Bits of a NAL unit's payload, emulation-prevention bytes removed.
class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n);
  uint32_t bit() {
    if (pos_ >= bytes_.size() * 8) {
      ++pos_;  // reading past the end shows in exhausted()
      return 0;
    }
    uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  uint32_t bits(int count) {
    uint32_t v = 0;
    while (count-- > 0) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0 && zeros < 32) ++zeros;
    return ((1u << zeros) - 1) + bits(zeros);
  }
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
  size_t position() const { return pos_; }
  bool exhausted() const { return pos_ > bytes_.size() * 8; }
  // Whether syntax remains before the RBSP's stop bit.
  bool moreData() const;
  std::vector<uint8_t>& rbsp() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// Bits of an RBSP, most significant first.
class BitWriter {
 public:
  void bit(uint32_t b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b & 1) bytes_.back() |= uint8_t(0x80 >> used_);
    used_ = (used_ + 1) & 7;
  }
  void bits(uint32_t v, int count) {
    while (count-- > 0) bit(v >> count);
  }
  void ue(uint32_t v);
  void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
  bool aligned() const { return used_ == 0; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int used_ = 0;  // bits of the last byte already written
};

// A NAL unit from its header byte and RBSP, emulation prevention added.
std::vector<uint8_t> Escape(uint8_t header, const std::vector<uint8_t>& rbsp);

void SkipScalingList(BitReader& br, int size);

// What the syntax of a slice header, and the decoding of its slice, depend
// on in the parameter sets. Two pictures whose layouts are the same apart
// from their heights and initial QPs can carry each other's slices.
struct SliceLayout {
  // SPS
  uint32_t profile = 0, chromaFormat = 1, bitDepthLuma = 8, bitDepthChroma = 8;
  uint32_t log2MaxFrameNum = 4, pocType = 0, log2MaxPocLsb = 4, widthInMbs = 0, heightInMbs = 0;
  bool separateColourPlanes = false, frameMbsOnly = true, direct8x8 = false, spsScaling = false;
  // PPS
  bool cabac = false, bottomFieldPicOrder = false, weightedPred = false;
  uint32_t sliceGroups = 1, refIdxL0 = 0, refIdxL1 = 0, weightedBipred = 0;
  int32_t picInitQp = 26, chromaQpOffset = 0, secondChromaQpOffset = 0;
  bool deblockingControl = false, constrainedIntra = false, redundantPicCnt = false;
  bool transform8x8 = false, ppsScaling = false;

  // The same coding but for the picture's height and initial QP.
  bool carriesSlicesOf(const SliceLayout& other) const;
};

// The SPS fields from profile_idc up to direct_8x8_inference_flag, with br
// just past the NAL header and left after them; false if the SPS ends first.
bool ReadSpsFields(BitReader& br, SliceLayout* layout);

// Fills the SPS or PPS half of *layout; false for a unit this does not read.
bool ReadSps(const Nal& sps, SliceLayout* layout);
bool ReadPps(const Nal& pps, SliceLayout* layout);

// The header of a CABAC-coded I slice of an IDR picture.
struct KeySliceHeader {
  uint32_t firstMb = 0, sliceType = 0, ppsId = 0, frameNum = 0, idrPicId = 0, pocLsb = 0;
  uint32_t deblockingIdc = 0;
  int32_t qp = 0;  // the slice's QP: the initial QP plus its delta
  int32_t alphaOffset = 0, betaOffset = 0;
  bool noOutputOfPriorPics = false, longTermReference = false;
  size_t dataByte = 0;  // where the slice data starts in the RBSP
};

// Reads an IDR slice's header; nothing for another kind of slice or
// picture, or one coded in a way this does not follow.
std::optional<KeySliceHeader> ReadKeySliceHeader(const Nal& slice, const SliceLayout& layout);

// The IDR slice of one picture (coded with layout `from`) as a slice of a
// taller one (coded with `to`, which carriesSlicesOf(from)): starting at
// macroblock firstMb, with the given idr_pic_id, and its QP stated against
// the taller one's initial QP. The slice data is carried over as it is.
// Nothing when the slice cannot be read.
std::optional<std::vector<uint8_t>> MoveKeySlice(const Nal& slice, const SliceLayout& from,
                                                 const SliceLayout& to, uint32_t firstMb,
                                                 uint32_t idrPicId);

}  // namespace platform::h264
