// MP4 box headers (ISO/IEC 14496-12), read the one way for the reader's
// check of a file before it opens it, the writer's clean-up of partial files
// and the in-place finishing of fragmented movies; not part of the
// stand-in's API. What a size of 0 means (the box runs to the end of its
// parent) is left to the caller, which knows where that end is.
#pragma once

#include <stdio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform::detail {

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline uint64_t Be64(const uint8_t* p) {
  return (uint64_t(Be32(p)) << 32) | Be32(p + 4);
}

// A box header: the size as written (a 64-bit size read in place of the 1
// that announces it), the header's length and the type.
struct BoxHeader {
  uint64_t size = 0;
  uint64_t headSize = 8;  // 8, or 16 with a 64-bit size
  char type[4] = {};
};

// The header in the n bytes at p; false when they end first.
inline bool ParseBoxHeader(const uint8_t* p, uint64_t n, BoxHeader* box) {
  if (n < 8) return false;
  box->size = Be32(p);
  box->headSize = 8;
  std::memcpy(box->type, p + 4, 4);
  if (box->size == 1) {
    if (n < 16) return false;
    box->size = Be64(p + 8);
    box->headSize = 16;
  }
  return true;
}

// The header of the box at offset at of f; false when the file ends first.
// f is left just past the header.
inline bool ReadBoxHeader(FILE* f, uint64_t at, BoxHeader* box) {
  uint8_t head[16];
  if (at > uint64_t(INT64_MAX) || fseeko(f, off_t(at), SEEK_SET) != 0 ||
      std::fread(head, 1, 8, f) != 8)
    return false;
  uint64_t n = 8;
  if (Be32(head) == 1) {
    if (std::fread(head + 8, 1, 8, f) != 8) return false;
    n = 16;
  }
  return ParseBoxHeader(head, n, box);
}

}  // namespace platform::detail
