/*
 * Takes H.264 units apart and puts them together again, so that an IDR slice coded for one picture
 * can become a slice of another. ReadSps and ReadPps each fill half of one SliceLayout, and both
 * must have run before a slice header is read, because the layout decides which header fields are
 * present and how wide they are. MoveKeySlice reads the header by one layout, writes it by the
 * other, appends the slice data and escapes the result. Nal values only point into the caller's
 * buffer, which must outlive them.
 */
#include "h264_bits.h"

namespace platform::h264 {

std::vector<Nal> SplitAnnexB(const uint8_t* p, size_t n) {
  std::vector<Nal> nals;
  auto findStart = [&](size_t from) -> size_t {
    for (size_t k = from; k + 2 < n; ++k)
      if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) return k;
    return n;
  };
  size_t i = findStart(0);
  while (i < n) {
    size_t begin = i + 3;
    size_t next = findStart(begin);
    // In 00 00 01 67 00 00 00 01 68 the next start code is found at offset 5, so the first unit
    // ends there until the zero at offset 4 is trimmed, which leaves the single byte 67.
    size_t end = next;
    while (end > begin && p[end - 1] == 0) --end;  // trailing zeros belong to the next start code
    // Empty units are dropped, so callers can read data[0] without checking the size.
    if (end > begin) nals.push_back({p + begin, end - begin});
    i = next;
  }
  return nals;
}

std::optional<ParameterSets> FindParameterSets(const uint8_t* p, size_t n) {
  if (!p) return std::nullopt;
  const Nal* sps = nullptr;
  const Nal* pps = nullptr;
  const std::vector<Nal> nals = SplitAnnexB(p, n);
  for (const Nal& nal : nals) {
    if ((nal.data[0] & 0x1f) == 7 && !sps && nal.size >= 4) sps = &nal;
    if ((nal.data[0] & 0x1f) == 8 && !pps) pps = &nal;
  }
  if (!sps || !pps) return std::nullopt;
  // The pointers lead into the local vector, so the Nal values are copied out here; their bytes
  // still belong to the caller.
  return ParameterSets{*sps, *pps};
}

BitReader::BitReader(const uint8_t* p, size_t n) {
  bytes_.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    // The bytes 00 00 03 01 become 00 00 01. The dropped 3 also ends the run of zeros, so the
    // count starts afresh after it.
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    bytes_.push_back(p[i]);
  }
}

bool BitReader::moreData() const {
  size_t end = bytes_.size();
  while (end > 0 && bytes_[end - 1] == 0) --end;
  if (end == 0) return false;
  // The stop bit is the last 1 of the last byte that is not zero.
  const uint8_t last = bytes_[end - 1];
  int trailing = 0;
  while (((last >> trailing) & 1) == 0) ++trailing;
  // Counted from the first bit of the payload: with two bytes, the last of them 0xA0, trailing is
  // 5 and stop is 8 + 2 = 10.
  const size_t stop = (end - 1) * 8 + size_t(7 - trailing);
  return pos_ < stop;
}

// Writes as many zeros as code has bits after its leading 1, then code itself: v = 4 gives code 5
// (101), length 2 and the bits 00101.
void BitWriter::ue(uint32_t v) {
  // Widened to 64 bits so that adding 1 to the largest v does not wrap to 0.
  const uint64_t code = uint64_t(v) + 1;
  int length = 0;
  while ((code >> length) > 1) ++length;
  bits(0, length);
  for (int i = length; i >= 0; --i) bit(uint32_t(code >> i) & 1);
}

std::vector<uint8_t> Escape(uint8_t header, const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 2);
  out.push_back(header);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // After two zeros, a byte of 0 to 3 would read as a start code or as an escape, so 00 00 01
    // goes out as 00 00 03 01.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (zeros >= 2) out.push_back(3);  // a unit ends in cabac_zero_words so
  return out;
}

void SkipScalingList(BitReader& br, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    // Once next is 0 the list codes no more deltas, so the remaining turns must not read a bit or
    // all later fields would shift.
    if (next != 0) next = (last + br.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// Height and initial QP are left out because MoveKeySlice makes up for them with firstMb and a new
// QP delta.
bool SliceLayout::carriesSlicesOf(const SliceLayout& o) const {
  return profile == o.profile && chromaFormat == o.chromaFormat &&
         separateColourPlanes == o.separateColourPlanes && bitDepthLuma == o.bitDepthLuma &&
         bitDepthChroma == o.bitDepthChroma && log2MaxFrameNum == o.log2MaxFrameNum &&
         pocType == o.pocType && log2MaxPocLsb == o.log2MaxPocLsb && widthInMbs == o.widthInMbs &&
         frameMbsOnly == o.frameMbsOnly && direct8x8 == o.direct8x8 && spsScaling == o.spsScaling &&
         cabac == o.cabac && bottomFieldPicOrder == o.bottomFieldPicOrder &&
         weightedPred == o.weightedPred && sliceGroups == o.sliceGroups && refIdxL0 == o.refIdxL0 &&
         refIdxL1 == o.refIdxL1 && weightedBipred == o.weightedBipred &&
         chromaQpOffset == o.chromaQpOffset && secondChromaQpOffset == o.secondChromaQpOffset &&
         deblockingControl == o.deblockingControl && constrainedIntra == o.constrainedIntra &&
         redundantPicCnt == o.redundantPicCnt && transform8x8 == o.transform8x8 &&
         ppsScaling == o.ppsScaling;
}

namespace {

bool HighProfile(uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ReadSpsFields(BitReader& br, SliceLayout* l) {
  l->profile = br.bits(8);
  br.bits(16);  // constraint flags, level
  br.ue();      // seq_parameter_set_id
  // Other profiles do not code these fields, so a fresh layout keeps its defaults of 4:2:0 and 8
  // bits.
  if (HighProfile(l->profile)) {
    l->chromaFormat = br.ue();
    if (l->chromaFormat == 3) l->separateColourPlanes = br.bit();
    l->bitDepthLuma = 8 + br.ue();
    l->bitDepthChroma = 8 + br.ue();
    br.bit();  // qpprime_y_zero_transform_bypass_flag
    l->spsScaling = br.bit();
    if (l->spsScaling)
      for (int i = 0; i < (l->chromaFormat == 3 ? 12 : 8); ++i)
        if (br.bit()) SkipScalingList(br, i < 6 ? 16 : 64);
  }
  l->log2MaxFrameNum = br.ue() + 4;
  l->pocType = br.ue();
  if (l->pocType == 0) {
    l->log2MaxPocLsb = br.ue() + 4;
  } else if (l->pocType == 1) {
    br.bit();  // delta_pic_order_always_zero_flag
    br.se();   // offset_for_non_ref_pic
    br.se();   // offset_for_top_to_bottom_field
    const uint32_t cycle = br.ue();
    // The count comes from the stream and can be huge; stopping at the end of the data bounds the
    // loop.
    for (uint32_t i = 0; i < cycle && !br.exhausted(); ++i) br.se();
  }
  br.ue();   // max_num_ref_frames
  br.bit();  // gaps_in_frame_num_value_allowed_flag
  l->widthInMbs = br.ue() + 1;
  const uint32_t mapUnits = br.ue() + 1;
  l->frameMbsOnly = br.bit();
  if (!l->frameMbsOnly) br.bit();  // mb_adaptive_frame_field_flag
  // When field coding is allowed, a map unit covers two macroblock rows: 34 units make 68 rows.
  l->heightInMbs = mapUnits * (l->frameMbsOnly ? 1 : 2);
  l->direct8x8 = br.bit();
  return !br.exhausted();
}

bool ReadSps(const Nal& sps, SliceLayout* l) {
  if (sps.size < 4 || (sps.data[0] & 0x1f) != 7) return false;
  BitReader br(sps.data + 1, sps.size - 1);
  // Separate colour planes and picture order type 1 are not followed here.
  return ReadSpsFields(br, l) && !l->separateColourPlanes && l->pocType != 1 && l->pocType <= 2 &&
         l->log2MaxFrameNum <= 16 && l->log2MaxPocLsb <= 16;
}

bool ReadPps(const Nal& pps, SliceLayout* l) {
  if (pps.size < 2 || (pps.data[0] & 0x1f) != 8) return false;
  BitReader br(pps.data + 1, pps.size - 1);
  br.ue();  // pic_parameter_set_id
  br.ue();  // seq_parameter_set_id
  l->cabac = br.bit();
  l->bottomFieldPicOrder = br.bit();
  l->sliceGroups = br.ue() + 1;
  // With more than one slice group a map of them would follow here, and it is not parsed.
  if (l->sliceGroups != 1) return false;
  l->refIdxL0 = br.ue();
  l->refIdxL1 = br.ue();
  l->weightedPred = br.bit();
  l->weightedBipred = br.bits(2);
  l->picInitQp = 26 + br.se();
  br.se();  // pic_init_qs_minus26
  l->chromaQpOffset = br.se();
  l->deblockingControl = br.bit();
  l->constrainedIntra = br.bit();
  l->redundantPicCnt = br.bit();
  // The last fields of a PPS are optional. Where they are absent, the second chroma offset equals
  // the first, so these values are set before looking for more.
  l->transform8x8 = false;
  l->ppsScaling = false;
  l->secondChromaQpOffset = l->chromaQpOffset;
  if (br.moreData()) {
    l->transform8x8 = br.bit();
    l->ppsScaling = br.bit();
    // The scaling lists would come before the second chroma offset and are not skipped, so reading
    // on would give a wrong value.
    if (l->ppsScaling) return false;
    l->secondChromaQpOffset = br.se();
  }
  return !br.exhausted();
}

namespace {

std::optional<KeySliceHeader> ReadHeader(BitReader& br, uint8_t nalHeader, const SliceLayout& l) {
  // Each condition rules out syntax that is not read below: field flags, a redundant picture
  // count, or slice data that does not start on a byte. The 0x60 bits must be set because an IDR
  // picture is always a reference.
  if ((nalHeader & 0x1f) != 5 || (nalHeader & 0x60) == 0 || !l.cabac || !l.frameMbsOnly ||
      l.redundantPicCnt)
    return std::nullopt;
  KeySliceHeader h;
  h.firstMb = br.ue();
  h.sliceType = br.ue();
  // Types 2 and 7 both mean I; 7 adds that the whole picture has only such slices.
  if (h.sliceType % 5 != 2) return std::nullopt;  // only I slices
  h.ppsId = br.ue();
  h.frameNum = br.bits(int(l.log2MaxFrameNum));
  h.idrPicId = br.ue();
  if (l.pocType == 0) {
    h.pocLsb = br.bits(int(l.log2MaxPocLsb));
    // A second order count would follow pocLsb here.
    if (l.bottomFieldPicOrder) return std::nullopt;
  }
  // dec_ref_pic_marking of an IDR picture
  h.noOutputOfPriorPics = br.bit();
  h.longTermReference = br.bit();
  // Kept as an absolute QP, so that it can be restated against another initial QP.
  h.qp = l.picInitQp + br.se();
  if (l.deblockingControl) {
    h.deblockingIdc = br.ue();
    if (h.deblockingIdc > 2) return std::nullopt;
    // A value of 1 turns deblocking off, and then no offsets are coded.
    if (h.deblockingIdc != 1) {
      h.alphaOffset = br.se();
      h.betaOffset = br.se();
    }
  }
  // cabac_alignment_one_bit up to the slice data
  while (br.position() % 8 != 0)
    if (br.bit() != 1) return std::nullopt;
  if (br.exhausted()) return std::nullopt;
  // An index into the unescaped bytes after the NAL header, not into the unit as it was passed in.
  h.dataByte = br.position() / 8;
  return h;
}

}  // namespace

std::optional<KeySliceHeader> ReadKeySliceHeader(const Nal& slice, const SliceLayout& layout) {
  if (slice.size < 2) return std::nullopt;
  BitReader br(slice.data + 1, slice.size - 1);
  return ReadHeader(br, slice.data[0], layout);
}

std::optional<std::vector<uint8_t>> MoveKeySlice(const Nal& slice, const SliceLayout& from,
                                                 const SliceLayout& to, uint32_t firstMb,
                                                 uint32_t idrPicId) {
  if (slice.size < 2) return std::nullopt;
  BitReader br(slice.data + 1, slice.size - 1);
  std::optional<KeySliceHeader> h = ReadHeader(br, slice.data[0], from);
  if (!h) return std::nullopt;
  BitWriter w;
  w.ue(firstMb);
  w.ue(h->sliceType);
  w.ue(h->ppsId);
  // The fields go out in the order ReadHeader takes them in, with the widths of the target layout.
  w.bits(h->frameNum, int(to.log2MaxFrameNum));
  w.ue(idrPicId);
  if (to.pocType == 0) w.bits(h->pocLsb, int(to.log2MaxPocLsb));
  w.bit(h->noOutputOfPriorPics);
  w.bit(h->longTermReference);
  // With an initial QP of 23 and a delta of 5 the slice has QP 28; against an initial QP of 26 the
  // delta written is 2.
  w.se(h->qp - to.picInitQp);
  if (to.deblockingControl) {
    w.ue(h->deblockingIdc);
    if (h->deblockingIdc != 1) {
      w.se(h->alphaOffset);
      w.se(h->betaOffset);
    }
  }
  while (!w.aligned()) w.bit(1);
  std::vector<uint8_t>& out = w.bytes();
  const std::vector<uint8_t>& rbsp = br.rbsp();
  // Both sides are on a byte boundary here, so the data, stop bit included, can be appended as
  // whole bytes.
  out.insert(out.end(), rbsp.begin() + std::ptrdiff_t(h->dataByte), rbsp.end());
  // Escapes are worked out anew, since the new header can change the run of zeros leading into the
  // data.
  return Escape(slice.data[0], out);
}

}  // namespace platform::h264
