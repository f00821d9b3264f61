// The layer model, transactions, the render tree, implicit animations and
// the presentation of animations over time.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "game_window_fixture.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/layers.h"

using namespace platform;

namespace {

double Num(const Value& v) {
  const double* d = std::get_if<double>(&v);
  EXPECT_TRUE(d) << "not a number (index " << v.index() << ")";
  return d ? *d : NAN;
}

template <class T>
T As(const Value& v) {
  const T* p = std::get_if<T>(&v);
  EXPECT_TRUE(p) << "unexpected value type (index " << v.index() << ")";
  return p ? *p : T{};
}

bool Contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

double Opacity(const Layer& l, double t) {
  return Num(host::PresentationValue(l, "opacity", t));
}

// A layer tree shown in the game window: root hosted by a view over the game
// view.
class ShownTreeTest : public GameWindowTest {
 protected:
  void SetUp() override {
    GameWindowTest::SetUp();
    root = Layer::Create();
    layer = Layer::Create();
    root->addSublayer(layer);
    host = View::Create(gameView->bounds());
    host->setLayer(root);
    host->setWantsLayer(true);
    gameView->addSubview(host, WindowOrderingMode::Above, nullptr);
    host::RunOnce();  // the tree as built reaches the render tree
  }

  Ref<Layer> root, layer;
  Ref<View> host;
};

}  // namespace

// ---- Model values -------------------------------------------------------------

TEST(LayerModel, DefaultValues) {
  Ref<Layer> l = Layer::Create();
  EXPECT_EQ(l->bounds(), kRectZero);
  EXPECT_EQ(l->position(), (Point{0, 0}));
  EXPECT_EQ(l->anchorPoint(), (Point{0.5, 0.5}));
  EXPECT_TRUE(Transform3DIsIdentity(l->transform()));
  EXPECT_EQ(l->opacity(), 1.0f);
  EXPECT_EQ(l->contentsRect(), MakeRect(0, 0, 1, 1));
  EXPECT_EQ(l->contentsGravity(), ContentsGravity::Resize);
  EXPECT_FALSE(l->isHidden());
  EXPECT_FALSE(l->masksToBounds());
  EXPECT_FALSE(l->isGeometryFlipped());
  EXPECT_FALSE(l->backgroundColor().has_value());
  EXPECT_EQ(l->contents(), nullptr);
  EXPECT_EQ(l->mask(), nullptr);
  EXPECT_TRUE(l->sublayers().empty());
  EXPECT_TRUE(l->animationKeys().empty());
  EXPECT_EQ(As<Point>(l->valueForKeyPath("anchorPoint")), (Point{0.5, 0.5}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(l->valueForKeyPath("noSuchKey")));

  Ref<ShapeLayer> s = ShapeLayer::Create();
  ASSERT_TRUE(s->fillColor().has_value());
  EXPECT_EQ(*s->fillColor(), Color::RGBA(0, 0, 0, 1));
  EXPECT_EQ(s->fillRule(), FillRule::NonZero);
  EXPECT_EQ(s->path(), nullptr);

  Ref<MetalLayer> m = MetalLayer::Create();
  EXPECT_EQ(m->colorspace(), nullptr);
  m->setColorspace(ColorSpace::CreateWithName(kColorSpaceDisplayP3));
  ASSERT_TRUE(m->colorspace());
  EXPECT_EQ(m->colorspace()->name(), kColorSpaceDisplayP3);
}

TEST(LayerModel, FrameFollowsBoundsPositionAndAnchor) {
  const struct {
    const char* name;
    Rect bounds;
    Point position, anchor;
    Rect frame;
  } kCases[] = {
      {"centre anchor", MakeRect(0, 0, 40, 20), {100, 50}, {0.5, 0.5}, MakeRect(80, 40, 40, 20)},
      {"origin anchor", MakeRect(0, 0, 40, 20), {100, 50}, {0, 0}, MakeRect(100, 50, 40, 20)},
      {"far anchor", MakeRect(0, 0, 40, 20), {100, 50}, {1, 1}, MakeRect(60, 30, 40, 20)},
      {"bounds origin does not move the frame",
       MakeRect(7, 9, 40, 20),
       {100, 50},
       {0, 0},
       MakeRect(100, 50, 40, 20)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<Layer> l = Layer::Create();
    l->setBounds(c.bounds);
    l->setAnchorPoint(c.anchor);
    l->setPosition(c.position);
    EXPECT_EQ(l->frame(), c.frame);
    // Setting the frame back sets position and bounds size, bounds origin kept.
    l->setFrame(MakeRect(10, 20, 30, 60));
    EXPECT_EQ(l->bounds(), (Rect{c.bounds.origin, {30, 60}}));
    EXPECT_EQ(l->position(), (Point{10 + c.anchor.x * 30, 20 + c.anchor.y * 60}));
    EXPECT_EQ(l->frame(), MakeRect(10, 20, 30, 60));
  }
  // With a transform the frame is the bounding box of the transformed bounds.
  Ref<Layer> l = Layer::Create();
  l->setBounds(MakeRect(0, 0, 10, 10));
  l->setPosition({100, 100});
  l->setTransform(Transform3DMakeScale(2, 3, 1));
  EXPECT_EQ(l->frame(), MakeRect(90, 85, 20, 30));
}

TEST(LayerModel, SublayerOrderInsertAndRemove) {
  Ref<Layer> parent = Layer::Create();
  Ref<Layer> a = Layer::Create(), b = Layer::Create(), c = Layer::Create();
  parent->addSublayer(a);
  parent->addSublayer(b);
  parent->insertSublayer(c, 0);  // at the bottom
  EXPECT_EQ(parent->sublayers(), (std::vector<Ref<Layer>>{c, a, b}));
  parent->insertSublayer(a, 99);  // clamped: moves a to the top
  EXPECT_EQ(parent->sublayers(), (std::vector<Ref<Layer>>{c, b, a}));
  EXPECT_EQ(a->superlayer(), parent.get());

  Ref<Layer> other = Layer::Create();
  other->addSublayer(b);  // leaves its old superlayer
  EXPECT_EQ(parent->sublayers(), (std::vector<Ref<Layer>>{c, a}));
  EXPECT_EQ(b->superlayer(), other.get());
  c->removeFromSuperlayer();
  EXPECT_EQ(parent->sublayers(), (std::vector<Ref<Layer>>{a}));
  EXPECT_EQ(c->superlayer(), nullptr);

  // A layer cannot become its own ancestor.
  a->addSublayer(parent);
  EXPECT_TRUE(a->sublayers().empty());
  parent->addSublayer(parent);
  EXPECT_EQ(parent->sublayers(), (std::vector<Ref<Layer>>{a}));

  // A mask is in no tree: setting it takes it out of its superlayer.
  parent->setMask(a);
  EXPECT_TRUE(parent->sublayers().empty());
  EXPECT_EQ(parent->mask(), a);
  parent->addSublayer(a);  // and making it a sublayer again unsets the mask
  EXPECT_EQ(parent->mask(), nullptr);
}

TEST(LayerModel, DestroyedParentLeavesNoDanglingSuperlayer) {
  Ref<Layer> child = Layer::Create();
  {
    Ref<Layer> parent = Layer::Create();
    parent->addSublayer(child);
    Transaction::Flush();
  }
  EXPECT_EQ(child->superlayer(), nullptr);
  child->setOpacity(0.5f);  // must not touch the dead parent
  Transaction::Flush();
}

TEST(LayerModel, LayersWhoseLastReferenceTheCommitDropsDieSafely) {
  Ref<Layer> parent = Layer::Create();
  std::weak_ptr<Layer> watch;
  {
    Ref<Layer> child = Layer::Create();
    child->addSublayer(Layer::Create());
    parent->addSublayer(child);
    watch = child;
  }
  Transaction::Flush();
  ASSERT_FALSE(watch.expired());  // the model and the render tree hold it
  Transaction::Begin();
  watch.lock()->setOpacity(0.5f);  // pending in this transaction too
  watch.lock()->removeFromSuperlayer();
  EXPECT_FALSE(watch.expired()) << "the render tree still shows it";
  Transaction::Commit();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(host::RenderSublayers(*parent).empty());
}

// ---- Transactions and the render tree ---------------------------------------------

TEST(Transactions, OutermostCommitReachesTheRenderTree) {
  Ref<Layer> l = Layer::Create();
  Transaction::Flush();
  Transaction::Begin();
  Transaction::Begin();
  l->setOpacity(0.5f);
  l->setPosition({3, 4});
  Transaction::Commit();  // inner: not yet in the render tree
  EXPECT_EQ(Num(host::RenderValue(*l, "opacity")), 1.0);
  EXPECT_EQ(As<Point>(host::RenderValue(*l, "position")), (Point{0, 0}));
  EXPECT_EQ(l->opacity(), 0.5f);  // the model has it at once
  Transaction::Commit();
  EXPECT_EQ(Num(host::RenderValue(*l, "opacity")), 0.5);
  EXPECT_EQ(As<Point>(host::RenderValue(*l, "position")), (Point{3, 4}));
}

TEST(Transactions, ChangesOutsideATransactionWaitForFlush) {
  Ref<Layer> l = Layer::Create();
  l->setBounds(MakeRect(0, 0, 5, 5));
  EXPECT_EQ(As<Rect>(host::RenderValue(*l, "bounds")), kRectZero);
  Transaction::Flush();
  EXPECT_EQ(As<Rect>(host::RenderValue(*l, "bounds")), MakeRect(0, 0, 5, 5));
  Transaction::Flush();  // nothing pending: nothing changes
  EXPECT_EQ(As<Rect>(host::RenderValue(*l, "bounds")), MakeRect(0, 0, 5, 5));
}

TEST_F(GameWindowTest, ChangesOutsideATransactionReachTheRenderTreeAtTheEndOfTheTurn) {
  Ref<Layer> parent = Layer::Create(), child = Layer::Create();
  parent->addSublayer(child);
  child->setHidden(true);
  EXPECT_TRUE(host::RenderSublayers(*parent).empty());
  EXPECT_EQ(Num(host::RenderValue(*child, "hidden")), 0.0);
  host::RunOnce();
  EXPECT_EQ(host::RenderSublayers(*parent), (std::vector<Ref<Layer>>{child}));
  EXPECT_EQ(Num(host::RenderValue(*child, "hidden")), 1.0);
  // Removal reaches the render tree the same way.
  child->removeFromSuperlayer();
  EXPECT_EQ(host::RenderSublayers(*parent).size(), 1u);
  host::RunOnce();
  EXPECT_TRUE(host::RenderSublayers(*parent).empty());
}

TEST(Transactions, FlushInsideAnExplicitTransactionCommitsOnlyImplicitChanges) {
  Ref<Layer> l = Layer::Create();
  l->setOpacity(0.5f);  // implicit
  l->setPosition({1, 1});
  Transaction::Begin();
  l->setOpacity(0.25f);  // explicit, over a pending implicit change
  l->setBounds(MakeRect(0, 0, 9, 9));
  Transaction::Flush();
  EXPECT_EQ(Num(host::RenderValue(*l, "opacity")), 0.5);
  EXPECT_EQ(As<Point>(host::RenderValue(*l, "position")), (Point{1, 1}));
  EXPECT_EQ(As<Rect>(host::RenderValue(*l, "bounds")), kRectZero);
  Transaction::Commit();
  EXPECT_EQ(Num(host::RenderValue(*l, "opacity")), 0.25);
  EXPECT_EQ(As<Rect>(host::RenderValue(*l, "bounds")), MakeRect(0, 0, 9, 9));

  // The explicit commit supersedes an implicit change of the same property.
  l->setOpacity(0.75f);
  Transaction::Begin();
  l->setOpacity(0.125f);
  Transaction::Commit();
  Transaction::Flush();
  EXPECT_EQ(Num(host::RenderValue(*l, "opacity")), 0.125);
}

TEST(Transactions, DisableActionsBelongsToTheInnermostTransaction) {
  EXPECT_FALSE(Transaction::DisableActions());
  Transaction::Begin();
  Transaction::SetDisableActions(true);
  Transaction::Begin();
  EXPECT_TRUE(Transaction::DisableActions());  // starts with the enclosing setting
  Transaction::SetDisableActions(false);
  EXPECT_FALSE(Transaction::DisableActions());
  Transaction::Commit();
  EXPECT_TRUE(Transaction::DisableActions());
  Transaction::Commit();
  EXPECT_FALSE(Transaction::DisableActions());
  // Outside any explicit transaction it belongs to the implicit one, which
  // ends at a flush.
  Transaction::SetDisableActions(true);
  EXPECT_TRUE(Transaction::DisableActions());
  Transaction::Flush();
  EXPECT_FALSE(Transaction::DisableActions());
  Transaction::Commit();  // unbalanced: does nothing
  EXPECT_FALSE(Transaction::DisableActions());
}

TEST(Transactions, AnimationsReachTheRenderTreeWithTheCommit) {
  Ref<Layer> l = Layer::Create(), mask = Layer::Create();
  Transaction::Begin();
  l->setMask(mask);
  Ref<BasicAnimation> a = BasicAnimation::Create("opacity");
  a->setBeginTime(5);
  l->addAnimation(a, "fade");
  EXPECT_TRUE(host::RenderAnimationKeys(*l).empty());
  Transaction::Commit();
  EXPECT_EQ(host::RenderAnimationKeys(*l), (std::vector<std::string>{"fade"}));
  Transaction::Begin();
  l->removeAnimation("fade");
  l->setMask(nullptr);
  Transaction::Commit();
  EXPECT_TRUE(host::RenderAnimationKeys(*l).empty());
}

// ---- Implicit animations -------------------------------------------------------------

TEST_F(ShownTreeTest, ImplicitAnimationRunsOnlyWithoutANullActionAndWithActionsEnabled) {
  const struct {
    const char* name;
    bool nullAction;
    bool disable;
    bool expectAnimation;
  } kCases[] = {
      {"plain change", false, false, true},
      {"null action", true, false, false},
      {"actions disabled", false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    layer->removeAllAnimations();
    Transaction::Flush();
    if (c.nullAction) {
      layer->setActions({{"opacity", nullptr}});
    } else {
      layer->setActions({});
    }
    Transaction::Begin();
    Transaction::SetDisableActions(c.disable);
    layer->setOpacity(layer->opacity() == 1.0f ? 0.0f : 1.0f);
    Transaction::Commit();
    EXPECT_EQ(Contains(layer->animationKeys(), "opacity"), c.expectAnimation);
    EXPECT_EQ(Contains(host::RenderAnimationKeys(*layer), "opacity"), c.expectAnimation);
  }
}

TEST_F(ShownTreeTest, ImplicitAnimationGoesFromTheOldPresentationToTheNewValue) {
  const double t0 = CurrentMediaTime();
  layer->setOpacity(0.0f);  // outside any transaction
  host::RunOnce();
  ASSERT_TRUE(Contains(host::RenderAnimationKeys(*layer), "opacity"));
  auto a = std::dynamic_pointer_cast<const BasicAnimation>(layer->animationForKey("opacity"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->beginTime(), t0);
  EXPECT_DOUBLE_EQ(a->duration(), 0.25);
  EXPECT_DOUBLE_EQ(Num(a->fromValue()), 1.0);
  EXPECT_DOUBLE_EQ(Num(a->toValue()), 0.0);
  EXPECT_NEAR(Opacity(*layer, t0 + 0.125), 0.5, 1e-9);
  // It is removed on completion: it counts for nothing from its end on and
  // leaves the layer at the end of the turn after it ended.
  EXPECT_EQ(Opacity(*layer, t0 + 0.25), 0.0);
  host::Advance(0.2);
  EXPECT_TRUE(Contains(layer->animationKeys(), "opacity"));
  host::Advance(0.1);
  EXPECT_FALSE(Contains(layer->animationKeys(), "opacity"));
  EXPECT_FALSE(Contains(host::RenderAnimationKeys(*layer), "opacity"));

  // A second change starts from where the running animation is at that time.
  layer->setOpacity(1.0f);
  host::RunOnce();
  host::AdvanceClock(0.125);
  layer->setOpacity(0.0f);
  a = std::dynamic_pointer_cast<const BasicAnimation>(layer->animationForKey("opacity"));
  ASSERT_TRUE(a);
  EXPECT_NEAR(Num(a->fromValue()), 0.5, 1e-9);
}

TEST_F(ShownTreeTest, EveryKindOfChangeRunsItsActionUnderItsKey) {
  // Interpolated properties animate; the others get a transition under their
  // key that draws nothing.
  Ref<Image> image =
      Image::Create(1, 1, 8, 32, 4, nullptr, BitmapInfo(AlphaInfo::Last), Data::Create(4));
  ASSERT_TRUE(image);
  Ref<ShapeLayer> shape = ShapeLayer::Create();
  Transaction::Begin();
  Transaction::SetDisableActions(true);
  root->addSublayer(shape);
  Transaction::Commit();
  layer->setBounds(MakeRect(0, 0, 4, 4));
  layer->setPosition({5, 5});
  layer->setAnchorPoint({0, 0});
  layer->setTransform(Transform3DMakeScale(2, 2, 1));
  layer->setContentsRect(MakeRect(0, 0, 0.5, 0.5));
  layer->setBackgroundColor(Color::RGBA(1, 0, 0, 1));
  layer->setContents(image);
  layer->setHidden(true);
  shape->setFillColor(Color::RGBA(0, 1, 0, 1));
  shape->setPath(Path::Create());
  const std::vector<std::string> expected = {"bounds",    "position",     "anchorPoint",
                                             "transform", "contentsRect", "backgroundColor",
                                             "contents",  "hidden"};
  EXPECT_EQ(layer->animationKeys(), expected);
  EXPECT_EQ(shape->animationKeys(), (std::vector<std::string>{"fillColor", "path"}));
  EXPECT_EQ(root->animationKeys(), (std::vector<std::string>{}));  // sublayers changed quietly
  host::RunOnce();
  const double t = CurrentMediaTime();
  // The transitions leave the new values in place at once.
  EXPECT_EQ(As<Ref<Image>>(host::PresentationValue(*layer, "contents", t)), image);
  EXPECT_EQ(Num(host::PresentationValue(*layer, "hidden", t)), 1.0);
  // The interpolated ones start from the old values.
  EXPECT_EQ(As<Point>(host::PresentationValue(*layer, "position", t)), (Point{0, 0}));
  EXPECT_EQ(As<Point>(host::PresentationValue(*layer, "position", t + 0.125)), (Point{2.5, 2.5}));
  root->addSublayer(Layer::Create());
  EXPECT_EQ(root->animationKeys(), (std::vector<std::string>{"sublayers"}));
}

TEST_F(ShownTreeTest, AnAnimationInTheActionsTableRunsInsteadOfTheImplicitOne) {
  Ref<BasicAnimation> slow = BasicAnimation::Create("");
  slow->setDuration(2);
  layer->setActions({{"opacity", slow}});
  const double t0 = CurrentMediaTime();
  layer->setOpacity(0.0f);
  host::RunOnce();
  auto a = std::dynamic_pointer_cast<const BasicAnimation>(layer->animationForKey("opacity"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->keyPath(), "opacity");
  EXPECT_DOUBLE_EQ(a->duration(), 2.0);
  EXPECT_NEAR(Opacity(*layer, t0 + 1), 0.5, 1e-9);  // from the old value to the new
}

TEST_F(GameWindowTest, LayersOutsideAShownTreeNeverAnimateImplicitly) {
  Ref<Layer> root = Layer::Create(), layer = Layer::Create();
  root->addSublayer(layer);
  layer->setOpacity(0.5f);
  EXPECT_TRUE(layer->animationKeys().empty()) << "no host at all";

  // Hosted by a view that is in no window: not shown either.
  Ref<View> host = View::Create(gameView->bounds());
  host->setLayer(root);
  host->setWantsLayer(true);
  layer->setOpacity(0.25f);
  EXPECT_TRUE(layer->animationKeys().empty()) << "host view in no window";

  gameView->addSubview(host, WindowOrderingMode::Above, nullptr);
  layer->setOpacity(0.75f);
  EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"opacity"})) << "shown";
  layer->removeAllAnimations();

  host->setWantsLayer(false);  // no longer hosting
  layer->setOpacity(0.125f);
  EXPECT_TRUE(layer->animationKeys().empty()) << "view does not host the tree";

  // A mask belongs to the tree of the layer it masks.
  host->setWantsLayer(true);
  Ref<Layer> mask = Layer::Create();
  Transaction::Begin();
  Transaction::SetDisableActions(true);
  layer->setMask(mask);
  Transaction::Commit();
  mask->setOpacity(0.5f);
  EXPECT_EQ(mask->animationKeys(), (std::vector<std::string>{"opacity"}));
}

// ---- Animations over time ----------------------------------------------------------------

namespace {

Ref<KeyframeAnimation> DiscreteOpacity(std::vector<double> values, double begin, double duration) {
  Ref<KeyframeAnimation> k = KeyframeAnimation::Create("opacity");
  std::vector<Value> vs(values.begin(), values.end());
  std::vector<double> times;
  for (size_t i = 0; i <= values.size(); ++i) times.push_back(double(i) / double(values.size()));
  k->setValues(vs);
  k->setKeyTimes(times);
  k->setCalculationMode(CalculationMode::Discrete);
  k->setBeginTime(begin);
  k->setDuration(duration);
  k->setFillMode(FillMode::Forwards);
  k->setRemovedOnCompletion(false);
  return k;
}

Ref<BasicAnimation> FromTo(double from, double to, double begin, double duration) {
  Ref<BasicAnimation> a = BasicAnimation::Create("opacity");
  a->setFromValue(from);
  a->setToValue(to);
  a->setBeginTime(begin);
  a->setDuration(duration);
  a->setRemovedOnCompletion(false);
  return a;
}

// A layer whose own opacity is 0, with the animations committed.
class AnimationTest : public GameWindowTest {
 protected:
  void SetUp() override {
    GameWindowTest::SetUp();
    layer = Layer::Create();
    layer->setOpacity(0);
    Transaction::Flush();
  }
  void Add(const Ref<Animation>& a, const std::string& key) {
    Transaction::Begin();
    layer->addAnimation(a, key);
    Transaction::Commit();
  }
  Ref<Layer> layer;
};

}  // namespace

TEST_F(AnimationTest, DiscreteKeyframesShowEachValueFromItsKeyTime) {
  // Three frames at 30 per second from media time 100.
  Add(DiscreteOpacity({0.2, 0.4, 0.6}, 100.0, 0.1), "c1o");
  const struct {
    double t;
    double opacity;
  } kSamples[] = {
      {99.9999, 0.0},                                     // before the begin: the layer's own value
      {100.0, 0.2},    {100.0332, 0.2}, {100.0334, 0.4},  // value 1 from 100.0333
      {100.0666, 0.4}, {100.0667, 0.6}, {100.1, 0.6},
      {100.5, 0.6},  // the last value stays (fill forwards)
  };
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.t);
    EXPECT_DOUBLE_EQ(Opacity(*layer, s.t), s.opacity);
  }
}

TEST_F(AnimationTest, LatestActiveAnimationWinsAndRemovalBringsBackTheEarlierOne) {
  Add(DiscreteOpacity({0.2}, 100, 1), "c1o");
  Add(DiscreteOpacity({0.7}, 101, 1), "c2o");
  EXPECT_DOUBLE_EQ(Opacity(*layer, 100.5), 0.2);  // c2 has not begun
  EXPECT_DOUBLE_EQ(Opacity(*layer, 101.5), 0.7);
  EXPECT_DOUBLE_EQ(Opacity(*layer, 105), 0.7);
  // Added last wins even when it began earlier.
  Add(DiscreteOpacity({0.9}, 99, 1), "c3o");
  EXPECT_DOUBLE_EQ(Opacity(*layer, 101.5), 0.9);

  Transaction::Begin();
  layer->removeAnimation("c3o");
  Transaction::Commit();
  EXPECT_DOUBLE_EQ(Opacity(*layer, 101.5), 0.7);
  Transaction::Begin();
  layer->removeAnimation("c2o");
  Transaction::Commit();
  EXPECT_DOUBLE_EQ(Opacity(*layer, 101.5), 0.2);
  Transaction::Begin();
  layer->removeAnimation("nothing here");  // does nothing
  layer->removeAllAnimations();
  Transaction::Commit();
  EXPECT_DOUBLE_EQ(Opacity(*layer, 101.5), 0.0);
  EXPECT_TRUE(host::RenderAnimationKeys(*layer).empty());
}

TEST_F(AnimationTest, AddingUnderAPresentKeyReplacesItAsTheNewest) {
  Add(FromTo(0.1, 0.1, 100, 10), "a");
  Add(FromTo(0.2, 0.2, 100, 10), "b");
  Add(FromTo(0.3, 0.3, 100, 10), "a");
  EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(host::RenderAnimationKeys(*layer), (std::vector<std::string>{"b", "a"}));
  EXPECT_DOUBLE_EQ(Opacity(*layer, 105), 0.3);
}

TEST_F(AnimationTest, AddAnimationTakesACopyAndResolvesBeginTimeZero) {
  Ref<BasicAnimation> a = FromTo(0.5, 0.5, 0, 10);
  Add(a, "a");
  a->setToValue(1.0);  // changing the original later does nothing
  a->setBeginTime(5000);
  Ref<const Animation> stored = layer->animationForKey("a");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored.get(), a.get());
  EXPECT_EQ(stored->beginTime(), kStartTime);  // 0: the time it was added
  EXPECT_DOUBLE_EQ(Opacity(*layer, kStartTime + 5), 0.5);
  EXPECT_EQ(layer->animationForKey("missing"), nullptr);
}

TEST_F(AnimationTest, FillModesBeforeAndAfterTheActiveTime) {
  const struct {
    const char* name;
    FillMode fill;
    double before, after;
  } kCases[] = {
      {"removed", FillMode::Removed, 0.0, 0.0},
      {"forwards", FillMode::Forwards, 0.0, 0.8},
      {"backwards", FillMode::Backwards, 0.4, 0.0},
      {"both", FillMode::Both, 0.4, 0.8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<BasicAnimation> a = FromTo(0.4, 0.8, 200, 2);
    a->setFillMode(c.fill);
    Add(a, "a");
    EXPECT_DOUBLE_EQ(Opacity(*layer, 199), c.before);
    EXPECT_DOUBLE_EQ(Opacity(*layer, 201), 0.6);  // linear halfway
    EXPECT_DOUBLE_EQ(Opacity(*layer, 202), c.after);
    EXPECT_DOUBLE_EQ(Opacity(*layer, 300), c.after);
  }
}

TEST_F(AnimationTest, DurationRepeatCountAndLinearKeyframes) {
  // Duration 0 means 0.25 s.
  Add(FromTo(0, 1, 100, 0), "d");
  EXPECT_DOUBLE_EQ(Opacity(*layer, 100.125), 0.5);
  layer->removeAllAnimations();

  // Linear keyframes repeated for ever: component-wise between neighbours.
  Ref<KeyframeAnimation> pan = KeyframeAnimation::Create("transform");
  const Transform3D k0 = Transform3DMakeScale(1, 1, 1);
  const Transform3D k1 =
      Transform3DConcat(Transform3DMakeScale(3, 3, 1), Transform3DMakeTranslation(40, -20, 0));
  pan->setValues({k0, k1});
  pan->setKeyTimes({0, 1});
  pan->setCalculationMode(CalculationMode::Linear);
  pan->setBeginTime(100);
  pan->setDuration(10);
  pan->setRepeatCount(kRepeatForever);
  Add(pan, "pan");
  for (double cycle : {0.0, 1.0, 1000.0}) {
    SCOPED_TRACE(cycle);
    const Transform3D t =
        As<Transform3D>(host::PresentationValue(*layer, "transform", 100 + cycle * 10 + 2.5));
    EXPECT_NEAR(t.m11, 1.5, 1e-6);
    EXPECT_NEAR(t.m22, 1.5, 1e-6);
    EXPECT_NEAR(t.m41, 10, 1e-6);
    EXPECT_NEAR(t.m42, -5, 1e-6);
    EXPECT_NEAR(t.m33, 1, 1e-6);
  }

  // Three linear key frames at uneven key times; Point interpolation.
  Ref<KeyframeAnimation> move = KeyframeAnimation::Create("position");
  move->setValues({Point{0, 0}, Point{10, 0}, Point{10, 30}});
  move->setKeyTimes({0, 0.25, 1});
  move->setBeginTime(100);
  move->setDuration(4);
  move->setFillMode(FillMode::Forwards);
  move->setRemovedOnCompletion(false);
  Add(move, "move");
  EXPECT_EQ(As<Point>(host::PresentationValue(*layer, "position", 100.5)), (Point{5, 0}));
  EXPECT_EQ(As<Point>(host::PresentationValue(*layer, "position", 102.5)), (Point{10, 15}));
  EXPECT_EQ(As<Point>(host::PresentationValue(*layer, "position", 200)), (Point{10, 30}));

  // A fractional repeat count stops part way through its last repetition.
  Ref<BasicAnimation> half = FromTo(0, 1, 100, 1);
  half->setRepeatCount(1.5f);
  half->setFillMode(FillMode::Forwards);
  Add(half, "half");
  EXPECT_DOUBLE_EQ(Opacity(*layer, 101.25), 0.25);
  EXPECT_DOUBLE_EQ(Opacity(*layer, 150), 0.5);
}

TEST_F(AnimationTest, ColourAndRectangleInterpolateComponentWise) {
  Ref<BasicAnimation> colour = BasicAnimation::Create("backgroundColor");
  colour->setFromValue(std::optional<Color>(Color::RGBA(1, 0, 0, 1)));
  colour->setToValue(std::optional<Color>(Color::RGBA(0, 0, 1, 0.5)));
  colour->setBeginTime(100);
  colour->setDuration(1);
  Add(colour, "c");
  Ref<BasicAnimation> rect = BasicAnimation::Create("contentsRect");
  rect->setFromValue(MakeRect(0, 0, 1, 1));
  rect->setToValue(MakeRect(0.5, 0.5, 0.5, 0.5));
  rect->setBeginTime(100);
  rect->setDuration(1);
  Add(rect, "r");
  const auto c =
      As<std::optional<Color>>(host::PresentationValue(*layer, "backgroundColor", 100.5));
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->red, 0.5);
  EXPECT_DOUBLE_EQ(c->blue, 0.5);
  EXPECT_DOUBLE_EQ(c->alpha, 0.75);
  EXPECT_EQ(As<Rect>(host::PresentationValue(*layer, "contentsRect", 100.5)),
            MakeRect(0.25, 0.25, 0.75, 0.75));
}

TEST_F(AnimationTest, RemovedOnCompletionCountsForNothingAfterItsEndAndLeavesAfterTheTurn) {
  Ref<BasicAnimation> a = FromTo(0.5, 1, kStartTime, 1);
  a->setFillMode(FillMode::Forwards);
  a->setRemovedOnCompletion(true);
  Add(a, "fadeIn");
  Ref<BasicAnimation> kept = FromTo(0.3, 0.3, kStartTime, 1);
  kept->setFillMode(FillMode::Forwards);
  Add(kept, "kept");  // not removed on completion
  Add(a, "fadeIn");   // re-added: newest again
  EXPECT_DOUBLE_EQ(Opacity(*layer, kStartTime + 0.5), 0.75);
  // From its end on it counts for nothing, fill mode or not.
  EXPECT_DOUBLE_EQ(Opacity(*layer, kStartTime + 1), 0.3);
  host::Advance(0.999);
  EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"kept", "fadeIn"}));
  host::Advance(0.01);
  EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(host::RenderAnimationKeys(*layer), (std::vector<std::string>{"kept"}));
  host::Advance(100);
  EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"kept"}));
}

TEST_F(AnimationTest, KeyframeEdgeCases) {
  // No key times: values spread evenly.
  Ref<KeyframeAnimation> even = DiscreteOpacity({0.1, 0.2, 0.3, 0.4}, 100, 4);
  even->setKeyTimes({});
  Add(even, "even");
  EXPECT_DOUBLE_EQ(Opacity(*layer, 101.5), 0.2);
  EXPECT_DOUBLE_EQ(Opacity(*layer, 103.5), 0.4);
  // Linear without key times: key frames at 0, 1/3, 2/3 and 1.
  Ref<KeyframeAnimation> ramp = DiscreteOpacity({0.1, 0.4, 0.7, 1.0}, 100, 3);
  ramp->setKeyTimes({});
  ramp->setCalculationMode(CalculationMode::Linear);
  Add(ramp, "ramp");
  EXPECT_NEAR(Opacity(*layer, 100.5), 0.25, 1e-9);
  EXPECT_NEAR(Opacity(*layer, 102.5), 0.85, 1e-9);
  Transaction::Begin();
  layer->removeAnimation("ramp");
  Transaction::Commit();
  // No values: no effect.
  Ref<KeyframeAnimation> empty = DiscreteOpacity({}, 100, 4);
  Add(empty, "empty");
  EXPECT_DOUBLE_EQ(Opacity(*layer, 101.5), 0.2);
  // A value of the wrong type for the key path: no effect.
  Ref<BasicAnimation> wrong = BasicAnimation::Create("opacity");
  wrong->setFromValue(Point{1, 1});
  wrong->setToValue(Point{2, 2});
  wrong->setBeginTime(100);
  wrong->setDuration(10);
  Add(wrong, "wrong");
  EXPECT_DOUBLE_EQ(Opacity(*layer, 101.5), 0.2);
  // An unknown key path animates nothing.
  Ref<BasicAnimation> unknown = FromTo(1, 1, 100, 10);
  unknown->setKeyPath("shadowOpacity");
  Add(unknown, "unknown");
  EXPECT_DOUBLE_EQ(Opacity(*layer, 101.5), 0.2);
}

TEST_F(AnimationTest, AnInfiniteDurationHoldsTheStartForEver) {
  // Opacity 1 to 0 over an infinite duration: the start, at any time after
  // the begin (not 0.25 s as for a duration of 0).
  Add(FromTo(1, 0, 100, std::numeric_limits<double>::infinity()), "hold");
  for (double t : {100.0, 100.1, 100.2, 100.3, 1e9}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Opacity(*layer, t), 1.0);
  }
  EXPECT_EQ(Opacity(*layer, 99), 0.0);  // before its begin: the model value
}

// Keyframe values read back exactly as they were appended, whether the list
// keeps them packed (numbers, rectangles, affine transforms) or, once a value
// does not fit the packed form, as Values.
TEST(KeyframeValuesTest, ValuesReadBackExactlyAsAppended) {
  Transform3D affine = Transform3DMakeAffineTransform({2, 0.5, -0.25, 3, 100, -7});
  Transform3D perspective = affine;
  perspective.m34 = -0.002;
  Transform3D negativeZero = affine;
  negativeZero.m13 = -0.0;  // equal to 0, but not the same bits
  const struct {
    const char* name;
    std::vector<Value> values;
  } kCases[] = {
      {"numbers", {0.0, 0.5, -1.0, std::numeric_limits<double>::infinity()}},
      {"rectangles", {MakeRect(0, 0, 0.25, 1), MakeRect(0.75, 0.5, -0.25, 0)}},
      {"affine transforms", {affine, kTransform3DIdentity}},
      {"affine, then a perspective transform", {affine, perspective, affine}},
      {"a transform with -0.0 outside its 2D part", {negativeZero, affine}},
      {"numbers, then a rectangle", {1.0, MakeRect(1, 2, 3, 4), 0.5}},
      {"points", {Point{1, 2}, Point{3, 4}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    KeyframeValues list;
    list.reserve(c.values.size());
    for (const Value& v : c.values) list.append(v);
    ASSERT_EQ(list.size(), c.values.size());
    Value scratch;
    for (size_t i = 0; i < c.values.size(); ++i) {
      SCOPED_TRACE(i);
      const Value got = list[i];
      ASSERT_EQ(got.index(), c.values[i].index());
      EXPECT_TRUE(got == c.values[i]);
      EXPECT_TRUE(*list.at(i, scratch) == c.values[i]);
      if (const auto* t = std::get_if<Transform3D>(&got)) {
        EXPECT_EQ(std::signbit(t->m13), std::signbit(std::get<Transform3D>(c.values[i]).m13));
      }
    }
  }
}

// Lists that read their values from one shared block (the tracks of one
// chunk) read back what the block holds, keep it alive after its maker let
// go, and copy their values out before an append changes anything.
TEST(KeyframeValuesTest, ListsInASharedBlock) {
  using Packing = KeyframeValues::Packing;
  auto block = std::make_shared<double[]>(13);
  const double parts[13] = {2, 0.5, -0.25, 3, 100, -7,  // an affine transform
                            0.25, 0.5, 0.125, 1,        // a rectangle
                            0.75, -0.0, 1};             // numbers
  std::copy(std::begin(parts), std::end(parts), block.get());
  const double* first = block.get();
  const Transform3D affine = Transform3DMakeAffineTransform({2, 0.5, -0.25, 3, 100, -7});
  const struct {
    const char* name;
    size_t offset;
    Packing packing;
    std::vector<Value> expected;
  } kCases[] = {
      {"affine transform", 0, Packing::Affine, {affine}},
      {"rectangle", 6, Packing::Rects, {MakeRect(0.25, 0.5, 0.125, 1)}},
      {"numbers", 10, Packing::Numbers, {0.75, -0.0, 1.0}},
  };
  std::vector<KeyframeValues> lists;
  for (const auto& c : kCases) {
    lists.push_back(KeyframeValues::InBlock(block, first + c.offset, c.packing, c.expected.size()));
  }
  block.reset();  // the lists keep it
  for (size_t k = 0; k < std::size(kCases); ++k) {
    SCOPED_TRACE(kCases[k].name);
    const KeyframeValues& list = lists[k];
    ASSERT_EQ(list.size(), kCases[k].expected.size());
    Value scratch;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_TRUE(list[i] == kCases[k].expected[i]);
      EXPECT_TRUE(*list.at(i, scratch) == kCases[k].expected[i]);
    }
  }
  EXPECT_TRUE(std::signbit(std::get<double>(lists[2][1])));

  // An append to a copy leaves the block, and the lists reading it, as they were.
  KeyframeValues grown = lists[2];
  grown.append(Point{1, 2});
  ASSERT_EQ(grown.size(), 4u);
  EXPECT_TRUE(grown[0] == Value(0.75));
  EXPECT_TRUE(grown[3] == Value(Point{1, 2}));
  ASSERT_EQ(lists[2].size(), 3u);
  EXPECT_TRUE(lists[2][2] == Value(1.0));
  KeyframeValues rects = lists[1];
  rects.append(MakeRect(1, 2, 3, 4));
  EXPECT_TRUE(rects[1] == Value(MakeRect(1, 2, 3, 4)));
  EXPECT_TRUE(lists[1][0] == Value(MakeRect(0.25, 0.5, 0.125, 1)));

  EXPECT_TRUE(KeyframeValues::InBlock(nullptr, first, Packing::Numbers, 3).empty());
}
