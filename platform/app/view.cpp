// Views: frame and bounds, the subview order, autoresizing, hit testing,
// flipping and layer hosting.
//
// Models: a view's frame is in its superview's coordinates (for the content
// view, the window's, origin bottom left); its own coordinates have their
// origin at the bottom left, or at the top left with y down when isFlipped.
// Autoresizing distributes a size change evenly over the flexible parts of
// each axis. Leaves out: drawing, tracking areas, the responder chain beyond
// the view that is hit.

#include <algorithm>

#include "internal.h"
#include "platform/app.h"
#include "platform/layers.h"

namespace platform {

Ref<View> View::Create(const Rect& frame) {
  return std::make_shared<View>(frame);
}

View::View(const Rect& frame) : frame_(frame), bounds_{{0, 0}, frame.size} {}

View::~View() {
  for (auto& sub : subviews_) sub->superview_ = nullptr;
  if (layer_ && wantsLayer_) detail::SetHostingView(*layer_, nullptr);
}

void View::setFrame(const Rect& frame) {
  const Size old = frame_.size;
  frame_ = frame;
  bounds_.size = frame.size;
  if (old != frame.size) resizeSubviews(old);
}

void View::setBounds(const Rect& bounds) {
  bounds_ = bounds;
}

Window* View::window() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  return v->window_;
}

void View::setWindow(Window* w) {
  window_ = w;
}

void View::addSubview(const Ref<View>& view) {
  addSubview(view, WindowOrderingMode::Above, nullptr);
}

void View::addSubview(const Ref<View>& view, WindowOrderingMode place, const View* relativeTo) {
  if (!view || view.get() == this) return;
  // A copy: view may be the very entry of the old superview's list that
  // removeFromSuperview erases.
  Ref<View> moved = view;
  moved->removeFromSuperview();
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [&](const Ref<View>& v) { return v.get() == relativeTo; });
  if (relativeTo == nullptr || it == subviews_.end()) {
    it = place == WindowOrderingMode::Below ? subviews_.begin() : subviews_.end();
  } else if (place != WindowOrderingMode::Below) {
    ++it;
  }
  subviews_.insert(it, moved);
  moved->superview_ = this;
}

void View::removeFromSuperview() {
  View* parent = superview_;
  if (!parent) return;
  Ref<View> keep = shared_from_this();
  auto& siblings = parent->subviews_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const Ref<View>& v) { return v.get() == this; }),
                 siblings.end());
  superview_ = nullptr;
}

namespace {

// Shares delta among the flexible parts of one axis: the leading margin, the
// size and the trailing margin.
void ResizeAxis(double delta, bool minFlexible, bool sizeFlexible, bool maxFlexible, double& origin,
                double& size) {
  const int parts = int(minFlexible) + int(sizeFlexible) + int(maxFlexible);
  if (parts == 0 || delta == 0) return;
  const double share = delta / parts;
  if (minFlexible) origin += share;
  if (sizeFlexible) size = std::max(0.0, size + share);
}

}  // namespace

void View::resizeSubviews(Size oldSize) {
  const double dw = frame_.size.width - oldSize.width;
  const double dh = frame_.size.height - oldSize.height;
  for (auto& sub : subviews_) {
    const unsigned m = sub->autoresizingMask_;
    if (m == kViewNotSizable) continue;
    Rect f = sub->frame_;
    ResizeAxis(dw, m & kViewMinXMargin, m & kViewWidthSizable, m & kViewMaxXMargin, f.origin.x,
               f.size.width);
    ResizeAxis(dh, m & kViewMinYMargin, m & kViewHeightSizable, m & kViewMaxYMargin, f.origin.y,
               f.size.height);
    sub->setFrame(f);
  }
}

Point View::convertFromSuperview(Point p) const {
  const bool outerFlipped = superview_ ? superview_->isFlipped() : false;
  const double dx = p.x - frame_.origin.x;
  double dy = p.y - frame_.origin.y;
  if (outerFlipped != isFlipped()) dy = frame_.size.height - dy;
  return {dx + bounds_.origin.x, dy + bounds_.origin.y};
}

View* View::hitTest(Point pointInSuperview) {
  if (hidden_) return nullptr;
  const Point local = convertFromSuperview(pointInSuperview);
  if (!bounds_.contains(local)) return nullptr;
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (View* hit = (*it)->hitTest(local)) return hit;
  }
  return this;
}

void View::mouseDown(const Event&) {}
void View::mouseUp(const Event&) {}
void View::scrollWheel(const Event&) {}
void View::magnifyWithEvent(const Event&) {}
void View::rotateWithEvent(const Event&) {}
void View::swipeWithEvent(const Event&) {}
void View::smartMagnifyWithEvent(const Event&) {}
void View::keyDown(const Event&) {}
void View::keyUp(const Event&) {}

void View::setLayer(Ref<Layer> layer) {
  if (layer_ == layer) return;
  if (layer_ && wantsLayer_) detail::SetHostingView(*layer_, nullptr);
  layer_ = std::move(layer);
  if (layer_ && wantsLayer_) detail::SetHostingView(*layer_, this);
}

void View::setWantsLayer(bool wants) {
  if (wants == wantsLayer_) return;
  wantsLayer_ = wants;
  if (layer_) detail::SetHostingView(*layer_, wants ? this : nullptr);
}

}  // namespace platform
