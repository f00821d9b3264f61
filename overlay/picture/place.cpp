// Placing the picture (its box in design units, the rounded hole, the pan
// and zoom along keyframes), fading it out and closing it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "hollowmere/critters.h"
#include "picture.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "state.h"

namespace overlay::picture {

namespace {

// One keyframe as the game lays it out (hollowmere/critters.h): 12 bytes, packed.
static_assert(sizeof(PictureKeyframe) == 12);

bool Finite(std::initializer_list<float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

int Place(int32_t designWidth, int32_t designHeight, const void* keyframes, int32_t keyframeCount,
          float boxX, float boxY, float boxWidth, float boxHeight, float holeX, float holeY,
          float holeWidth, float holeHeight, float holeRadius, float panPeriod) {
  if (!picture.pictureHost) {
    SetProblem("place without open");
    return 0;
  }
  const bool hole = holeWidth > 0 && holeHeight > 0;
  if (!(panPeriod > 0) || keyframeCount < 2 || !keyframes || !(boxHeight > 0) || !(boxWidth > 0) ||
      designWidth <= 0 || designHeight <= 0 ||
      !Finite({boxX, boxY, boxWidth, boxHeight, panPeriod}) ||
      (hole && !Finite({holeX, holeY, holeWidth, holeHeight}))) {
    SetProblem("bad place");
    return 0;
  }
  // The records as they are (the game's pointer may be unaligned); any
  // non-finite field refuses the placement.
  std::vector<PictureKeyframe> records(static_cast<size_t>(keyframeCount));
  std::memcpy(records.data(), keyframes, records.size() * sizeof(PictureKeyframe));
  for (const PictureKeyframe& k : records) {
    if (!Finite({k.scale, k.x, k.y})) {
      SetProblem("bad place");
      return 0;
    }
  }

  platform::Rect viewBounds;
  if (picture.pictureView && picture.pictureView->superview())
    viewBounds = picture.pictureView->superview()->bounds();
  if (!(viewBounds.width() > 0) || !(viewBounds.height() > 0)) {
    SetProblem("no view size");
    return 0;
  }
  const double sx = viewBounds.width() / designWidth;
  const double sy = viewBounds.height() / designHeight;
  const double bw = boxWidth * sx, bh = boxHeight * sy;

  // Everything that allocates comes before the transaction, so a failure
  // leaves the layers as they were.
  auto mask = platform::Path::Create();
  mask->addRect(platform::MakeRect(0, 0, bw, bh));
  if (hole) {
    const double hw = holeWidth * sx, hh = holeHeight * sy;
    // fmax drops a NaN radius: square corners.
    const double r = std::min(0.5 * std::min(hw, hh), std::fmax(holeRadius * sx, 0.0));
    mask->addRoundedRect(platform::MakeRect(static_cast<double>(holeX - boxX) * sx,
                                            static_cast<double>(holeY - boxY) * sy, hw, hh),
                         r, r);
  }
  std::vector<platform::Value> transforms;
  std::vector<double> keyTimes;
  transforms.reserve(records.size());
  keyTimes.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const PictureKeyframe& k = records[i];
    // Zoom about the box centre, then shift in box points.
    transforms.emplace_back(
        platform::Transform3DConcat(platform::Transform3DMakeScale(k.scale, k.scale, 1),
                                    platform::Transform3DMakeTranslation(k.x * bw, k.y * bh, 0)));
    keyTimes.push_back(static_cast<double>(i) / static_cast<double>(records.size() - 1));
  }
  const platform::Transform3D resting = std::get<platform::Transform3D>(transforms.front());
  auto pan = platform::KeyframeAnimation::Create("transform");
  pan->setValues(std::move(transforms));
  pan->setKeyTimes(std::move(keyTimes));
  pan->setCalculationMode(platform::CalculationMode::Linear);
  pan->setBeginTime(picture.pictureOrigin);
  pan->setDuration(panPeriod);
  pan->setRepeatCount(platform::kRepeatForever);
  pan->setRemovedOnCompletion(false);

  QuietTransaction transaction(/*flush=*/true);
  picture.pictureHost->setFrame(viewBounds);
  picture.pictureBox->setFrame(platform::MakeRect(boxX * sx, boxY * sy, bw, bh));
  picture.pictureImage->setBounds(platform::MakeRect(0, 0, bw, bh));
  picture.pictureImage->setPosition({0.5 * bw, 0.5 * bh});
  picture.pictureMask->setFrame(platform::MakeRect(0, 0, bw, bh));
  picture.pictureMask->setPath(std::move(mask));
  picture.pictureImage->addAnimation(pan, "pan");
  picture.pictureImage->setTransform(resting);
  picture.picturePlaced = true;
  picture.pictureBox->setHidden(picture.pictureState != 2);
  return 1;
}

void Fade(float seconds) {
  if (!picture.pictureHost || picture.pictureFadeEnd > 0) return;
  picture.pictureFadeEnd = FadeOut(*picture.pictureHost, seconds);
}

void Close(int32_t immediately) {
  if (picture.pictureFadeEnd > 0 && immediately == 0 && picture.pictureHost) {
    const double left = picture.pictureFadeEnd - platform::CurrentMediaTime();
    if (left > 0) {
      // Removed once the fade has run, unless an open or close comes first.
      const int32_t scheduled = NextGeneration();
      try {
        platform::dispatch::MainQueue().after(DeadlineAfter(left + 0.05), [scheduled] {
          try {
            if (picture.pictureGeneration == scheduled) RemovePictureNow();
          } catch (...) {
          }
        });
        return;
      } catch (...) {
        // No memory to wait with: removed at once rather than never.
      }
    }
  }
  NextGeneration();
  RemovePictureNow();
}

}  // namespace overlay::picture
