// Animations: basic (from-to, linear) and keyframe (discrete and linear)
// animations, their timing on the media clock and their values.
//
// Models: absolute begin times, duration (0 means 0.25 s; an infinite one
// holds the animation at its start for ever), repeat count (0
// means once, fractions and infinity allowed), fill modes and removal on
// completion; discrete key frames (n values, n + 1 key times) looked up by
// binary search, linear key frames (n values, n key times) interpolated
// component by component. Leaves out: timing functions other than linear,
// speed, time offset, autoreverse, paced and cubic calculation modes.

#include <algorithm>
#include <cmath>
#include <ranges>
#include <typeinfo>

#include "layer_node.h"

namespace platform {

Ref<BasicAnimation> BasicAnimation::Create(std::string keyPath) {
  auto a = std::make_shared<BasicAnimation>();
  a->setKeyPath(std::move(keyPath));
  return a;
}

Ref<KeyframeAnimation> KeyframeAnimation::Create(std::string keyPath) {
  auto a = std::make_shared<KeyframeAnimation>();
  a->setKeyPath(std::move(keyPath));
  return a;
}

// Out of line, so that what animations share is made (and its deleter lives)
// in this library, whichever library built the values.
const KeyframeValues& KeyframeAnimation::values() const {
  static const KeyframeValues* const empty = new KeyframeValues;
  return values_ ? *values_ : *empty;
}

void KeyframeAnimation::setValues(KeyframeValues v) {
  values_ = std::make_shared<const KeyframeValues>(std::move(v));
}

void KeyframeAnimation::setSharedValues(std::shared_ptr<const KeyframeValues> v) {
  values_ = std::move(v);
}

const std::vector<double>& KeyframeAnimation::keyTimes() const {
  static const std::vector<double>* const empty = new std::vector<double>;
  return keyTimes_ ? *keyTimes_ : *empty;
}

void KeyframeAnimation::setKeyTimes(std::vector<double> k) {
  keyTimes_ = std::make_shared<const std::vector<double>>(std::move(k));
}

void KeyframeAnimation::setSharedKeyTimes(std::shared_ptr<const std::vector<double>> k) {
  keyTimes_ = std::move(k);
}

Ref<Animation> KeyframeAnimation::copy() const {
  return std::make_shared<KeyframeAnimation>(*this);
}

// ---- Keyframe values ------------------------------------------------------------

KeyframeValues::KeyframeValues(std::vector<Value> values)
    : form_(values.empty() ? Form::Empty : Form::Values),
      count_(values.size()),
      values_(std::move(values)) {}

KeyframeValues::KeyframeValues(std::initializer_list<Value> values)
    : KeyframeValues(std::vector<Value>(values)) {}

KeyframeValues KeyframeValues::InBlock(std::shared_ptr<const double[]> block, const double* first,
                                       Packing packing, size_t count) {
  KeyframeValues list;
  if (!block || !first || count == 0) return list;
  list.form_ = Form::Block;
  list.blockForm_ = packing == Packing::Numbers ? Form::Numbers
                    : packing == Packing::Rects ? Form::Rects
                                                : Form::Affine;
  list.count_ = count;
  list.block_ = std::move(block);
  list.first_ = first;
  return list;
}

void KeyframeValues::reserve(size_t n) {
  // Before the first value the form is not known; the first one reserves.
  // A list in a block reserves when an append copies it out.
  if (form_ == Form::Empty || form_ == Form::Block) {
    reserved_ = n;
  } else if (form_ == Form::Values) {
    values_.reserve(n);
  } else {
    packed_.reserve(n * DoublesPer(form_));
  }
}

void KeyframeValues::unpack() {
  std::vector<Value> all;
  all.reserve(count_ + 1);
  for (size_t i = 0; i < count_; ++i) all.push_back((*this)[i]);
  all.reserve(std::max(all.capacity(), reserved_));
  values_ = std::move(all);
  packed_ = {};
  block_.reset();
  first_ = nullptr;
  form_ = Form::Values;
}

void KeyframeValues::appendOther(const Value& v) {
  if (form_ != Form::Values) unpack();
  values_.push_back(v);
  ++count_;
}

void KeyframeValues::appendOtherRect(double x, double y, double width, double height) {
  appendOther(Rect{{x, y}, {width, height}});
}

void KeyframeValues::appendOtherAffine(double a, double b, double c, double d, double tx,
                                       double ty) {
  appendOther(Transform3DMakeAffineTransform({a, b, c, d, tx, ty}));
}

void KeyframeValues::append(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return append(*d);
  if (const auto* r = std::get_if<Rect>(&v)) return append(*r);
  if (const auto* t = std::get_if<Transform3D>(&v)) return append(*t);
  appendOther(v);
}

Value KeyframeValues::operator[](size_t i) const {
  const bool inBlock = form_ == Form::Block;
  const double* packed = inBlock ? first_ : packed_.data();
  switch (inBlock ? blockForm_ : form_) {
    case Form::Numbers:
      return packed[i];
    case Form::Rects: {
      const double* p = &packed[i * DoublesPer(Form::Rects)];
      return Rect{{p[0], p[1]}, {p[2], p[3]}};
    }
    case Form::Affine: {
      const double* p = &packed[i * DoublesPer(Form::Affine)];
      Transform3D t;  // the identity
      t.m11 = p[0], t.m12 = p[1], t.m21 = p[2], t.m22 = p[3], t.m41 = p[4], t.m42 = p[5];
      return t;
    }
    case Form::Values:
      return values_[i];
    case Form::Empty:
    case Form::Block:
      break;
  }
  return std::monostate{};
}

const Value* KeyframeValues::at(size_t i, Value& scratch) const {
  if (form_ == Form::Values) return &values_[i];
  scratch = (*this)[i];
  return &scratch;
}

double EffectiveDuration(const Animation& a) {
  const double d = a.duration();
  // An infinite duration never gets past its start; 0, negative and NaN
  // stand for the default.
  return d > 0 ? d : 0.25;
}

static double Repetitions(const Animation& a) {
  const double n = a.repeatCount();
  if (std::isinf(n) && n > 0) return n;
  return (n > 0) ? n : 1.0;  // 0, negative and NaN mean once
}

double EndTime(const Animation& a) {
  const double n = Repetitions(a);
  if (std::isinf(n)) return n;
  return a.beginTime() + EffectiveDuration(a) * n;
}

std::optional<double> ActiveProgress(const Animation& a, double t) {
  const double begin = a.beginTime();
  const double d = EffectiveDuration(a);
  const FillMode fill = a.fillMode();
  if (t < begin) {
    if (fill == FillMode::Backwards || fill == FillMode::Both) return 0.0;
    return std::nullopt;
  }
  const double n = Repetitions(a);
  const double end = EndTime(a);
  if (t >= end) {
    // A finished animation that is removed on completion counts for nothing,
    // also before the end-of-turn sweep takes it off the layer.
    if (a.isRemovedOnCompletion()) return std::nullopt;
    if (fill != FillMode::Forwards && fill != FillMode::Both) return std::nullopt;
    const double whole = std::floor(n);
    return (n > whole) ? n - whole : 1.0;  // where the last repetition stopped
  }
  const double elapsed = (t - begin) / d;  // 0 for ever when d is infinite
  return elapsed - std::floor(elapsed);
}

// ---- Interpolation --------------------------------------------------------------

static double Lerp(double a, double b, double f) {
  return a + (b - a) * f;
}

static Color LerpColor(const Color& a, const Color& b, double f) {
  Color c = a;
  c.red = Lerp(a.red, b.red, f);
  c.green = Lerp(a.green, b.green, f);
  c.blue = Lerp(a.blue, b.blue, f);
  c.alpha = Lerp(a.alpha, b.alpha, f);
  return c;
}

Value Interpolate(const Value& a, const Value& b, double f) {
  if (a.index() == b.index()) {
    if (auto* x = std::get_if<double>(&a)) return Lerp(*x, std::get<double>(b), f);
    if (auto* p = std::get_if<Point>(&a)) {
      const Point& q = std::get<Point>(b);
      return Point{Lerp(p->x, q.x, f), Lerp(p->y, q.y, f)};
    }
    if (auto* s = std::get_if<Size>(&a)) {
      const Size& z = std::get<Size>(b);
      return Size{Lerp(s->width, z.width, f), Lerp(s->height, z.height, f)};
    }
    if (auto* r = std::get_if<Rect>(&a)) {
      const Rect& q = std::get<Rect>(b);
      return Rect{{Lerp(r->origin.x, q.origin.x, f), Lerp(r->origin.y, q.origin.y, f)},
                  {Lerp(r->size.width, q.size.width, f), Lerp(r->size.height, q.size.height, f)}};
    }
    if (auto* m = std::get_if<Transform3D>(&a)) {
      const Transform3D& n = std::get<Transform3D>(b);
      const double* ma = &m->m11;
      const double* mb = &n.m11;
      Transform3D out;
      double* mo = &out.m11;
      for (int i = 0; i < 16; ++i) mo[i] = Lerp(ma[i], mb[i], f);
      return out;
    }
    if (auto* c = std::get_if<std::optional<Color>>(&a)) {
      const std::optional<Color>& from = *c;
      const std::optional<Color>& to = std::get<std::optional<Color>>(b);
      if (from && to) return std::optional<Color>(LerpColor(*from, *to, f));
      // A missing colour interpolates as the other one made transparent.
      if (from) {
        Color clear = *from;
        clear.alpha = 0;
        return std::optional<Color>(LerpColor(*from, clear, f));
      }
      if (to) {
        Color clear = *to;
        clear.alpha = 0;
        return std::optional<Color>(LerpColor(clear, *to, f));
      }
      return std::optional<Color>();
    }
  }
  return f < 0.5 ? a : b;
}

// ---- Sampling -------------------------------------------------------------------

static const Value* SampleDiscrete(const KeyframeAnimation& k, double p, Value& scratch) {
  const auto& values = k.values();
  const size_t n = values.size();
  const auto& times = k.keyTimes();
  size_t i;
  if (times.size() == n + 1) {
    // Value i from key time i up to key time i + 1; the last one stays.
    auto it = std::upper_bound(times.begin(), times.end(), p);
    i = (it == times.begin()) ? 0 : static_cast<size_t>(it - times.begin()) - 1;
  } else {
    i = static_cast<size_t>(std::floor(p * static_cast<double>(n)));
  }
  return values.at(std::min(i, n - 1), scratch);
}

static const Value* SampleLinear(const KeyframeAnimation& k, double p, Value& scratch) {
  const auto& values = k.values();
  const size_t n = values.size();
  if (n == 1) return values.at(0, scratch);
  // Without n key times the values are spread evenly.
  const auto& given = k.keyTimes();
  const bool even = given.size() != n;
  const auto time = [&](size_t i) {
    return even ? static_cast<double>(i) / static_cast<double>(n - 1) : given[i];
  };
  if (p <= time(0)) return values.at(0, scratch);
  if (p >= time(n - 1)) return values.at(n - 1, scratch);
  // The first key time after p (a binary search over the indices; clang's
  // ranges do not take libstdc++'s iota view, and the fuzz build uses clang).
  size_t hi = 1, past = n - 1;
  while (hi < past) {
    const size_t mid = hi + (past - hi) / 2;
    if (time(mid) > p) past = mid; else hi = mid + 1;
  }
  const size_t lo = hi - 1;
  const double span = time(hi) - time(lo);
  const double f = span > 0 ? (p - time(lo)) / span : 1.0;
  scratch = Interpolate(values[lo], values[hi], f);
  return &scratch;
}

const Value* SampleAt(const PropertyAnimation& a, double progress, const PresentedProps& underlying,
                      int prop, Value& scratch) {
  // The exact type is compared first: every frame samples every animation,
  // and a cast walks the class hierarchy where this is one comparison.
  const std::type_info& type = typeid(a);
  const KeyframeAnimation* key = nullptr;
  const BasicAnimation* basic = nullptr;
  if (type == typeid(KeyframeAnimation)) {
    key = static_cast<const KeyframeAnimation*>(&a);
  } else if (type == typeid(BasicAnimation)) {
    basic = static_cast<const BasicAnimation*>(&a);
  } else {  // a subclass of either, or neither
    basic = dynamic_cast<const BasicAnimation*>(&a);
    if (!basic) key = dynamic_cast<const KeyframeAnimation*>(&a);
  }
  if (basic) {
    const Value& from = basic->fromValue();
    const Value& to = basic->toValue();
    const bool fromMissing = std::holds_alternative<std::monostate>(from);
    const bool toMissing = std::holds_alternative<std::monostate>(to);
    if (!fromMissing && !toMissing) {
      scratch = Interpolate(from, to, progress);
    } else {
      const Value under = PropValue(underlying, prop);
      scratch = Interpolate(fromMissing ? under : from, toMissing ? under : to, progress);
    }
    return &scratch;
  }
  if (key) {
    if (key->values().empty()) return nullptr;
    if (key->calculationMode() == CalculationMode::Discrete) {
      return SampleDiscrete(*key, progress, scratch);
    }
    return SampleLinear(*key, progress, scratch);
  }
  return nullptr;
}

}  // namespace platform
