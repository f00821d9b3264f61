#include "picture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "scene.h"

namespace demo {

bool PicturePlay::open(const std::string& photoPath) {
  std::ifstream file(photoPath, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  if (bytes.empty()) return fail("photo read");
  return open(bytes);
}

bool PicturePlay::open(const std::vector<char>& bytes) {
  if (bytes.empty() || bytes.size() > INT32_MAX) return fail("photo read");
  if (!e_.Open(bytes.data(), static_cast<int32_t>(bytes.size()), 0, 0.6f, 0.08f, 0.1f, 0.14f, 1))
    return fail("open");
  placed_ = false;
  return true;
}

bool PicturePlay::update() {
  if (!e_.IsOpen() || e_.State() != 2 || (placed_ && placedZoom_ == zoom_)) return true;
  // A box on the right third of the design space, grown about its centre
  // by the zoom (and moved in where it would leave the view); a rounded
  // hole in its lower left shows the game through.
  const float w = static_cast<float>(400 * zoom_), h = static_cast<float>(280 * zoom_);
  const float cx = std::min(1000.0f, kScreenW - 24 - w / 2), cy = std::max(250.0f, 24 + h / 2);
  const float x = cx - w / 2, y = cy - h / 2;
  const PictureKeyframe pan[] = {{1.0f, 0, 0}, {1.25f, 0.08f, -0.05f}, {1.1f, -0.08f, 0.04f},
                                 {1.0f, 0, 0}};
  if (!e_.Place(kScreenW, kScreenH, pan, 4, x, y, w, h, x + w * 0.08f, y + h * 0.55f, w * 0.3f,
                h * 0.35f, 18, 5))
    return fail("place");
  placed_ = true;
  placedZoom_ = zoom_;
  ++places_;
  return true;
}

void PicturePlay::zoomBy(double factor) {
  zoom_ = std::clamp(zoom_ * factor, 0.5, 1.6);
}

void PicturePlay::fadeAndClose(float seconds) {
  e_.Fade(seconds);
  e_.Close(0);  // removed once the fade has run
}

bool PicturePlay::fail(const char* what) {
  std::fprintf(stderr, "hollowmere-demo: picture %s failed: %s\n", what, problem_());
  return false;
}

}  // namespace demo
