// Layers: model values, the layer tree, masks, actions and animations.
//
// Models: the model values that plug-ins set (defaults: zero bounds and
// position, anchor point (0.5, 0.5), identity transform, opacity 1, contents
// rectangle (0, 0, 1, 1), gravity resize, linear filters, not hidden, not masking, not
// flipped, no background; shape layers fill opaque black with the non-zero
// rule); sublayer order (first at the bottom); masks; actions tables; and
// the animation list in the order of addition. A change to a layer whose
// tree is shown runs its action unless the current transaction disables
// actions: none when the table maps the key to the null action, the table's
// animation when it has one, else an implicit animation of 0.25 s from the
// old presentation value (interpolated properties) or a transition that the
// compositor does not draw (the others). Changes equal to the current value
// change nothing. Main thread only.

#include <algorithm>
#include <utility>

#include "internal.h"
#include "layer_node.h"
#include "platform/app.h"
#include "platform/clock.h"

namespace platform {

namespace {

// The implicit action of a property that does not interpolate (contents,
// hidden, sublayers, ...): it sits under the key for its duration and draws
// nothing.
class TransitionAnimation final : public Animation {
 public:
  Ref<Animation> copy() const override { return std::make_shared<TransitionAnimation>(*this); }
};

constexpr double kImplicitDuration = 0.25;

const Layer* TopOf(const Layer& layer) {
  const Layer* l = &layer;
  for (;;) {
    const LayerNode& n = l->node();
    if (n.superlayer) {
      l = n.superlayer;
    } else if (n.maskOwner) {
      l = n.maskOwner;
    } else {
      return l;
    }
  }
}

// Shown: the top of the layer's tree is hosted by a view that is in a window.
bool IsShown(const Layer& layer) {
  const View* view = TopOf(layer)->node().hostingView;
  return view && view->window();
}

// True when candidate is layer or one of its ancestors (superlayers and mask
// owners), so that making it a sublayer or mask of layer would make a cycle.
bool IsSelfOrAncestor(const Layer* candidate, const Layer& layer) {
  for (const Layer* l = &layer; l;) {
    if (l == candidate) return true;
    const LayerNode& n = l->node();
    l = n.superlayer ? n.superlayer : n.maskOwner;
  }
  return false;
}

bool ActionsMayRun(const Layer& layer) {
  return !Transaction::DisableActions() && IsShown(layer);
}

// The value an implicit animation starts from: the presentation value in
// the render tree, or the old model value for a layer never committed.
Value OldPresentation(const LayerNode& n, int prop) {
  if (!n.committed) return PropValue(n.model, prop);
  return PropValue(Present(n.render, CurrentMediaTime()), prop);
}

void RunAction(Layer& layer, const std::string& key, int prop, const Value& old) {
  LayerNode& n = layer.node();
  auto it = n.actions.find(key);
  if (it != n.actions.end()) {
    if (!it->second) return;  // the null action
    auto* animation = dynamic_cast<const Animation*>(it->second.get());
    if (!animation) return;  // an action that is not an animation does nothing here
    Ref<Animation> copy = animation->copy();
    if (auto* property = dynamic_cast<PropertyAnimation*>(copy.get())) {
      if (property->keyPath().empty()) property->setKeyPath(key);
    }
    if (auto* basic = dynamic_cast<BasicAnimation*>(copy.get())) {
      if (std::holds_alternative<std::monostate>(basic->fromValue()) &&
          std::holds_alternative<std::monostate>(basic->toValue())) {
        basic->setFromValue(old);  // from the old value to the new model value
      }
    }
    layer.addAnimation(std::move(copy), key);  // already the layer's own
    return;
  }
  if (PropIsInterpolated(prop)) {
    Ref<BasicAnimation> a = BasicAnimation::Create(key);
    a->setFromValue(old);
    a->setToValue(PropValue(n.model, prop));
    a->setDuration(kImplicitDuration);
    layer.addAnimation(std::move(a), key);
  } else {
    auto t = std::make_shared<TransitionAnimation>();
    t->setDuration(kImplicitDuration);
    layer.addAnimation(std::move(t), key);
  }
}

// One model change: keeps what a pending implicit transaction still owes the
// render tree, applies set, marks the property and runs the action under the
// property's key path.
template <class F>
void Change(Layer& layer, int prop, F&& set) {
  LayerNode& n = layer.node();
  const bool act = prop != kPropColorspace && ActionsMayRun(layer);
  Value old;
  if (act) old = OldPresentation(n, prop);
  WillChangeProp(n, prop);
  set(n.model);
  MarkChanged(n, prop);
  if (act) RunAction(layer, KeyPathOf(prop), prop, old);
}

// Sets the model's field (of property prop) to value; a value equal to the
// current one changes nothing.
template <class Field, class V>
void SetModel(Layer& layer, int prop, Field field, V&& value) {
  if (layer.node().model.*field == value) return;
  Change(layer, prop, [&](LayerProps& m) { m.*field = std::forward<V>(value); });
}

}  // namespace

LayerNode::~LayerNode() {
  ForgetNode(*this);
}

Ref<Layer> Layer::Create() {
  return std::make_shared<Layer>();
}

Layer::Layer() : node_(std::make_unique<LayerNode>(this)) {}

Layer::~Layer() {
  for (const Ref<Layer>& sub : node_->model.sublayers) {
    if (sub->node_->superlayer == this) sub->node_->superlayer = nullptr;
  }
  if (node_->model.mask && node_->model.mask->node_->maskOwner == this) {
    node_->model.mask->node_->maskOwner = nullptr;
  }
}

// ---- Geometry -------------------------------------------------------------------

Rect Layer::bounds() const {
  return node_->model.bounds;
}
void Layer::setBounds(const Rect& r) {
  SetModel(*this, kPropBounds, &LayerProps::bounds, r);
}

Point Layer::position() const {
  return node_->model.position;
}
void Layer::setPosition(Point p) {
  SetModel(*this, kPropPosition, &LayerProps::position, p);
}

Point Layer::anchorPoint() const {
  return node_->model.anchorPoint;
}
void Layer::setAnchorPoint(Point p) {
  SetModel(*this, kPropAnchorPoint, &LayerProps::anchorPoint, p);
}

Rect Layer::frame() const {
  const LayerProps& m = node_->model;
  return FrameOf(m.bounds, m.position, m.anchorPoint, m.transform);
}

void Layer::setFrame(const Rect& r) {
  const Point anchor = node_->model.anchorPoint;
  setPosition({r.origin.x + anchor.x * r.size.width, r.origin.y + anchor.y * r.size.height});
  setBounds({node_->model.bounds.origin, r.size});
}

Transform3D Layer::transform() const {
  return node_->model.transform;
}
void Layer::setTransform(const Transform3D& t) {
  SetModel(*this, kPropTransform, &LayerProps::transform, t);
}

bool Layer::isGeometryFlipped() const {
  return node_->model.geometryFlipped;
}
void Layer::setGeometryFlipped(bool f) {
  SetModel(*this, kPropGeometryFlipped, &LayerProps::geometryFlipped, f);
}

bool Layer::masksToBounds() const {
  return node_->model.masksToBounds;
}
void Layer::setMasksToBounds(bool v) {
  SetModel(*this, kPropMasksToBounds, &LayerProps::masksToBounds, v);
}

Ref<Layer> Layer::mask() const {
  return node_->model.mask;
}
void Layer::setMask(Ref<Layer> mask) {
  if (node_->model.mask == mask) return;
  if (mask && IsSelfOrAncestor(mask.get(), *this)) return;  // would make a cycle
  Ref<Layer> keep = mask;
  if (mask) {
    // A mask is in no tree of its own: it leaves its superlayer or the layer
    // it masked before.
    mask->removeFromSuperlayer();
    if (Layer* owner = mask->node_->maskOwner) owner->setMask(nullptr);
  }
  if (const Ref<Layer>& old = node_->model.mask; old && old->node_->maskOwner == this) {
    old->node_->maskOwner = nullptr;
  }
  Change(*this, kPropMask, [&](LayerProps& m) { m.mask = mask; });
  if (mask) mask->node_->maskOwner = this;
}

// ---- Appearance ------------------------------------------------------------------

Ref<Image> Layer::contents() const {
  return node_->model.contents;
}
void Layer::setContents(Ref<Image> image) {
  SetModel(*this, kPropContents, &LayerProps::contents, std::move(image));
}

Rect Layer::contentsRect() const {
  return node_->model.contentsRect;
}
void Layer::setContentsRect(const Rect& r) {
  SetModel(*this, kPropContentsRect, &LayerProps::contentsRect, r);
}

ContentsGravity Layer::contentsGravity() const {
  return node_->model.contentsGravity;
}
void Layer::setContentsGravity(ContentsGravity g) {
  SetModel(*this, kPropContentsGravity, &LayerProps::contentsGravity, g);
}

ContentsFilter Layer::minificationFilter() const {
  return node_->model.minificationFilter;
}
void Layer::setMinificationFilter(ContentsFilter f) {
  SetModel(*this, kPropMinificationFilter, &LayerProps::minificationFilter, f);
}

ContentsFilter Layer::magnificationFilter() const {
  return node_->model.magnificationFilter;
}
void Layer::setMagnificationFilter(ContentsFilter f) {
  SetModel(*this, kPropMagnificationFilter, &LayerProps::magnificationFilter, f);
}

std::optional<Color> Layer::backgroundColor() const {
  return node_->model.backgroundColor;
}
void Layer::setBackgroundColor(std::optional<Color> c) {
  SetModel(*this, kPropBackgroundColor, &LayerProps::backgroundColor, std::move(c));
}

float Layer::opacity() const {
  return static_cast<float>(node_->model.opacity);
}
void Layer::setOpacity(float o) {
  SetModel(*this, kPropOpacity, &LayerProps::opacity, static_cast<double>(o));
}

bool Layer::isHidden() const {
  return node_->model.hidden;
}
void Layer::setHidden(bool h) {
  SetModel(*this, kPropHidden, &LayerProps::hidden, h);
}

// ---- The tree -------------------------------------------------------------------

Layer* Layer::superlayer() const {
  return node_->superlayer;
}
std::vector<Ref<Layer>> Layer::sublayers() const {
  return node_->model.sublayers;
}

void Layer::addSublayer(const Ref<Layer>& layer) {
  insertSublayer(layer, static_cast<unsigned>(-1));
}

void Layer::insertSublayer(const Ref<Layer>& layer, unsigned index) {
  if (!layer || IsSelfOrAncestor(layer.get(), *this)) return;  // no cycles
  Ref<Layer> keep = layer;
  if (Layer* owner = layer->node_->maskOwner) owner->setMask(nullptr);
  layer->removeFromSuperlayer();
  const size_t at = std::min<size_t>(index, node_->model.sublayers.size());
  Change(*this, kPropSublayers, [&](LayerProps& m) {
    m.sublayers.insert(m.sublayers.begin() + static_cast<std::ptrdiff_t>(at), layer);
  });
  layer->node_->superlayer = this;
}

void Layer::removeFromSuperlayer() {
  if (Layer* owner = node_->maskOwner) {
    owner->setMask(nullptr);
    return;
  }
  Layer* parent = node_->superlayer;
  if (!parent) return;
  Ref<Layer> keep = weak_from_this().lock();  // the parent may hold the last reference
  node_->superlayer = nullptr;
  Change(*parent, kPropSublayers, [&](LayerProps& m) {
    auto it = std::find_if(m.sublayers.begin(), m.sublayers.end(),
                           [&](const Ref<Layer>& l) { return l.get() == this; });
    if (it != m.sublayers.end()) m.sublayers.erase(it);
  });
}

// ---- Actions and animations -------------------------------------------------------

const Actions& Layer::actions() const {
  return node_->actions;
}
void Layer::setActions(Actions actions) {
  node_->actions = std::move(actions);
}

void Layer::addAnimation(const Ref<Animation>& animation, const std::string& key) {
  if (!animation) return;
  addAnimation(animation->copy(), key);
}

void Layer::addAnimation(Ref<Animation>&& animation, const std::string& key) {
  if (!animation) return;
  // A reference that someone else holds could change the animation later:
  // the layer keeps a copy of its own then.
  Ref<Animation> copy = animation.use_count() == 1 ? std::move(animation) : animation->copy();
  if (!copy) return;
  if (copy->beginTime() == 0) copy->setBeginTime(CurrentMediaTime());
  int prop = kPropNone;
  if (auto* property = dynamic_cast<const PropertyAnimation*>(copy.get())) {
    prop = PropForKeyPath(property->keyPath());
  }
  LayerNode& n = *node_;
  WillChangeProp(n, kPropAnimations);
  auto& list = n.model.animations;
  // A key that is present is replaced; the new animation counts as the
  // newest in the order of addition.
  std::erase_if(list, [&](const AnimationEntry& e) { return e.key == key; });
  list.push_back({key, copy, prop});
  MarkChanged(n, kPropAnimations);
  if (copy->isRemovedOnCompletion()) NoteRemovableAnimation(n);
}

void Layer::removeAnimation(const std::string& key) {
  LayerNode& n = *node_;
  auto& list = n.model.animations;
  auto it =
      std::find_if(list.begin(), list.end(), [&](const AnimationEntry& e) { return e.key == key; });
  if (it == list.end()) return;
  WillChangeProp(n, kPropAnimations);
  ReleaseLater(std::move(it->animation));
  list.erase(it);
  MarkChanged(n, kPropAnimations);
}

void Layer::removeAllAnimations() {
  LayerNode& n = *node_;
  if (n.model.animations.empty()) return;
  WillChangeProp(n, kPropAnimations);
  n.model.animations.clear();
  MarkChanged(n, kPropAnimations);
}

std::vector<std::string> Layer::animationKeys() const {
  std::vector<std::string> keys;
  keys.reserve(node_->model.animations.size());
  for (const auto& e : node_->model.animations) keys.push_back(e.key);
  return keys;
}

Ref<const Animation> Layer::animationForKey(const std::string& key) const {
  for (const auto& e : node_->model.animations) {
    if (e.key == key) return e.animation;
  }
  return nullptr;
}

Value Layer::valueForKeyPath(const std::string& keyPath) const {
  if (keyPath == "frame") return frame();
  return PropValue(node_->model, PropForKeyPath(keyPath));
}

// For subclasses that change model state of their own: willChange before,
// didChange after; the change reaches the render tree with the transaction.
void Layer::willChange(const std::string& keyPath) {
  const int prop = PropForKeyPath(keyPath);
  if (prop == kPropNone) return;
  node_->changeOld.emplace_back(keyPath,
                                ActionsMayRun(*this) ? OldPresentation(*node_, prop) : Value{});
  WillChangeProp(*node_, prop);
}

void Layer::didChange(const std::string& keyPath) {
  const int prop = PropForKeyPath(keyPath);
  if (prop == kPropNone) return;
  auto& olds = node_->changeOld;
  auto it =
      std::find_if(olds.rbegin(), olds.rend(), [&](const auto& e) { return e.first == keyPath; });
  Value old = (it != olds.rend()) ? it->second : Value{};
  if (it != olds.rend()) olds.erase(std::next(it).base());
  MarkChanged(*node_, prop);
  if (ActionsMayRun(*this)) RunAction(*this, keyPath, prop, old);
}

// ---- Shape and Metal layers ---------------------------------------------------------

ShapeLayer::ShapeLayer() {
  node().kind = LayerKind::Shape;
}
Ref<ShapeLayer> ShapeLayer::Create() {
  return std::make_shared<ShapeLayer>();
}

Ref<Path> ShapeLayer::path() const {
  return node().model.path;
}
void ShapeLayer::setPath(Ref<Path> p) {
  SetModel(*this, kPropPath, &LayerProps::path, std::move(p));
}

FillRule ShapeLayer::fillRule() const {
  return node().model.fillRule;
}
void ShapeLayer::setFillRule(FillRule r) {
  SetModel(*this, kPropFillRule, &LayerProps::fillRule, r);
}

std::optional<Color> ShapeLayer::fillColor() const {
  return node().model.fillColor;
}
void ShapeLayer::setFillColor(std::optional<Color> c) {
  SetModel(*this, kPropFillColor, &LayerProps::fillColor, std::move(c));
}

MetalLayer::MetalLayer() {
  node().kind = LayerKind::Metal;
}
Ref<MetalLayer> MetalLayer::Create() {
  return std::make_shared<MetalLayer>();
}

Ref<ColorSpace> MetalLayer::colorspace() const {
  return node().model.colorspace;
}
void MetalLayer::setColorspace(Ref<ColorSpace> s) {
  SetModel(*this, kPropColorspace, &LayerProps::colorspace, std::move(s));
}

}  // namespace platform
