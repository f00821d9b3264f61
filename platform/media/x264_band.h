// The encoder of one band of a key-frame picture: x264 through its own
// interface rather than libavcodec's, which does not reach every setting a
// band uses (which intra partitions x264 searches, for one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "h264_bits.h"

extern "C" {
struct AVFrame;
}

struct x264_t;
typedef struct x264_param_t x264_param_t;

namespace platform {

class X264Band {
 public:
  struct Settings {
    int width = 0, height = 0;  // of the band
    int framesPerSecond = 30;
    std::string preset, profile;
    // Further x264 settings, "name=value" pairs separated by colons.
    std::string params;
    bool searchIntra8x8 = true;
  };

  // Null if x264 refuses the settings.
  static std::unique_ptr<X264Band> Open(const Settings& settings);
  ~X264Band();
  X264Band(const X264Band&) = delete;
  X264Band& operator=(const X264Band&) = delete;

  // The sequence and picture parameter sets, as Annex B NAL units.
  const std::vector<uint8_t>& headers() const { return headers_; }

  // Codes rows [firstRow, firstRow + settings' height) of the 4:2:0 picture
  // as one IDR picture at rate factor qp (the QP itself, with qcomp 1); the
  // NAL units stay valid until the next call. False if x264 failed.
  bool encode(const AVFrame& picture, int firstRow, double qp, int64_t pts,
              std::vector<h264::Nal>* nals);

 private:
  struct ParamDeleter {
    void operator()(x264_param_t* p) const;
  };
  X264Band() = default;
  // The settings it was opened with, which each new rate factor changes.
  std::unique_ptr<x264_param_t, ParamDeleter> param_;
  x264_t* encoder_ = nullptr;
  std::vector<uint8_t> headers_;
};

}  // namespace platform
