// Layers, animations and transactions.
//
// Models: a model tree that plug-ins edit and a render tree that the
// compositor draws. Changes reach the render tree when the outermost explicit
// transaction commits; changes made outside any transaction join an implicit
// transaction that commits at the end of the current main-loop turn or at
// Transaction::Flush(). A change to a layer whose tree is shown (hosted by a
// view in a window) made while actions are not disabled runs the layer's
// action for that key: none when the actions table maps the key to the null
// action, else an implicit animation of 0.25 s from the old value (added
// under the key path as key). Animations have absolute begin times on the
// media clock (clock.h); a begin time of 0 means "when added".
//
// Presentation value of a property at media time t: the model value, replaced
// by every animation of that key path that is active at t, in the order of
// addition (the latest wins). addAnimation with a key that is present
// replaces that animation. Animations that are removed on completion leave
// the layer at the end of the main-loop turn after they end, and count for
// nothing from their end on.
//
// Key paths: "bounds", "position", "anchorPoint", "transform", "opacity",
// "contentsRect", "backgroundColor", "contents", "hidden", "masksToBounds",
// "geometryFlipped", "sublayers", "mask", "contentsGravity",
// "minificationFilter", "magnificationFilter", and for shape
// layers "path", "fillColor", "fillRule".
//
// Leaves out: timing functions other than linear, speed and time offset,
// autoreverse, sublayer transforms, z ordering, shadows, borders, filters.
// Main thread only.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base.h"
#include "platform/graphics.h"

namespace platform {

// A value of a layer property or of an animation. Numbers (opacity, flags)
// are doubles.
using Value = std::variant<std::monostate, double, Point, Size, Rect, Transform3D,
                           std::optional<Color>, Ref<Image>, Ref<Path>>;

// ---- Animations ---------------------------------------------------------------

enum class FillMode { Removed, Forwards, Backwards, Both };
enum class CalculationMode { Linear, Discrete };

// An action is what a layer runs when one of its properties changes. Actions
// tables map a key to an action; a key mapped to null is the null action.
class PLATFORM_API Action {
 public:
  virtual ~Action() = default;
};

class PLATFORM_API Animation : public Action {
 public:
  // Begin time in media-clock seconds; 0 means the time it is added.
  double beginTime() const { return beginTime_; }
  void setBeginTime(double t) { beginTime_ = t; }
  // Seconds of one repetition; 0 means 0.25.
  double duration() const { return duration_; }
  void setDuration(double d) { duration_ = d; }
  // 0 means once; infinity repeats for ever.
  float repeatCount() const { return repeatCount_; }
  void setRepeatCount(float n) { repeatCount_ = n; }
  FillMode fillMode() const { return fillMode_; }
  void setFillMode(FillMode m) { fillMode_ = m; }
  bool isRemovedOnCompletion() const { return removedOnCompletion_; }
  void setRemovedOnCompletion(bool r) { removedOnCompletion_ = r; }

  virtual Ref<Animation> copy() const = 0;

 private:
  double beginTime_ = 0;
  double duration_ = 0;
  float repeatCount_ = 0;
  FillMode fillMode_ = FillMode::Removed;
  bool removedOnCompletion_ = true;
};

class PLATFORM_API PropertyAnimation : public Animation {
 public:
  const std::string& keyPath() const { return keyPath_; }
  void setKeyPath(std::string k) { keyPath_ = std::move(k); }

 private:
  std::string keyPath_;
};

// From one value to another, linearly.
class PLATFORM_API BasicAnimation : public PropertyAnimation {
 public:
  static Ref<BasicAnimation> Create(std::string keyPath);
  const Value& fromValue() const { return from_; }
  void setFromValue(Value v) { from_ = std::move(v); }
  const Value& toValue() const { return to_; }
  void setToValue(Value v) { to_ = std::move(v); }
  Ref<Animation> copy() const override { return std::make_shared<BasicAnimation>(*this); }

 private:
  Value from_, to_;
};

// The values of a keyframe animation, in order. A track of a few thousand
// numbers, rectangles or affine transforms is kept packed (8, 32 or 48 bytes
// a value instead of a whole Value each), and reads back as the same Values;
// a list of any other values is kept as it is.
class PLATFORM_API KeyframeValues {
 public:
  KeyframeValues() = default;
  KeyframeValues(std::vector<Value> values);  // NOLINT: a list of Values converts
  KeyframeValues(std::initializer_list<Value> values);

  void reserve(size_t n);
  // Inline: a chunk's tracks append tens of thousands of values.
  void append(double number) {
    if (form_ == Form::Empty) begin(Form::Numbers);
    if (form_ == Form::Numbers) {
      packed_.push_back(number);
      ++count_;
    } else {
      appendOther(number);
    }
  }
  void append(const Rect& r) { appendRect(r.origin.x, r.origin.y, r.size.width, r.size.height); }
  // The same from its parts, which stay in registers: a chunk's tracks.
  void appendRect(double x, double y, double width, double height) {
    if (form_ == Form::Empty) begin(Form::Rects);
    if (form_ == Form::Rects) {
      packed_.push_back(x), packed_.push_back(y);
      packed_.push_back(width), packed_.push_back(height);
      ++count_;
    } else {
      appendOtherRect(x, y, width, height);
    }
  }
  void append(const Transform3D& t) {
    const bool affine = IsAffineForm(t);
    if (form_ == Form::Empty && affine) begin(Form::Affine);
    if (form_ == Form::Affine && affine) {
      packed_.push_back(t.m11), packed_.push_back(t.m12), packed_.push_back(t.m21);
      packed_.push_back(t.m22), packed_.push_back(t.m41), packed_.push_back(t.m42);
      ++count_;
    } else {
      appendOther(t);
    }
  }
  // The 3D form of the affine transform (a, b, c, d, tx, ty), as
  // Transform3DMakeAffineTransform makes it, from its parts: a chunk's
  // transform tracks. (Parts in registers: a value made on the stack and
  // read back in wider loads stalls the store forwarding.)
  void appendAffine(double a, double b, double c, double d, double tx, double ty) {
    if (form_ == Form::Empty) begin(Form::Affine);
    if (form_ == Form::Affine) {
      packed_.push_back(a), packed_.push_back(b), packed_.push_back(c);
      packed_.push_back(d), packed_.push_back(tx), packed_.push_back(ty);
      ++count_;
    } else {
      appendOtherAffine(a, b, c, d, tx, ty);
    }
  }
  void append(const Value& value);

  // How the values of a packed list lie: numbers one double each,
  // rectangles four (x, y, width, height), affine transforms six (a, b, c,
  // d, tx, ty, read back in the 3D form Transform3DMakeAffineTransform
  // makes of them).
  enum class Packing : uint8_t { Numbers, Rects, Affine };
  // A list of count values laid out as packing from first on, inside a block
  // that several lists share (the tracks of one chunk, written in place, so
  // that they are made and freed as one). The list keeps the block alive; an
  // append copies its values out first. Empty without a block or a first.
  static KeyframeValues InBlock(std::shared_ptr<const double[]> block, const double* first,
                                Packing packing, size_t count);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Value operator[](size_t i) const;
  // Value i: a pointer into the list when it keeps Values as they are, else
  // scratch, which then holds it.
  const Value* at(size_t i, Value& scratch) const;

 private:
  // Block: packed in a shared block, as blockForm_ (no append goes there).
  enum class Form : uint8_t { Empty, Numbers, Rects, Affine, Values, Block };
  // The 3D form of an affine transform: every entry outside the 2D part is
  // exactly that of the identity (bit for bit, so -0.0 stays in a Value).
  static bool IsAffineForm(const Transform3D& t) {
    const auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
    constexpr uint64_t kZero = 0, kOne = 0x3FF0000000000000u;
    return (bits(t.m13) | bits(t.m14) | bits(t.m23) | bits(t.m24) | bits(t.m31) | bits(t.m32) |
            bits(t.m34) | bits(t.m43)) == kZero &&
           bits(t.m33) == kOne && bits(t.m44) == kOne;
  }
  // How many doubles a value of a packed form takes.
  static constexpr size_t DoublesPer(Form form) {
    return form == Form::Numbers ? 1 : form == Form::Rects ? 4 : 6;
  }
  // The first value fixes the packed form, with room for the reserved count.
  void begin(Form form) {
    form_ = form;
    packed_.reserve(reserved_ * DoublesPer(form));
  }
  void unpack();  // to Form::Values
  void appendOther(const Value& value);
  void appendOtherRect(double x, double y, double width, double height);
  void appendOtherAffine(double a, double b, double c, double d, double tx, double ty);

  Form form_ = Form::Empty;
  Form blockForm_ = Form::Empty;  // Form::Block: the packed form inside the block
  size_t count_ = 0;
  size_t reserved_ = 0;         // values reserved before the form was known
  std::vector<double> packed_;  // 1, 4 or 6 doubles a value
  std::vector<Value> values_;   // Form::Values
  std::shared_ptr<const double[]> block_;  // Form::Block: the shared block
  const double* first_ = nullptr;          // Form::Block: the first value in it
};

// Discrete: n values and n + 1 key times, value i from key time i to i + 1.
// Linear: n values and n key times, interpolated between neighbours
// (component by component for transforms, rectangles and colours).
// Without key times the values are spread evenly.
class PLATFORM_API KeyframeAnimation : public PropertyAnimation {
 public:
  static Ref<KeyframeAnimation> Create(std::string keyPath);
  const KeyframeValues& values() const;
  void setValues(KeyframeValues v);
  // Values that several owners may share (the tracks of one chunk keep their
  // lists together); whoever made them never changes them afterwards.
  void setSharedValues(std::shared_ptr<const KeyframeValues> v);
  const std::vector<double>& keyTimes() const;
  void setKeyTimes(std::vector<double> k);
  // Key times that several animations share (the tracks of one chunk): no
  // copy is made.
  void setSharedKeyTimes(std::shared_ptr<const std::vector<double>> k);
  CalculationMode calculationMode() const { return mode_; }
  void setCalculationMode(CalculationMode m) { mode_ = m; }
  // Copies share the values and key times, which are only ever replaced
  // whole, so adding an animation to a layer copies no key frames.
  Ref<Animation> copy() const override;

 private:
  std::shared_ptr<const KeyframeValues> values_;
  std::shared_ptr<const std::vector<double>> keyTimes_;
  CalculationMode mode_ = CalculationMode::Linear;
};

inline constexpr float kRepeatForever = std::numeric_limits<float>::infinity();

// ---- Layers -------------------------------------------------------------------

// Key to action; a key mapped to null is the null action (no action at all).
using Actions = std::map<std::string, Ref<Action>>;

enum class ContentsGravity { Resize, ResizeAspectFill, ResizeAspect, Center };
// How contents are sampled when shown larger or smaller than their pixels.
// Linear also averages the pixels a screen pixel covers when shrinking.
enum class ContentsFilter { Linear, Nearest, Trilinear };

struct LayerNode;  // internal: model and render state

class PLATFORM_API Layer : public std::enable_shared_from_this<Layer> {
 public:
  static Ref<Layer> Create();
  Layer();
  virtual ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Geometry. frame is derived from bounds, position, anchor point and (when
  // it is the identity) transform; setting it sets position and bounds size.
  Rect bounds() const;
  void setBounds(const Rect& r);
  Point position() const;
  void setPosition(Point p);
  Point anchorPoint() const;  // unit coordinates of the bounds, default (0.5, 0.5)
  void setAnchorPoint(Point p);
  Rect frame() const;
  void setFrame(const Rect& r);
  Transform3D transform() const;
  void setTransform(const Transform3D& t);
  // Flips the coordinate system of this layer's sublayers: origin top left,
  // y growing down.
  bool isGeometryFlipped() const;
  void setGeometryFlipped(bool f);
  bool masksToBounds() const;
  void setMasksToBounds(bool m);
  // Only the mask's alpha counts; it is laid out in this layer's coordinates.
  Ref<Layer> mask() const;
  void setMask(Ref<Layer> m);

  // Appearance.
  Ref<Image> contents() const;
  void setContents(Ref<Image> image);
  // Unit coordinates of the contents image, default (0, 0, 1, 1). In a
  // y-down space (inside a geometry-flipped layer) y runs down from the
  // image's top row; the unit square's corner (0, 0) shows the rectangle's
  // top-left corner there. Contents always show upright.
  Rect contentsRect() const;
  void setContentsRect(const Rect& r);
  ContentsGravity contentsGravity() const;
  void setContentsGravity(ContentsGravity g);
  // Linear by default, both.
  ContentsFilter minificationFilter() const;
  void setMinificationFilter(ContentsFilter f);
  ContentsFilter magnificationFilter() const;
  void setMagnificationFilter(ContentsFilter f);
  std::optional<Color> backgroundColor() const;
  void setBackgroundColor(std::optional<Color> c);
  float opacity() const;
  void setOpacity(float o);
  bool isHidden() const;
  void setHidden(bool h);

  // The tree.
  Layer* superlayer() const;
  std::vector<Ref<Layer>> sublayers() const;
  void addSublayer(const Ref<Layer>& layer);
  // index is clamped to the number of sublayers.
  void insertSublayer(const Ref<Layer>& layer, unsigned index);
  void removeFromSuperlayer();

  // Actions and animations.
  const Actions& actions() const;
  void setActions(Actions actions);
  // Adds a copy of animation under key (replacing one under the same key;
  // the replacement counts as the newest in the order of addition).
  void addAnimation(const Ref<Animation>& animation, const std::string& key);
  // The same for an animation that nobody else can reach (a temporary): it
  // is taken over instead of copied.
  void addAnimation(Ref<Animation>&& animation, const std::string& key);
  void removeAnimation(const std::string& key);
  void removeAllAnimations();
  std::vector<std::string> animationKeys() const;  // in the order of addition
  Ref<const Animation> animationForKey(const std::string& key) const;

  // Model value under a key path (see above); monostate for an unknown one.
  Value valueForKeyPath(const std::string& keyPath) const;

  LayerNode& node() const { return *node_; }

 protected:
  // Records a model change under keyPath (old value first), runs the action.
  void willChange(const std::string& keyPath);
  void didChange(const std::string& keyPath);

 private:
  std::unique_ptr<LayerNode> node_;
};

enum class FillRule { NonZero, EvenOdd };

class PLATFORM_API ShapeLayer : public Layer {
 public:
  static Ref<ShapeLayer> Create();
  ShapeLayer();
  // In this layer's coordinates.
  Ref<Path> path() const;
  void setPath(Ref<Path> p);
  FillRule fillRule() const;
  void setFillRule(FillRule r);
  // Opaque black by default; nullopt fills nothing.
  std::optional<Color> fillColor() const;
  void setFillColor(std::optional<Color> c);
};

// Stands for the layer that the game renders its frames into.
class PLATFORM_API MetalLayer : public Layer {
 public:
  static Ref<MetalLayer> Create();
  MetalLayer();
  // Null when not set.
  Ref<ColorSpace> colorspace() const;
  void setColorspace(Ref<ColorSpace> s);
};

// ---- Transactions ---------------------------------------------------------------

class PLATFORM_API Transaction {
 public:
  static void Begin();
  // Commits the innermost explicit transaction; the outermost one hands its
  // changes to the render tree.
  static void Commit();
  // Commits the implicit transaction now (and nothing when there is none).
  static void Flush();
  static bool DisableActions();
  static void SetDisableActions(bool disable);
};

}  // namespace platform
