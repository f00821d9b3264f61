// Inside the layers area: the state behind a Layer (model and render tree),
// the property table, animation sampling and the transaction bookkeeping.
//
// Every layer keeps two copies of its properties: `model`, which the setters
// edit, and `render`, the render tree's copy that only a commit writes. A
// change marks the property as pending in the transaction it belongs to (the
// outermost explicit one, or the implicit one when none is open); committing
// copies just the pending properties of just the layers that changed, so a
// commit costs what changed, not the size of the tree. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/layers.h"

namespace platform {

// The properties a layer keeps; the order is that of the pending bit masks.
enum PropId : int {
  kPropBounds,
  kPropPosition,
  kPropAnchorPoint,
  kPropTransform,
  kPropOpacity,
  kPropContentsRect,
  kPropBackgroundColor,
  kPropContents,
  kPropHidden,
  kPropMasksToBounds,
  kPropGeometryFlipped,
  kPropSublayers,
  kPropMask,
  kPropContentsGravity,
  kPropPath,
  kPropFillColor,
  kPropFillRule,
  kPropColorspace,
  kPropMinificationFilter,
  kPropMagnificationFilter,
  kPropAnimations,
  kPropCount,
  kPropNone = -1,
};

inline constexpr uint32_t PropBit(int id) {
  return 1u << id;
}

// The property behind a key path; kPropNone for one that is not known.
// "sublayers", "mask" and "colorspace" name properties that have no Value.
int PropForKeyPath(const std::string& keyPath);
// The key path of a property; empty for the animation list.
const char* KeyPathOf(int prop);
// Properties that animate by interpolation (the others get a transition that
// the compositor does not draw).
bool PropIsInterpolated(int prop);

struct AnimationEntry {
  std::string key;
  Ref<Animation> animation;  // our own copy, begin time resolved
  // What it animates: a property animation's key path as a property, else
  // (and for an unknown key path) kPropNone.
  int prop = kPropNone;
};

enum class LayerKind { Plain, Shape, Metal };

// The drawable properties: the part of a layer's properties that the
// compositor reads. Present() gives them at a media time, the committed
// values with the active animations applied; a copy holds no lists, so it is
// cheap to make per frame.
struct PresentedProps {
  Rect bounds;
  Point position;
  Point anchorPoint{0.5, 0.5};
  Transform3D transform;
  double opacity = 1;
  Rect contentsRect{{0, 0}, {1, 1}};
  std::optional<Color> backgroundColor;
  Ref<Image> contents;
  bool hidden = false;
  bool masksToBounds = false;
  bool geometryFlipped = false;
  ContentsGravity contentsGravity = ContentsGravity::Resize;
  ContentsFilter minificationFilter = ContentsFilter::Linear;
  ContentsFilter magnificationFilter = ContentsFilter::Linear;
  Ref<Path> path;
  std::optional<Color> fillColor = Color::RGBA(0, 0, 0, 1);
  FillRule fillRule = FillRule::NonZero;
};

// Everything a layer keeps: the drawable properties and the lists.
struct LayerProps : PresentedProps {
  std::vector<Ref<Layer>> sublayers;
  Ref<Layer> mask;
  Ref<ColorSpace> colorspace;
  std::vector<AnimationEntry> animations;  // in the order of addition
};

// Copies one property from src to dst. The references to animations that
// dst drops go to released when it is given (freed later, with no reference
// count touched now), else they are dropped here.
void CopyProp(LayerProps& dst, const LayerProps& src, int prop,
              std::vector<Ref<Animation>>* released = nullptr);

// The value of a property of props as a Value (monostate for those that
// have none).
Value PropValue(const PresentedProps& props, int prop);
// Frame from bounds, position, anchor point and transform (the bounding box
// of the transformed bounds).
Rect FrameOf(const Rect& bounds, Point position, Point anchor, const Transform3D& transform);

// Presentation of props (committed values and their animations) at time t.
PresentedProps Present(const LayerProps& props, double t);

// ---- Animation timing and sampling (animation.cpp) -----------------------------

// Seconds one repetition lasts (0 means 0.25).
double EffectiveDuration(const Animation& a);
// Media time at which the animation ends; infinity when it repeats for ever.
double EndTime(const Animation& a);
// Progress in [0, 1] within the current repetition at time t, or nullopt
// when the animation has no effect at t (before its begin without a
// backwards fill, after its end without a forwards fill, or from its end on
// when it is removed on completion).
std::optional<double> ActiveProgress(const Animation& a, double t);
// The animation's value of prop at a progress; null when it yields nothing
// (no key frames). It points at one of the animation's own values when a key
// frame shows as it is, else at scratch, which then holds the interpolated
// value. A missing from or to value stands for prop's value in underlying,
// the presentation so far (read only then).
const Value* SampleAt(const PropertyAnimation& a, double progress, const PresentedProps& underlying,
                      int prop, Value& scratch);
// Component-wise linear interpolation; values that do not interpolate switch
// at the midpoint.
Value Interpolate(const Value& a, const Value& b, double f);

// ---- The node -----------------------------------------------------------------

struct LayerNode {
  explicit LayerNode(Layer* o) : owner(o) {}
  ~LayerNode();

  Layer* owner;
  LayerKind kind = LayerKind::Plain;
  LayerProps model;
  LayerProps render;       // the render tree's copy
  bool committed = false;  // render holds a commit (else it has the defaults)

  Layer* superlayer = nullptr;  // model tree
  Layer* maskOwner = nullptr;   // the layer whose mask this one is
  View* hostingView = nullptr;  // set on a root by View::setLayer/setWantsLayer
  Actions actions;

  // Pending properties of the implicit and of the explicit transaction.
  uint32_t pendingImplicit = 0;
  uint32_t pendingExplicit = 0;
  bool inImplicitList = false;
  bool inExplicitList = false;
  // Values of implicit-pending properties as they were before an explicit
  // transaction changed them again (so a flush commits only what the
  // implicit transaction changed).
  uint32_t savedMask = 0;
  std::unique_ptr<LayerProps> saved;
  bool inRemovableSet = false;  // has animations that are removed on completion
  // Old values between a subclass's willChange and didChange.
  std::vector<std::pair<std::string, Value>> changeOld;
};

// ---- Transactions (transaction.cpp) --------------------------------------------

// Call before a property of node changes (keeps what a pending implicit
// transaction must still commit), then MarkChanged after it changed.
void WillChangeProp(LayerNode& node, int prop);
void MarkChanged(LayerNode& node, int prop);
// Keeps a reference that a layer drops (an animation taken off its list)
// until the end of the main-loop turn. A pruned chunk's tracks have gone
// cold by the time they are removed; dropping them later keeps their
// counts and their memory out of the submission that removes them.
void ReleaseLater(Ref<Animation>&& animation);
// The registry of layers with animations removed on completion.
void NoteRemovableAnimation(LayerNode& node);
// Forgets a node that is being destroyed.
void ForgetNode(LayerNode& node);

}  // namespace platform
