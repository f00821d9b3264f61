/*
 * Codes a band of picture rows with x264, every picture an IDR picture. Open turns the settings
 * into x264 parameters, opens the encoder and keeps its parameter sets; encode then hands over one
 * band at a time. The parameters live as long as the encoder, since encode edits and reapplies
 * them when the rate factor changes.
 */
#include "x264_band.h"

extern "C" {
#include <libavutil/frame.h>
#include <x264.h>
}

namespace platform {

void X264Band::ParamDeleter::operator()(x264_param_t* p) const {
  x264_param_cleanup(p);  // what x264_param_parse allocated
  delete p;
}

std::unique_ptr<X264Band> X264Band::Open(const Settings& s) {
  // 4:2:0 chroma has half the luma's width and height, so an odd size is refused.
  if (s.width <= 0 || s.height <= 0 || (s.width | s.height) & 1 || s.framesPerSecond <= 0)
    return nullptr;
  std::unique_ptr<X264Band> self(new X264Band());
  self->param_.reset(new x264_param_t());
  x264_param_t* p = self->param_.get();
  if (x264_param_default_preset(p, s.preset.c_str(), nullptr) < 0) return nullptr;
  p->i_log_level = X264_LOG_NONE;
  p->i_width = s.width;
  p->i_height = s.height;
  p->i_csp = X264_CSP_I420;
  p->i_threads = 1;
  p->i_fps_num = uint32_t(s.framesPerSecond);
  p->i_fps_den = 1;
  p->i_timebase_num = 1;
  // One tick is one frame, so pts counts frames.
  p->i_timebase_den = uint32_t(s.framesPerSecond);
  p->i_keyint_max = 1;
  p->i_bframe = 0;
  p->b_repeat_headers = 0;
  p->b_annexb = 1;
  p->analyse.b_psnr = 0;
  p->analyse.b_ssim = 0;
  p->rc.i_rc_method = X264_RC_CRF;
  // BT.709 limited range, as the movie's own parameter sets say.
  p->vui.b_fullrange = 0;
  p->vui.i_colorprim = 1;
  p->vui.i_transfer = 1;
  p->vui.i_colmatrix = 1;
  // "qcomp=1:no-cabac" gives "qcomp=1" from 0 to 7, then "no-cabac" from 8, whose value becomes
  // "1". A pair that names a setting made above replaces it.
  for (size_t at = 0; at < s.params.size();) {
    size_t end = s.params.find(':', at);
    if (end == std::string::npos) end = s.params.size();
    const std::string pair = s.params.substr(at, end - at);
    at = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string name = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? "1" : pair.substr(eq + 1);
    if (x264_param_parse(p, name.c_str(), value.c_str()) != 0) return nullptr;
  }
  // Done after the preset and the pairs, so that neither can turn the 8x8 search back on.
  if (!s.searchIntra8x8) p->analyse.intra &= ~unsigned(X264_ANALYSE_I8x8);
  if (x264_param_apply_profile(p, s.profile.c_str()) < 0) return nullptr;
  self->encoder_ = x264_encoder_open(p);
  if (!self->encoder_) return nullptr;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(self->encoder_, &nals, &count) < 0) return nullptr;
  for (int i = 0; i < count; ++i) {
    const int type = nals[i].i_type;
    // Other units x264 returns here, such as its SEI, are dropped.
    if (type == NAL_SPS || type == NAL_PPS)
      self->headers_.insert(self->headers_.end(), nals[i].p_payload,
                            nals[i].p_payload + nals[i].i_payload);
  }
  return self;
}

X264Band::~X264Band() {
  if (encoder_) x264_encoder_close(encoder_);
}

bool X264Band::encode(const AVFrame& picture, int firstRow, double qp, int64_t pts,
                      std::vector<h264::Nal>* out) {
  out->clear();
  // Compared as float, the stored type: 23.1 as a double never equals its float, and would
  // reconfigure on every call.
  if (param_->rc.f_rf_constant != float(qp)) {
    param_->rc.f_rf_constant = float(qp);
    if (x264_encoder_reconfig(encoder_, param_.get()) < 0) return false;
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.i_type = X264_TYPE_IDR;
  in.i_pts = pts;
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  // The band's own rows of the picture, without a copy.
  for (int plane = 0; plane < 3; ++plane) {
    // Luma row 270 lies over chroma row 135, so firstRow has to be even.
    const int row = plane == 0 ? firstRow : firstRow / 2;
    in.img.plane[plane] = picture.data[plane] + size_t(row) * size_t(picture.linesize[plane]);
    in.img.i_stride[plane] = picture.linesize[plane];
  }
  x264_picture_t coded;
  x264_nal_t* nals = nullptr;
  int count = 0;
  // No lookahead, no B-frames and one thread: the picture comes out of its
  // own call.
  const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &coded);
  // Zero means that no picture came out, a negative size an error; out stays empty for both.
  if (size <= 0) return false;
  // x264 lays the units out one after the other.
  *out = h264::SplitAnnexB(nals[0].p_payload, size_t(size));
  return true;
}

}  // namespace platform
