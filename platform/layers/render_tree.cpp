// The property table and the render tree: key paths, values of properties,
// presentation at a media time, and the host's view into the render tree.
//
// Presentation of a property at time t: the committed value, replaced by
// every committed animation of that key path that is active at t, in the
// order of addition, so the latest one wins. Flags ("hidden",
// "masksToBounds", "geometryFlipped") and enumerations ("contentsGravity",
// "fillRule") are numbers in a Value; "sublayers" and "mask" have no Value.

#include <algorithm>
#include <cmath>

#include "layer_node.h"
#include "platform/host.h"

namespace platform {

namespace {

// Turns key paths into property numbers and back, copies committed properties into a render tree,
// and works out what a layer shows at a media time. The transaction code calls CopyProp once per
// changed property, which is how values reach a node's render copy. Present then starts from that
// copy and lays the active animations over it through ApplyValue. The host functions read either
// the render copy or Present's result, through PropValue or, for a frame, FrameOf. Apart from the
// constant table no state is kept here, so a result depends only on the arguments and the node's
// render copy.
const struct {
  const char* name;
  int prop;
} kKeyPaths[] = {
    {"bounds", kPropBounds},
    {"position", kPropPosition},
    {"anchorPoint", kPropAnchorPoint},
    {"transform", kPropTransform},
    {"opacity", kPropOpacity},
    {"contentsRect", kPropContentsRect},
    {"backgroundColor", kPropBackgroundColor},
    {"contents", kPropContents},
    {"hidden", kPropHidden},
    {"masksToBounds", kPropMasksToBounds},
    {"geometryFlipped", kPropGeometryFlipped},
    {"sublayers", kPropSublayers},
    {"mask", kPropMask},
    {"contentsGravity", kPropContentsGravity},
    {"path", kPropPath},
    {"fillColor", kPropFillColor},
    {"fillRule", kPropFillRule},
    {"colorspace", kPropColorspace},
    {"minificationFilter", kPropMinificationFilter},
    {"magnificationFilter", kPropMagnificationFilter},
};

}  // namespace

// The match is exact and case-sensitive. "frame" has no row because it is derived rather than
// stored, so callers that support it must test for it before coming here.
int PropForKeyPath(const std::string& k) {
  for (const auto& key : kKeyPaths) {
    if (k == key.name) return key.prop;
  }
  return kPropNone;
}

// The result is never null and points to a literal, so it needs no freeing. A property without a
// row, such as kPropAnimations, also gets a valid pointer.
const char* KeyPathOf(int prop) {
  for (const auto& key : kKeyPaths) {
    if (prop == key.prop) return key.name;
  }
  return "";
}

bool PropIsInterpolated(int prop) {
  switch (prop) {
    case kPropBounds:
    case kPropPosition:
    case kPropAnchorPoint:
    case kPropTransform:
    case kPropOpacity:
    case kPropContentsRect:
    case kPropBackgroundColor:
    case kPropFillColor:
      return true;
    default:
      return false;
  }
}

// dst becomes a copy of src. Between two commits a layer's list mostly
// loses some entries and gains new ones at the end (a chunk pruned, the next
// one added): then only those entries change hands, and the ones both lists
// hold stay where they are, with no reference counted up or down.
// Entries that both hold are in the same order in both (a list only loses
// entries and gains them at its end), so one walk along src finds them.
static void AssignAnimations(std::vector<AnimationEntry>& dst, const std::vector<AnimationEntry>& src,
                             std::vector<Ref<Animation>>* released) {
  auto next = src.begin();
  const auto inSrc = [&src, &next](const AnimationEntry& e) {
    const auto it = std::find_if(next, src.end(), [&e](const AnimationEntry& s) {
      return s.animation == e.animation && s.key == e.key;
    });
    if (it == src.end()) return false;
    next = it + 1;
    return true;
  };
  std::erase_if(dst, [&](AnimationEntry& e) {
    if (inSrc(e)) return false;
    if (released) released->push_back(std::move(e.animation));
    return true;
  });
  const bool prefix = dst.size() <= src.size() &&
                      std::equal(dst.begin(), dst.end(), src.begin(), [](const auto& a, const auto& b) {
                        return a.animation == b.animation && a.key == b.key;
                      });
  if (prefix) {
    dst.insert(dst.end(), src.begin() + static_cast<std::ptrdiff_t>(dst.size()), src.end());
  } else {
    if (released) {
      for (AnimationEntry& e : dst) released->push_back(std::move(e.animation));
    }
    dst = src;
  }
}

// Copies one property and leaves the others alone, so a commit can move just the pending ones.
// Layers, images and paths are shared by reference, not cloned. Only the animations case uses
// released, which may be null.
void CopyProp(LayerProps& d, const LayerProps& s, int prop, std::vector<Ref<Animation>>* released) {
  switch (prop) {
    case kPropBounds:
      d.bounds = s.bounds;
      break;
    case kPropPosition:
      d.position = s.position;
      break;
    case kPropAnchorPoint:
      d.anchorPoint = s.anchorPoint;
      break;
    case kPropTransform:
      d.transform = s.transform;
      break;
    case kPropOpacity:
      d.opacity = s.opacity;
      break;
    case kPropContentsRect:
      d.contentsRect = s.contentsRect;
      break;
    case kPropBackgroundColor:
      d.backgroundColor = s.backgroundColor;
      break;
    case kPropContents:
      d.contents = s.contents;
      break;
    case kPropHidden:
      d.hidden = s.hidden;
      break;
    case kPropMasksToBounds:
      d.masksToBounds = s.masksToBounds;
      break;
    case kPropGeometryFlipped:
      d.geometryFlipped = s.geometryFlipped;
      break;
    case kPropSublayers:
      // This assignment can drop the last reference to a layer, which is why CopyToRender saves
      // the old sublayers in its graveyard before calling.
      d.sublayers = s.sublayers;
      break;
    case kPropMask:
      d.mask = s.mask;
      break;
    case kPropContentsGravity:
      d.contentsGravity = s.contentsGravity;
      break;
    case kPropPath:
      d.path = s.path;
      break;
    case kPropFillColor:
      d.fillColor = s.fillColor;
      break;
    case kPropFillRule:
      d.fillRule = s.fillRule;
      break;
    case kPropMinificationFilter:
      d.minificationFilter = s.minificationFilter;
      break;
    case kPropMagnificationFilter:
      d.magnificationFilter = s.magnificationFilter;
      break;
    case kPropColorspace:
      d.colorspace = s.colorspace;
      break;
    case kPropAnimations:
      AssignAnimations(d.animations, s.animations, released);
      break;
    default:
      break;
  }
}

Value PropValue(const PresentedProps& p, int prop) {
  switch (prop) {
    case kPropBounds:
      return p.bounds;
    case kPropPosition:
      return p.position;
    case kPropAnchorPoint:
      return p.anchorPoint;
    case kPropTransform:
      return p.transform;
    case kPropOpacity:
      return p.opacity;
    case kPropContentsRect:
      return p.contentsRect;
    case kPropBackgroundColor:
      return p.backgroundColor;
    case kPropContents:
      return p.contents;
    case kPropHidden:
      // Flags leave as doubles because ApplyValue reads them back from a double, with nonzero
      // meaning true.
      return p.hidden ? 1.0 : 0.0;
    case kPropMasksToBounds:
      return p.masksToBounds ? 1.0 : 0.0;
    case kPropGeometryFlipped:
      return p.geometryFlipped ? 1.0 : 0.0;
    case kPropContentsGravity:
      return static_cast<double>(static_cast<int>(p.contentsGravity));
    case kPropPath:
      return p.path;
    case kPropFillColor:
      return p.fillColor;
    case kPropFillRule:
      return static_cast<double>(static_cast<int>(p.fillRule));
    case kPropMinificationFilter:
      return static_cast<double>(static_cast<int>(p.minificationFilter));
    case kPropMagnificationFilter:
      return static_cast<double>(static_cast<int>(p.magnificationFilter));
    // Sublayers, mask, colorspace, the animation list and unknown key paths all end here and yield
    // an empty Value.
    default:
      return std::monostate{};
  }
}

// The anchor is a fraction of the bounds' size, and position is where that point lies in the
// result. Bounds of 100 by 50 with anchor (0.5, 0.5) at position (200, 100) give origin (150, 75).
// The origin of bounds plays no part.
Rect FrameOf(const Rect& bounds, Point position, Point anchor, const Transform3D& t) {
  const double ax = anchor.x * bounds.width(), ay = anchor.y * bounds.height();
  if (Transform3DIsIdentity(t)) {
    return {{position.x - ax, position.y - ay}, bounds.size};
  }
  // The bounding box of the transformed bounds, about the anchor point.
  const AffineTransform m = Transform3DGetAffineTransform(t);
  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  // Corners are measured from the anchor and position is added only after the transform, so the
  // layer turns about its anchor. In the example above, a quarter turn maps corners (±50, ±25) to
  // x within ±25 and y within ±50, giving origin (175, 50) and size 50 by 100.
  const double xs[2] = {-ax, bounds.width() - ax}, ys[2] = {-ay, bounds.height() - ay};
  for (double x : xs) {
    for (double y : ys) {
      const Point p = m.apply({x, y});
      minX = std::min(minX, p.x + position.x);
      maxX = std::max(maxX, p.x + position.x);
      minY = std::min(minY, p.y + position.y);
      maxY = std::max(maxY, p.y + position.y);
    }
  }
  return {{minX, minY}, {maxX - minX, maxY - minY}};
}

// Applies an animation value to a property; a value of the wrong type does
// nothing.
static void ApplyValue(PresentedProps& p, int prop, const Value& v) {
  auto num = [&](double* out) {
    if (auto* d = std::get_if<double>(&v)) *out = *d;
  };
  // Any nonzero number sets the flag, so an interpolated 0.3 already counts as true.
  auto flag = [&](bool* out) {
    if (auto* d = std::get_if<double>(&v)) *out = *d != 0;
  };
  switch (prop) {
    case kPropBounds:
      if (auto* r = std::get_if<Rect>(&v)) p.bounds = *r;
      break;
    case kPropPosition:
      if (auto* q = std::get_if<Point>(&v)) p.position = *q;
      break;
    case kPropAnchorPoint:
      if (auto* q = std::get_if<Point>(&v)) p.anchorPoint = *q;
      break;
    case kPropTransform:
      if (auto* m = std::get_if<Transform3D>(&v)) p.transform = *m;
      break;
    case kPropOpacity:
      num(&p.opacity);
      break;
    case kPropContentsRect:
      if (auto* r = std::get_if<Rect>(&v)) p.contentsRect = *r;
      break;
    case kPropBackgroundColor:
      // An empty optional is a value of the right type and clears the color; only another type
      // leaves it unchanged.
      if (auto* c = std::get_if<std::optional<Color>>(&v)) p.backgroundColor = *c;
      break;
    case kPropContents:
      if (auto* i = std::get_if<Ref<Image>>(&v)) p.contents = *i;
      break;
    case kPropHidden:
      flag(&p.hidden);
      break;
    case kPropMasksToBounds:
      flag(&p.masksToBounds);
      break;
    case kPropGeometryFlipped:
      flag(&p.geometryFlipped);
      break;
    case kPropPath:
      if (auto* q = std::get_if<Ref<Path>>(&v)) p.path = *q;
      break;
    case kPropFillColor:
      if (auto* c = std::get_if<std::optional<Color>>(&v)) p.fillColor = *c;
      break;
    // Gravity, fill rule and the filters have no case, so animating them leaves the committed
    // value in place.
    default:
      break;
  }
}

// Works on a copy, so asking for any time leaves the render tree unchanged.
PresentedProps Present(const LayerProps& s, double t) {
  PresentedProps p = s;  // the drawable part of the committed values
  Value scratch;
  for (const AnimationEntry& e : s.animations) {
    if (e.prop == kPropNone) continue;  // a transition or an unknown key path: nothing to draw
    // The cast is unchecked and relies on the test above having skipped entries that are not
    // property animations.
    const auto* property = static_cast<const PropertyAnimation*>(e.animation.get());
    const std::optional<double> progress = ActiveProgress(*property, t);
    if (!progress) continue;
    // SampleAt receives p as built so far, so it sees the effect of earlier animations in the
    // list. The result may lie in scratch, which the next pass reuses, so it is applied at once.
    if (const Value* v = SampleAt(*property, *progress, p, e.prop, scratch)) {
      ApplyValue(p, e.prop, *v);
    }
  }
  return p;
}

// ---- The host's view into the render tree ----------------------------------------

namespace host {

// Reads committed values only; running animations do not show.
Value RenderValue(const Layer& layer, const std::string& keyPath) {
  const LayerProps& r = layer.node().render;
  if (keyPath == "frame") return FrameOf(r.bounds, r.position, r.anchorPoint, r.transform);
  return PropValue(r, PropForKeyPath(keyPath));
}

// All active animations are applied before the key path is looked at, so a frame follows animated
// bounds, position, anchor point and transform together.
Value PresentationValue(const Layer& layer, const std::string& keyPath, double mediaTime) {
  const PresentedProps p = Present(layer.node().render, mediaTime);
  if (keyPath == "frame") return FrameOf(p.bounds, p.position, p.anchorPoint, p.transform);
  return PropValue(p, PropForKeyPath(keyPath));
}

// The returned list is a copy whose references keep the layers alive even if a later commit drops
// them.
std::vector<Ref<Layer>> RenderSublayers(const Layer& layer) {
  return layer.node().render.sublayers;
}

std::vector<std::string> RenderAnimationKeys(const Layer& layer) {
  std::vector<std::string> keys;
  // Keys come in list order and include animations not active now; finished ones stay listed until
  // the end-of-turn sweep removes them.
  for (const auto& e : layer.node().render.animations) keys.push_back(e.key);
  return keys;
}

}  // namespace host
}  // namespace platform
