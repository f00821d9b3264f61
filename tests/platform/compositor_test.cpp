// The compositor: pixels of windows rendered from the render tree.
//
// Pixel positions are device pixels, (0, 0) at the top left of the window.
// The game view's own frame is opaque black unless a test sets it.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "game_window_fixture.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/layers.h"
#include "temp_dir.h"

using namespace platform;

namespace {

using Rgba = std::array<int, 4>;

const Rgba kBlack{0, 0, 0, 255};
const Rgba kRed{255, 0, 0, 255};
const Rgba kGreen{0, 255, 0, 255};
const Rgba kBlue{0, 0, 255, 255};
const Rgba kWhite{255, 255, 255, 255};

// An image from straight RGBA pixels, rows top first.
Ref<Image> MakeImage(int w, int h, const std::vector<Rgba>& pixels, bool interpolate = false) {
  std::vector<uint8_t> bytes;
  for (const Rgba& p : pixels) {
    for (int c : p) bytes.push_back(static_cast<uint8_t>(c));
  }
  return Image::Create(w, h, 8, 32, w * 4, ColorSpace::CreateWithName(kColorSpaceSRGB),
                       BitmapInfo(AlphaInfo::Last), Data::CreateCopy(bytes.data(), bytes.size()),
                       interpolate);
}

// Top left red, top right green, bottom left blue, bottom right white.
Ref<Image> Quadrants() {
  return MakeImage(2, 2, {kRed, kGreen, kBlue, kWhite});
}

Ref<Layer> Box(const Rect& frame, std::optional<Color> colour) {
  Ref<Layer> l = Layer::Create();
  l->setAnchorPoint({0, 0});
  l->setFrame(frame);
  l->setBackgroundColor(colour);
  return l;
}

Color C(const Rgba& p) {
  return Color::RGBA(p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0);
}

Rgba At(const Image& image, int x, int y) {
  uint8_t px[4];
  host::PixelAt(image, x, y, px);
  return {px[0], px[1], px[2], px[3]};
}

::testing::AssertionResult PixelIs(const Image& image, int x, int y, const Rgba& want,
                                   int tolerance = 2) {
  const Rgba got = At(image, x, y);
  for (int i = 0; i < 4; ++i) {
    if (std::abs(got[i] - want[i]) > tolerance) {
      return ::testing::AssertionFailure()
             << "pixel (" << x << ", " << y << ") is (" << got[0] << ", " << got[1] << ", "
             << got[2] << ", " << got[3] << "), want (" << want[0] << ", " << want[1] << ", "
             << want[2] << ", " << want[3] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

template <class F>
void Quietly(F&& change) {
  Transaction::Begin();
  Transaction::SetDisableActions(true);
  change();
  Transaction::Commit();
}

class CompositorTest : public GameWindowTest {
 protected:
  // A root that fills a view over the whole game view; flipped like the
  // overlays' roots unless asked otherwise.
  Ref<Layer> HostRoot(bool geometryFlipped = true) {
    Ref<Layer> root = Layer::Create();
    root->setAnchorPoint({0, 0});
    root->setGeometryFlipped(geometryFlipped);
    root->setFrame(gameView->bounds());
    hostView = View::Create(gameView->bounds());
    hostView->setLayer(root);
    hostView->setWantsLayer(true);
    gameView->addSubview(hostView, WindowOrderingMode::Above, nullptr);
    Transaction::Flush();
    return root;
  }

  // Adds layers to root without implicit animations.
  void Add(const Ref<Layer>& root, std::initializer_list<Ref<Layer>> layers) {
    Quietly([&] {
      for (const auto& l : layers) root->addSublayer(l);
    });
  }

  // Renders after committing the implicit transaction (as the end of a turn
  // would); explicit transactions still open stay out.
  Ref<Image> Render(double t = -1) {
    Transaction::Flush();
    Ref<Image> image = host::RenderWindow(*window, t < 0 ? CurrentMediaTime() : t);
    EXPECT_TRUE(image);
    return image ? image : MakeImage(1, 1, {kBlack});
  }

  Ref<View> hostView;
};

class OverlayExampleTest : public WithGameWindowSize<CompositorTest, 640, 360> {};
class NarrowWindowTest : public WithGameWindowSize<CompositorTest, 3, 720> {};

}  // namespace

// The critter overlay's setting: a flipped root over a 640 by 360 game view
// and a unit-square sprite placed by its transform alone.
TEST_F(OverlayExampleTest, UnitSquareSpriteCoversItsTransformedSquareUpright) {
  Ref<Layer> root = HostRoot();
  Ref<Layer> sprite = Layer::Create();
  sprite->setAnchorPoint({0, 0});
  sprite->setBounds(MakeRect(0, 0, 1, 1));
  sprite->setPosition({0, 0});
  sprite->setContents(Quadrants());
  sprite->setMagnificationFilter(ContentsFilter::Nearest);  // hard quadrant edges
  sprite->setTransform(Transform3DMakeAffineTransform({16, 0, 0, 16, 50, 25}));
  Add(root, {sprite});

  Ref<Image> frame = Render();
  ASSERT_EQ(frame->width(), 640u);
  ASSERT_EQ(frame->height(), 360u);
  // x 50 to 66 and y 25 to 41 from the top, the image's top row at the top.
  EXPECT_TRUE(PixelIs(*frame, 50, 25, kRed));
  EXPECT_TRUE(PixelIs(*frame, 65, 25, kGreen));
  EXPECT_TRUE(PixelIs(*frame, 50, 40, kBlue));
  EXPECT_TRUE(PixelIs(*frame, 65, 40, kWhite));
  for (auto [x, y] : {std::pair{49, 30}, {66, 30}, {55, 24}, {55, 41}}) {
    EXPECT_TRUE(PixelIs(*frame, x, y, kBlack));
  }

  // The contents rectangle (0, 0, 0.5, 0.5) is the image's top-left quarter.
  Quietly([&] { sprite->setContentsRect(MakeRect(0, 0, 0.5, 0.5)); });
  frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 50, 25, kRed));
  EXPECT_TRUE(PixelIs(*frame, 65, 40, kRed));
  // (0.5, 0, 0.5, 0.5) the top-right one.
  Quietly([&] { sprite->setContentsRect(MakeRect(0.5, 0, 0.5, 0.5)); });
  EXPECT_TRUE(PixelIs(*Render(), 58, 33, kGreen));
}

TEST_F(CompositorTest, GeometryFlippedDecidesTheVerticalAxisOfSublayersAndContents) {
  const struct {
    const char* name;
    bool flipped;
    int top;       // device row of the layer's top edge
    Rgba quarter;  // what contents rectangle (0, 0, 0.5, 0.5) shows
  } kCases[] = {
      {"flipped root: y down from the top", true, 10, kRed},
      {"unflipped root: y up from the bottom", false, 720 - 30, kBlue},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (hostView) hostView->removeFromSuperview();
    Ref<Layer> root = HostRoot(c.flipped);
    Ref<Layer> l = Box(MakeRect(10, 10, 20, 20), std::nullopt);
    l->setContents(Quadrants());
    l->setMagnificationFilter(ContentsFilter::Nearest);  // hard quadrant edges
    Add(root, {l});
    Ref<Image> frame = Render();
    // Upright either way: red at the top left, blue at the bottom left.
    EXPECT_TRUE(PixelIs(*frame, 11, c.top + 1, kRed));
    EXPECT_TRUE(PixelIs(*frame, 28, c.top + 1, kGreen));
    EXPECT_TRUE(PixelIs(*frame, 11, c.top + 18, kBlue));
    EXPECT_TRUE(PixelIs(*frame, 11, c.top - 1, kBlack));
    EXPECT_TRUE(PixelIs(*frame, 11, c.top + 20, kBlack));
    Quietly([&] { l->setContentsRect(MakeRect(0, 0, 0.5, 0.5)); });
    frame = Render();
    EXPECT_TRUE(PixelIs(*frame, 11, c.top + 1, c.quarter));
    EXPECT_TRUE(PixelIs(*frame, 28, c.top + 18, c.quarter));
  }
}

TEST_F(CompositorTest, EachGeometryFlipTogglesTheAxisOfItsSublayers) {
  Ref<Layer> root = HostRoot(true);
  Ref<Layer> panel = Box(MakeRect(100, 100, 100, 100), C(kBlue));
  panel->setGeometryFlipped(true);  // inside it y runs up again
  panel->addSublayer(Box(MakeRect(0, 0, 10, 10), C(kRed)));
  Add(root, {panel});
  Ref<Image> frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 105, 195, kRed));  // the panel's bottom-left corner
  EXPECT_TRUE(PixelIs(*frame, 105, 105, kBlue));
}

TEST_F(CompositorTest, TransformAnchorPointAndBoundsOriginPlaceTheLayer) {
  const struct {
    const char* name;
    Rect bounds;
    Point anchor, position;
    Transform3D transform;
    std::vector<std::pair<int, int>> inside, outside;
  } kCases[] = {
      {"scaled unit square",
       MakeRect(0, 0, 1, 1),
       {0, 0},
       {0, 0},
       Transform3DMakeAffineTransform({20, 0, 0, 10, 100, 200}),
       {{100, 200}, {119, 209}},
       {{99, 200}, {120, 205}, {110, 210}}},
      {"quarter turn about the centre",
       MakeRect(0, 0, 40, 10),
       {0.5, 0.5},
       {100, 100},
       Transform3DMakeAffineTransform({0, 1, -1, 0, 0, 0}),
       {{100, 82}, {100, 118}},
       {{115, 100}, {85, 100}}},
      {"scale about the anchor",
       MakeRect(0, 0, 10, 10),
       {0.5, 0.5},
       {300, 300},
       Transform3DMakeScale(3, 3, 1),
       {{286, 286}, {313, 313}},
       {{284, 300}, {316, 300}}},
      {"bounds origin shifts nothing of the layer itself",
       MakeRect(50, 50, 10, 10),
       {0, 0},
       {400, 400},
       kTransform3DIdentity,
       {{400, 400}, {409, 409}},
       {{399, 400}, {410, 400}}},
  };
  Ref<Layer> root = HostRoot();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<Layer> l = Layer::Create();
    l->setBounds(c.bounds);
    l->setAnchorPoint(c.anchor);
    l->setPosition(c.position);
    l->setTransform(c.transform);
    l->setBackgroundColor(C(kWhite));
    Add(root, {l});
    Ref<Image> frame = Render();
    for (auto [x, y] : c.inside) EXPECT_TRUE(PixelIs(*frame, x, y, kWhite));
    for (auto [x, y] : c.outside) EXPECT_TRUE(PixelIs(*frame, x, y, kBlack));
    Quietly([&] { l->removeFromSuperlayer(); });
  }
  // A bounds origin moves the sublayers the other way.
  Ref<Layer> scroller = Box(MakeRect(500, 500, 100, 100), std::nullopt);
  scroller->setBounds(MakeRect(20, 30, 100, 100));
  scroller->addSublayer(Box(MakeRect(20, 30, 5, 5), C(kGreen)));
  Add(root, {scroller});
  EXPECT_TRUE(PixelIs(*Render(), 502, 502, kGreen));
}

TEST_F(CompositorTest, OpacityBlendsTheLayerTogetherWithItsSublayers) {
  Ref<Layer> root = HostRoot();
  Ref<Layer> white = Box(MakeRect(0, 0, 50, 50), C(kWhite));
  white->setOpacity(0.5f);
  // A half-transparent group of a red box under an overlapping green one:
  // the overlap is green at half strength, with no red showing through.
  Ref<Layer> group = Box(MakeRect(100, 0, 100, 100), std::nullopt);
  group->setOpacity(0.5f);
  group->addSublayer(Box(MakeRect(0, 0, 60, 60), C(kRed)));
  group->addSublayer(Box(MakeRect(30, 30, 60, 60), C(kGreen)));
  Add(root, {white, group});
  Ref<Image> frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 25, 25, {128, 128, 128, 255}));
  EXPECT_TRUE(PixelIs(*frame, 110, 10, {128, 0, 0, 255}));
  EXPECT_TRUE(PixelIs(*frame, 145, 45, {0, 128, 0, 255}));
  EXPECT_TRUE(PixelIs(*frame, 180, 80, {0, 128, 0, 255}));
  Quietly([&] { group->setOpacity(0); });
  EXPECT_TRUE(PixelIs(*Render(), 145, 45, kBlack));
}

TEST_F(CompositorTest, HiddenLayersAndViewsDrawNothing) {
  Ref<Layer> root = HostRoot();
  Ref<Layer> a = Box(MakeRect(0, 0, 20, 20), C(kRed));
  Ref<Layer> parent = Box(MakeRect(50, 0, 20, 20), C(kGreen));
  parent->addSublayer(Box(MakeRect(0, 0, 10, 10), C(kBlue)));
  Add(root, {a, parent});
  Ref<Image> frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 5, 5, kRed));
  EXPECT_TRUE(PixelIs(*frame, 55, 5, kBlue));
  Quietly([&] {
    a->setHidden(true);
    parent->setHidden(true);  // hides its sublayers too
  });
  frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 5, 5, kBlack));
  EXPECT_TRUE(PixelIs(*frame, 55, 5, kBlack));
  EXPECT_TRUE(PixelIs(*frame, 65, 15, kBlack));
  Quietly([&] { a->setHidden(false); });
  hostView->setHidden(true);
  EXPECT_TRUE(PixelIs(*Render(), 5, 5, kBlack));
}

TEST_F(CompositorTest, ShapeFillRuleDecidesWhetherAnInnerRectangleIsAHole) {
  const struct {
    const char* name;
    FillRule rule;
    Rgba centre;
  } kCases[] = {
      {"even-odd: a hole shows what is beneath", FillRule::EvenOdd, kBlue},
      {"non-zero: filled", FillRule::NonZero, kRed},
  };
  Ref<Layer> root = HostRoot();
  Add(root, {Box(MakeRect(0, 0, 200, 200), C(kBlue))});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<ShapeLayer> shape = ShapeLayer::Create();
    shape->setAnchorPoint({0, 0});
    shape->setPosition({50, 50});
    Ref<Path> path = Path::Create();
    path->addRect(MakeRect(0, 0, 100, 100));
    path->addRect(MakeRect(25, 25, 50, 50));
    shape->setPath(path);
    shape->setFillRule(c.rule);
    shape->setFillColor(C(kRed));
    Add(root, {shape});
    Ref<Image> frame = Render();
    EXPECT_TRUE(PixelIs(*frame, 60, 60, kRed));
    EXPECT_TRUE(PixelIs(*frame, 100, 100, c.centre));
    EXPECT_TRUE(PixelIs(*frame, 160, 100, kBlue));
    Quietly([&] { shape->setFillColor(std::nullopt); });  // fills nothing
    EXPECT_TRUE(PixelIs(*Render(), 60, 60, kBlue));
    Quietly([&] { shape->removeFromSuperlayer(); });
  }
  // Fill colour default: opaque black.
  Ref<ShapeLayer> plain = ShapeLayer::Create();
  Ref<Path> path = Path::Create();
  path->addRect(MakeRect(10, 10, 20, 20));
  plain->setPath(path);
  Add(root, {plain});
  EXPECT_TRUE(PixelIs(*Render(), 15, 15, kBlack));
}

TEST_F(CompositorTest, AMaskShowsTheLayerWhereItsAlphaIs) {
  const auto halfMask = [] { return Box(MakeRect(0, 0, 50, 100), C(kWhite)); };
  const auto faintMask = [] { return Box(MakeRect(0, 0, 100, 100), Color::RGBA(0, 0, 0, 0.5)); };
  const auto holeMask = [] {
    Ref<ShapeLayer> s = ShapeLayer::Create();
    s->setAnchorPoint({0, 0});
    Ref<Path> p = Path::Create();
    p->addRect(MakeRect(0, 0, 100, 100));
    p->addRoundedRect(MakeRect(25, 25, 50, 50), 10, 10);
    s->setPath(p);
    s->setFillRule(FillRule::EvenOdd);
    Ref<Layer> l = s;
    return l;
  };
  const struct {
    const char* name;
    std::function<Ref<Layer>()> mask;
    Rgba left, right, centre;
  } kCases[] = {
      {"left half", halfMask, kRed, kBlack, kBlack},
      {"half alpha, colour does not count",
       faintMask,
       {128, 0, 0, 255},
       {128, 0, 0, 255},
       {128, 0, 0, 255}},
      {"even-odd shape with a hole", holeMask, kRed, kRed, kBlack},
  };
  Ref<Layer> root = HostRoot();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<Layer> l = Box(MakeRect(100, 100, 100, 100), C(kRed));
    l->addSublayer(Box(MakeRect(80, 0, 20, 20), C(kRed)));  // sublayers are masked too
    l->setMask(c.mask());
    Add(root, {l});
    Ref<Image> frame = Render();
    EXPECT_TRUE(PixelIs(*frame, 110, 150, c.left));
    EXPECT_TRUE(PixelIs(*frame, 190, 110, c.right));
    EXPECT_TRUE(PixelIs(*frame, 150, 150, c.centre));
    Quietly([&] { l->removeFromSuperlayer(); });
  }
}

TEST_F(CompositorTest, ContentsGravityAndMasksToBounds) {
  // A 2:1 image, left half red, right half green, in a square layer.
  Ref<Image> wide = MakeImage(4, 2, {kRed, kRed, kGreen, kGreen, kRed, kRed, kGreen, kGreen});
  const struct {
    const char* name;
    ContentsGravity gravity;
    bool masks;
    Rgba farLeft, left, right;  // at x 60, 110, 190 (the layer spans 100 to 200)
  } kCases[] = {
      {"resize stretches over the bounds", ContentsGravity::Resize, false, kBlack, kRed, kGreen},
      {"aspect fill covers, centred, beyond the bounds", ContentsGravity::ResizeAspectFill, false,
       kRed, kRed, kGreen},
      {"aspect fill clipped by masks to bounds", ContentsGravity::ResizeAspectFill, true, kBlack,
       kRed, kGreen},
  };
  Ref<Layer> root = HostRoot();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<Layer> l = Box(MakeRect(100, 100, 100, 100), std::nullopt);
    l->setContents(wide);
    l->setMagnificationFilter(ContentsFilter::Nearest);  // hard edges between the colours
    l->setContentsGravity(c.gravity);
    l->setMasksToBounds(c.masks);
    Add(root, {l});
    Ref<Image> frame = Render();
    EXPECT_TRUE(PixelIs(*frame, 60, 150, c.farLeft));
    EXPECT_TRUE(PixelIs(*frame, 110, 150, c.left));
    EXPECT_TRUE(PixelIs(*frame, 190, 150, c.right));
    // Aspect fill: 200 by 100 centred on the layer, so red up to x 150.
    if (c.gravity == ContentsGravity::ResizeAspectFill) {
      EXPECT_TRUE(PixelIs(*frame, 148, 150, kRed));
      EXPECT_TRUE(PixelIs(*frame, 152, 150, kGreen));
    }
    Quietly([&] { l->removeFromSuperlayer(); });
  }
}

TEST_F(CompositorTest, MasksToBoundsClipsSublayersAndOrderPutsTheFirstAtTheBottom) {
  Ref<Layer> root = HostRoot();
  Ref<Layer> clip = Box(MakeRect(0, 0, 50, 50), std::nullopt);
  clip->addSublayer(Box(MakeRect(25, 25, 50, 50), C(kRed)));
  Ref<Layer> bottom = Box(MakeRect(100, 0, 50, 50), C(kRed));
  Ref<Layer> top = Box(MakeRect(120, 0, 50, 50), C(kGreen));
  Add(root, {clip, bottom, top});
  Ref<Image> frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 60, 60, kRed));  // not clipped yet
  EXPECT_TRUE(PixelIs(*frame, 130, 10, kGreen));
  Quietly([&] {
    clip->setMasksToBounds(true);
    root->insertSublayer(top, 0);  // now below everything
  });
  frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 60, 60, kBlack));
  EXPECT_TRUE(PixelIs(*frame, 40, 40, kRed));
  EXPECT_TRUE(PixelIs(*frame, 130, 10, kRed));
  EXPECT_TRUE(PixelIs(*frame, 160, 10, kGreen));
}

TEST_F(CompositorTest, RendersOnlyWhatIsCommittedAtItsPresentationValues) {
  Ref<Layer> root = HostRoot();
  Ref<Layer> l = Box(MakeRect(0, 0, 20, 20), C(kWhite));
  Add(root, {l});
  Ref<KeyframeAnimation> blink = KeyframeAnimation::Create("opacity");
  blink->setValues({1.0, 0.0});
  blink->setKeyTimes({0, 0.5, 1});
  blink->setCalculationMode(CalculationMode::Discrete);
  blink->setBeginTime(kStartTime + 1);
  blink->setDuration(1);
  blink->setFillMode(FillMode::Forwards);
  blink->setRemovedOnCompletion(false);
  Transaction::Begin();
  Transaction::SetDisableActions(true);
  l->addAnimation(blink, "blink");
  l->setBackgroundColor(C(kGreen));
  EXPECT_TRUE(PixelIs(*Render(), 5, 5, kWhite)) << "not committed yet";
  Transaction::Commit();
  EXPECT_TRUE(PixelIs(*Render(kStartTime + 0.5), 5, 5, kGreen));
  EXPECT_TRUE(PixelIs(*Render(kStartTime + 1.25), 5, 5, kGreen));
  EXPECT_TRUE(PixelIs(*Render(kStartTime + 1.75), 5, 5, kBlack));
  EXPECT_TRUE(PixelIs(*Render(kStartTime + 9), 5, 5, kBlack));
}

namespace {
class FlippedView : public View {
 public:
  using View::View;
  bool isFlipped() const override { return true; }
};
}  // namespace

TEST_F(CompositorTest, ViewsArePlacedInTheirSuperviewsCoordinates) {
  // In the unflipped game view frames count from the bottom; in a flipped
  // view from the top. A hosted root fills its view and is y-up itself.
  auto hosting = [](const Rect& frame, const Rgba& colour) {
    Ref<View> v = View::Create(frame);
    Ref<Layer> root = Layer::Create();
    root->setBackgroundColor(C(colour));
    root->addSublayer(Box(MakeRect(0, 0, 5, 5), C(kWhite)));  // at the root's origin
    v->setLayer(root);
    v->setWantsLayer(true);
    return v;
  };
  gameView->addSubview(hosting(MakeRect(10, 10, 100, 50), kRed));
  auto flipped = std::make_shared<FlippedView>(MakeRect(200, 0, 400, 720));
  flipped->addSubview(hosting(MakeRect(10, 10, 100, 50), kGreen));
  gameView->addSubview(flipped);
  Ref<View> hidden = hosting(MakeRect(700, 10, 100, 50), kBlue);
  hidden->setHidden(true);
  gameView->addSubview(hidden);
  Transaction::Flush();
  Ref<Image> frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 50, 700, kRed));
  EXPECT_TRUE(PixelIs(*frame, 50, 655, kBlack));
  EXPECT_TRUE(PixelIs(*frame, 12, 707, kWhite));  // root origin: bottom left of its view
  EXPECT_TRUE(PixelIs(*frame, 250, 30, kGreen));
  EXPECT_TRUE(PixelIs(*frame, 250, 65, kBlack));
  EXPECT_TRUE(PixelIs(*frame, 212, 57, kWhite));  // y-up inside a flipped view too
  EXPECT_TRUE(PixelIs(*frame, 750, 700, kBlack));
}

TEST_F(CompositorTest, TheGameViewsOwnFrameIsDrawnBeneath) {
  host::SetViewContent(*gameView, C(kBlue));
  EXPECT_TRUE(PixelIs(*Render(), 640, 360, kBlue));
  // An image is stretched over the view, upright.
  host::SetViewContent(*gameView, Quadrants());
  Ref<Image> frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 10, 10, kRed));
  EXPECT_TRUE(PixelIs(*frame, 1270, 10, kGreen));
  EXPECT_TRUE(PixelIs(*frame, 10, 710, kBlue));
  EXPECT_TRUE(PixelIs(*frame, 1270, 710, kWhite));
}

// Frames are not cleared where the game's opaque frame paints every pixel;
// where it does not, nothing of an earlier frame may show through (the
// earlier frames' memory is reused for later ones).
TEST_F(CompositorTest, AFrameTheGameDoesNotPaintOpaquelyStartsClear) {
  host::SetViewContent(*gameView, C(kRed));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(PixelIs(*Render(), 640, 360, kRed));
  host::SetViewContent(*gameView, Color::RGBA(0, 0, 1, 0.5));
  EXPECT_TRUE(PixelIs(*Render(), 640, 360, {0, 0, 255, 128}));
  host::SetViewContent(*gameView, MakeImage(1, 1, {{0, 255, 0, 0}}));
  EXPECT_TRUE(PixelIs(*Render(), 640, 360, {0, 0, 0, 0}, 0));
}

namespace {
class MetalGameViewTest : public CompositorTest {
 protected:
  host::GameWindowOptions options() const override {
    host::GameWindowOptions o;
    o.metalLayer = true;
    o.metalColorSpace = ColorSpace::CreateWithName(kColorSpaceDisplayP3);
    return o;
  }
};
}  // namespace

TEST_F(MetalGameViewTest, AGameViewWithAMetalLayerShowsTheHostsFrameAndOverlays) {
  host::SetViewContent(*gameView, C(kRed));
  Ref<Layer> root = HostRoot();
  Add(root, {Box(MakeRect(0, 0, 10, 10), C(kGreen))});
  Ref<Image> frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 640, 360, kRed));
  EXPECT_TRUE(PixelIs(*frame, 5, 5, kGreen));
}

TEST_F(CompositorTest, ContentsInEveryImageLayoutShowTheSameColour) {
  // Straight (255, 0, 0, 128) or opaque red, stored in each layout.
  const struct {
    const char* name;
    size_t bitsPerPixel;
    uint32_t info;
    std::vector<uint8_t> pixel;
    Rgba shown;  // over black
  } kCases[] = {
      {"RGBA", 32, BitmapInfo(AlphaInfo::Last), {255, 0, 0, 128}, {128, 0, 0, 255}},
      {"premultiplied RGBA",
       32,
       BitmapInfo(AlphaInfo::PremultipliedLast),
       {128, 0, 0, 128},
       {128, 0, 0, 255}},
      {"ARGB", 32, BitmapInfo(AlphaInfo::First), {128, 255, 0, 0}, {128, 0, 0, 255}},
      {"premultiplied BGRA (little 32)",
       32,
       BitmapInfo(AlphaInfo::PremultipliedFirst, ByteOrder::Little32),
       {0, 0, 128, 128},
       {128, 0, 0, 255}},
      {"RGBA, little 32",
       32,
       BitmapInfo(AlphaInfo::Last, ByteOrder::Little32),
       {128, 0, 0, 255},
       {128, 0, 0, 255}},
      {"RGBX", 32, BitmapInfo(AlphaInfo::NoneSkipLast), {255, 0, 0, 7}, kRed},
      {"XRGB", 32, BitmapInfo(AlphaInfo::NoneSkipFirst), {7, 255, 0, 0}, kRed},
      {"RGB", 24, BitmapInfo(AlphaInfo::None), {255, 0, 0}, kRed},
  };
  Ref<Layer> root = HostRoot();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 4; ++i) bytes.insert(bytes.end(), c.pixel.begin(), c.pixel.end());
    Ref<Image> image = Image::Create(2, 2, 8, c.bitsPerPixel, 2 * c.bitsPerPixel / 8,
                                     ColorSpace::CreateWithName(kColorSpaceSRGB), c.info,
                                     Data::CreateCopy(bytes.data(), bytes.size()));
    ASSERT_TRUE(image);
    Ref<Layer> l = Box(MakeRect(0, 0, 20, 20), std::nullopt);
    l->setContents(image);
    Add(root, {l});
    EXPECT_TRUE(PixelIs(*Render(), 10, 10, c.shown, 3));
    Quietly([&] { l->removeFromSuperlayer(); });
  }
}

TEST_F(CompositorTest, ManyLayersShareOneAtlas) {
  // 16 sprites, each showing its own cell of a 4 by 4 atlas.
  std::vector<Rgba> cells;
  for (int i = 0; i < 16; ++i) cells.push_back({i * 16, 255 - i * 16, 100, 255});
  Ref<Image> atlas = MakeImage(4, 4, cells);
  Ref<Layer> root = HostRoot();
  std::vector<Ref<Layer>> sprites;
  for (int i = 0; i < 16; ++i) {
    Ref<Layer> s = Box(MakeRect(i * 10, 0, 10, 10), std::nullopt);
    s->setContents(atlas);
    s->setMagnificationFilter(ContentsFilter::Nearest);  // one atlas pixel, no neighbours
    s->setContentsRect(MakeRect((i % 4) * 0.25, (i / 4) * 0.25, 0.25, 0.25));
    Quietly([&] { root->addSublayer(s); });
    sprites.push_back(s);
  }
  Ref<Image> frame = Render();
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(PixelIs(*frame, i * 10 + 5, 5, cells[i]));
  }
}

// Linear contents drawn again at the same scale and pixel phase come from the
// samples kept from before: the pixels are those of drawing them afresh, in
// every setting that reaches that path (whole and fractional positions,
// enlarged, shrunk and shrunk past half, with opacity, over other sprites,
// partly off the window, under a clip that cuts pixels, in a y-up space).
TEST_F(CompositorTest, LinearSpritesDrawnAgainGiveTheSamePixels) {
  // Four cells of 8 by 8: soft-edged discs, so every sample counts.
  std::vector<Rgba> cells;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 32; ++x) {
      const double dx = x % 8 - 3.5, dy = y - 3.5, d = std::sqrt(dx * dx + dy * dy) / 4;
      const int a = d < 1 ? int(255 * (1 - d * d)) : 0;
      cells.push_back({40 * (x / 8) + 100, 7 * y + 50, 20 * (x % 8), a});
    }
  Ref<Image> atlas = MakeImage(32, 8, cells);
  Ref<Layer> root = HostRoot();
  Ref<Layer> clip = Box(MakeRect(300.4, 10.6, 30.5, 20.25), std::nullopt);
  clip->setMasksToBounds(true);
  Ref<Layer> upward = Box(MakeRect(0, 200, 200, 100), std::nullopt);
  upward->setGeometryFlipped(true);  // toggles the flipped root: y up
  Ref<Layer> ground = Box(MakeRect(0, 0, 400, 300), std::nullopt);
  ground->setContents(MakeImage(2, 2, {kRed, kGreen, kBlue, kWhite}));
  Add(root, {ground, clip, upward});
  struct Case {
    Rect frame;
    int cell;
    float opacity;
    Layer* parent;
  };
  const Case kCases[] = {
      {MakeRect(10, 10, 12, 12), 0, 1, root.get()},          // enlarged 1.5, whole pixels
      {MakeRect(14, 13, 12, 12), 1, 1, root.get()},          // over the first
      {MakeRect(40, 20.8, 12, 4), 2, 0.5f, root.get()},      // fractional edge, opacity
      {MakeRect(60.3, 30, 6, 6), 3, 1, root.get()},          // shrunk 0.75, fractional
      {MakeRect(80, 40, 2.5, 2.5), 0, 0.7f, root.get()},     // shrunk past half
      {MakeRect(100, 50, 18, 27), 1, 0.9f, root.get()},      // enlarged unevenly
      {MakeRect(-5, 60, 16, 16), 2, 1, root.get()},          // partly off the window
      {MakeRect(-4.5, -3.3, 20, 20), 3, 1, clip.get()},      // cut by the clip
      {MakeRect(10, 10, 12, 12), 1, 0.6f, upward.get()},     // y up (drawn afresh)
  };
  Quietly([&] {
    for (const Case& c : kCases) {
      Ref<Layer> s = Box(c.frame, std::nullopt);
      s->setContents(atlas);
      s->setContentsRect(MakeRect(c.cell * 0.25, 0, 0.25, 1));
      s->setOpacity(c.opacity);
      c.parent->addSublayer(s);
    }
  });
  const double t = CurrentMediaTime();
  Ref<Image> afresh = Render(t);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Ref<Image> again = Render(t);
    ASSERT_EQ(again->height(), afresh->height());
    for (size_t y = 0; y < afresh->height(); ++y) {
      const uint8_t* a = afresh->bytes() + y * afresh->bytesPerRow();
      const uint8_t* b = again->bytes() + y * again->bytesPerRow();
      for (size_t x = 0; x < afresh->width() * 4; ++x)
        ASSERT_EQ(int(a[x]), int(b[x])) << "pixel (" << x / 4 << ", " << y << ")";
    }
  }
  // The sprites did draw: the first one's centre is its cell's colour.
  EXPECT_TRUE(PixelIs(*afresh, 16, 16, {100, 74, 70, 255}, 40));
}

// Unit-square sprites whose transforms squeeze them to slivers far thinner
// than a pixel (a game frame of 1280 pixels shown 3 points wide) draw
// nothing, and the rest of the window still renders, whether the contents
// are filtered linearly (through smaller levels) or sampled nearest.
TEST_F(NarrowWindowTest, NearSingularTransformsLeaveTheRestOfTheWindow) {
  const double sx = 3.0 / 1280;
  const AffineTransform kSlivers[] = {
      {0, 0.5, 1 * sx, 1.5, 2 * sx, 2.5},
      {1, 1, 1, 1 + 1e-4, 1, 100},
      {0, 0.5, 1e-6, 1.5, 1, 200},
  };
  std::vector<Rgba> grey(32 * 32, Rgba{128, 128, 128, 128});
  Ref<Layer> root = HostRoot();
  for (ContentsFilter filter : {ContentsFilter::Linear, ContentsFilter::Nearest}) {
    SCOPED_TRACE(filter == ContentsFilter::Linear ? "linear" : "nearest");
    std::vector<Ref<Layer>> added;
    for (const AffineTransform& t : kSlivers) {
      Ref<Layer> sprite = Layer::Create();
      sprite->setAnchorPoint({0, 0});
      sprite->setBounds(MakeRect(0, 0, 1, 1));
      sprite->setContents(MakeImage(32, 32, grey, /*interpolate=*/true));
      sprite->setMagnificationFilter(filter);
      sprite->setMinificationFilter(filter);
      sprite->setTransform(Transform3DMakeAffineTransform(t));
      added.push_back(sprite);
    }
    added.push_back(Box(MakeRect(0, 700, 3, 20), C(kRed)));
    Quietly([&] {
      for (const Ref<Layer>& layer : added) root->addSublayer(layer);
    });
    Transaction::Flush();
    Ref<Image> frame = host::RenderWindow(*window, CurrentMediaTime());
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(PixelIs(*frame, 1, 710, kRed));
    EXPECT_TRUE(PixelIs(*frame, 1, 400, kBlack));
    Quietly([&] {
      for (const Ref<Layer>& layer : added) layer->removeFromSuperlayer();
    });
    Transaction::Flush();
  }
}

// Finite geometry far beyond what cairo's fixed point holds (about 2^23
// device pixels) or nearly singular: each layer is culled where it cannot
// show and clamped where it covers the window, and the rest of the window
// renders. The reference box at (1200, 650), above each, must show in every
// frame.
TEST_F(CompositorTest, ExtremeFiniteGeometryNeverLosesTheWindow) {
  const auto shape = [](const Ref<Path>& path, FillRule rule) {
    Ref<ShapeLayer> s = ShapeLayer::Create();
    s->setAnchorPoint({0, 0});
    s->setPath(path);
    s->setFillRule(rule);
    s->setFillColor(C(kGreen));
    return s;
  };
  const auto contents = [](const AffineTransform& t) {
    Ref<Layer> l = Layer::Create();
    l->setAnchorPoint({0, 0});
    l->setBounds(MakeRect(0, 0, 1, 1));
    l->setContents(MakeImage(2, 2, {kGreen, kGreen, kGreen, kGreen}));
    l->setTransform(Transform3DMakeAffineTransform(t));
    return l;
  };
  const struct {
    const char* name;
    std::function<Ref<Layer>()> make;
    Rgba at100;  // the layer's own showing at (100, 100): green, or the game (black)
  } kCases[] = {
      {"a box 1e30 away", [&] { return Box(MakeRect(1e30, 1e30, 100, 100), C(kGreen)); }, kBlack},
      {"a box 1e30 wide over the window",
       [&] { return Box(MakeRect(-5e29, -5e29, 1e30, 1e30), C(kGreen)); }, kGreen},
      {"contents zoomed 2.24e20 and shifted 9e30 away",
       [&] { return contents({2.24e20, 0, 0, 2.24e20, 9e30, -6e22}); }, kBlack},
      {"contents zoomed 2.24e20 over the window",
       [&] { return contents({2.24e20, 0, 0, 2.24e20, -1e20, -1e20}); }, kGreen},
      {"contents turned and stretched 1e25 through the window",
       [&] { return contents({1e25, 1e25, -1e25, 1e25, 100, -1e25}); }, kGreen},
      {"a rounded hole 7e34 away in a filled rectangle",
       [&] {
         Ref<Path> p = Path::Create();
         p->addRect(MakeRect(0, 0, 1000, 600));
         p->addRoundedRect(MakeRect(7e34, 10, 100, 100), 10, 10);
         return shape(p, FillRule::EvenOdd);
       },
       kGreen},
      {"a rounded hole 7e34 wide around the window",
       [&] {
         Ref<Path> p = Path::Create();
         p->addRect(MakeRect(0, 0, 1000, 600));
         p->addRoundedRect(MakeRect(-3.5e34, -3.5e34, 7e34, 7e34), 1e33, 1e33);
         return shape(p, FillRule::EvenOdd);
       },
       kBlack},
      {"a circle of radius 1e12 whose edge crosses the window",
       [&] {
         Ref<Path> p = Path::Create();
         p->addRoundedRect(MakeRect(-2e12 + 300, -1e12, 2e12, 2e12), 1e12, 1e12);
         return shape(p, FillRule::NonZero);
       },
       kGreen},
      {"a sublayer clipped to bounds 1e30 wide",
       [&] {
         Ref<Layer> clip = Box(MakeRect(-5e29, -5e29, 1e30, 1e30), std::nullopt);
         clip->setMasksToBounds(true);
         clip->addSublayer(Box(MakeRect(5e29, 5e29, 200, 200), C(kGreen)));
         return clip;
       },
       kGreen},
      {"a mask 1e30 away hides its layer",
       [&] {
         Ref<Layer> l = Box(MakeRect(0, 0, 300, 300), C(kGreen));
         l->setMask(Box(MakeRect(1e30, 0, 300, 300), C(kWhite)));
         return l;
       },
       kBlack},
      {"a sliver 1e10 long and 1e-10 thick",
       [&] { return contents({1e10, 0, 0, 1e-10, 0, 100}); }, kBlack},
      {"a transform 1e200 by 1e-200",
       [&] { return contents({1e200, 0, 0, 1e-200, 0, 100}); }, kBlack},
      {"a transform of 1e300",
       [&] { return contents({1e300, 0, 0, 1e300, -1e300, -1e300}); }, kBlack},
      {"contents rectangle 1e30 away",
       [&] {
         Ref<Layer> l = contents({300, 0, 0, 300, 0, 0});
         l->setContentsRect(MakeRect(1e30, 1e30, 1, 1));
         return l;
       },
       kGreen},
  };
  Ref<Layer> root = HostRoot();
  Add(root, {Box(MakeRect(1200, 650, 40, 40), C(kRed))});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<Layer> layer = c.make();
    Quietly([&] { root->insertSublayer(layer, 0); });  // beneath the reference box
    Transaction::Flush();
    Ref<Image> frame = host::RenderWindow(*window, CurrentMediaTime());
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(PixelIs(*frame, 1220, 670, kRed));
    EXPECT_TRUE(PixelIs(*frame, 100, 100, c.at100));
    Quietly([&] { layer->removeFromSuperlayer(); });
  }
}

TEST_F(CompositorTest, PixelAtIsStraightAlphaAndWritePNGWritesAFile) {
  host::SetViewContent(*gameView, Color::RGBA(0, 0, 0, 0));
  Ref<Layer> root = HostRoot();
  Ref<Layer> l = Box(MakeRect(0, 0, 10, 10), C(kWhite));
  l->setOpacity(0.5f);
  Add(root, {l});
  Ref<Image> frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 5, 5, {255, 255, 255, 128}));
  EXPECT_TRUE(PixelIs(*frame, 50, 50, {0, 0, 0, 0}, 0));
  EXPECT_TRUE(PixelIs(*frame, -1, 5000, {0, 0, 0, 0}, 0));  // outside: nothing

  const TempDir temp("compositor");  // its own folder: other runs write at once
  const std::string path = temp.path("frame.png");
  ASSERT_TRUE(host::WritePNG(*frame, path));
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> head(24);
  in.read(reinterpret_cast<char*>(head.data()), 24);
  ASSERT_TRUE(in);
  const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(kSignature, kSignature + 8, head.begin()));
  // IHDR: width and height big-endian at bytes 16 and 20.
  EXPECT_EQ((head[18] << 8) | head[19], 1280);
  EXPECT_EQ((head[22] << 8) | head[23], 720);

  EXPECT_FALSE(host::WritePNG(*frame, "/nonexistent-folder/x.png"));
  EXPECT_FALSE(host::WritePNG(*frame, ""));
}

// Two processes writing the same file at once: every write succeeds and
// nothing but the whole file is left.
TEST_F(CompositorTest, WritePNGFromTwoProcessesAtOnce) {
  const Ref<Image> frame = MakeImage(64, 48, std::vector<Rgba>(64 * 48, kRed));
  const TempDir temp("compositor");
  ASSERT_TRUE(host::WritePNG(*frame, temp.path("alone.png")));
  const auto size = std::filesystem::file_size(temp.path("alone.png"));
  const std::string path = temp.path("frame.png");
  constexpr int kWrites = 200;
  const auto writeAll = [&] {
    int failed = 0;
    for (int i = 0; i < kWrites; ++i) failed += !host::WritePNG(*frame, path);
    return failed;
  };
  const pid_t child = fork();
  if (child == 0) _exit(writeAll() == 0 ? 0 : 1);
  ASSERT_GT(child, 0);
  EXPECT_EQ(writeAll(), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's writes failed";
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(temp.dir()))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"alone.png", "frame.png"}));
  EXPECT_EQ(std::filesystem::file_size(path), size);
}

TEST_F(CompositorTest, ContentsScaleLinearlyByDefaultAndNearestWhenAsked) {
  Ref<Layer> root = HostRoot();
  // Enlarged: black | white, 2 pixels to 200 points.
  Ref<Layer> enlarged = Box(MakeRect(0, 0, 200, 10), std::nullopt);
  enlarged->setContents(MakeImage(2, 1, {kBlack, kWhite}));
  // Shrunk: a 1-pixel checkerboard of 64 by 64 into 16 by 16 points.
  std::vector<Rgba> checker;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) checker.push_back((x + y) % 2 ? kWhite : kBlack);
  Ref<Layer> shrunk = Box(MakeRect(0, 20, 16, 16), std::nullopt);
  shrunk->setContents(MakeImage(64, 64, checker));
  Add(root, {enlarged, shrunk});
  Ref<Image> frame = Render();
  // Linear: a ramp between the two pixel centres (50 and 150), the
  // checkerboard averaged to grey rather than aliased to black or white.
  EXPECT_TRUE(PixelIs(*frame, 100, 5, {128, 128, 128, 255}, 4));
  EXPECT_TRUE(PixelIs(*frame, 75, 5, {64, 64, 64, 255}, 4));
  for (auto [x, y] : {std::pair{3, 23}, {8, 28}, {12, 33}})
    EXPECT_TRUE(PixelIs(*frame, x, y, {128, 128, 128, 255}, 8));

  Quietly([&] {
    enlarged->setMagnificationFilter(ContentsFilter::Nearest);
    shrunk->setMinificationFilter(ContentsFilter::Nearest);
  });
  frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 99, 5, kBlack, 0));
  EXPECT_TRUE(PixelIs(*frame, 100, 5, kWhite, 0));
  const Rgba sampled = At(*frame, 8, 28);
  EXPECT_TRUE(sampled == kBlack || sampled == kWhite);
  // Each filter is its own: the magnification one does not shrink.
  Quietly([&] { shrunk->setMinificationFilter(ContentsFilter::Linear);
                shrunk->setMagnificationFilter(ContentsFilter::Nearest); });
  EXPECT_TRUE(PixelIs(*Render(), 8, 28, {128, 128, 128, 255}, 8));
}

namespace {

// Premultiplied R, G, B, A bytes, rows top first, without padding.
struct Pixels {
  int width, height;
  std::vector<uint8_t> bytes;
};

// The half-size level as the compositor's halving makes it: each pixel the
// mean of the two by two it covers, rounded, the last row and column
// repeated where a size is odd.
Pixels Halved(const Pixels& p) {
  Pixels h{(p.width + 1) / 2, (p.height + 1) / 2, {}};
  const auto at = [&p](int x, int y, int c) {
    return int(p.bytes[(size_t(y) * p.width + x) * 4 + c]);
  };
  for (int y = 0; y < h.height; ++y)
    for (int x = 0; x < h.width; ++x)
      for (int c = 0; c < 4; ++c) {
        const int x1 = std::min(2 * x + 1, p.width - 1), y1 = std::min(2 * y + 1, p.height - 1);
        h.bytes.push_back(uint8_t(
            (at(2 * x, 2 * y, c) + at(x1, 2 * y, c) + at(2 * x, y1, c) + at(x1, y1, c) + 2) >> 2));
      }
  return h;
}

// The level that k halvings make, each pixel rounded once at the end: what
// the compositor's level straight from the pixels holds.
Pixels HalvedExactly(const Pixels& p, int k) {
  int w = p.width, h = p.height;
  std::vector<double> v(p.bytes.begin(), p.bytes.end());
  for (int i = 0; i < k; ++i) {
    const int hw = (w + 1) / 2, hh = (h + 1) / 2;
    std::vector<double> half;
    const auto at = [&](int x, int y, int c) { return v[(size_t(y) * w + x) * 4 + c]; };
    for (int y = 0; y < hh; ++y)
      for (int x = 0; x < hw; ++x)
        for (int c = 0; c < 4; ++c) {
          const int x1 = std::min(2 * x + 1, w - 1), y1 = std::min(2 * y + 1, h - 1);
          half.push_back((at(2 * x, 2 * y, c) + at(x1, 2 * y, c) + at(2 * x, y1, c) + at(x1, y1, c)) / 4);
        }
    v = std::move(half);
    w = hw, h = hh;
  }
  Pixels out{w, h, {}};
  for (double x : v) out.bytes.push_back(uint8_t(std::floor(x + 0.5)));
  return out;
}

Ref<Image> ImageOf(const Pixels& p, AlphaInfo alpha) {
  return Image::Create(p.width, p.height, 8, 32, p.width * 4,
                       ColorSpace::CreateWithName(kColorSpaceSRGB), BitmapInfo(alpha),
                       Data::CreateCopy(p.bytes.data(), p.bytes.size()));
}

}  // namespace

// A picture shown at a quarter or an eighth of its size is sampled from a
// level made straight from its pixels: it shows what the level that
// repeated halving makes would show, within 1 per channel (the level is
// rounded once, not at every halving), at odd sizes too, where halving
// repeats the last row or column (22 halves to 11 and then to 6, so the
// last pixel of a quarter takes columns 20 and 21 twice each, not 20, 21,
// 21, 21 as a box clamped at the edge would). Each picture is drawn beside
// its level made by halving, at the same place in device pixels.
TEST_F(CompositorTest, ALevelMadeStraightFromThePicturesPixelsMatchesRepeatedHalving) {
  const struct {
    const char* name;
    int width, height, halvings;
    AlphaInfo alpha;
  } kCases[] = {
      {"16x16 at 1/4", 16, 16, 2, AlphaInfo::PremultipliedLast},
      {"16x16 at 1/8", 16, 16, 3, AlphaInfo::PremultipliedLast},
      {"13x7 at 1/4", 13, 7, 2, AlphaInfo::PremultipliedLast},
      {"13x7 at 1/8", 13, 7, 3, AlphaInfo::PremultipliedLast},
      {"22x10 at 1/4", 22, 10, 2, AlphaInfo::PremultipliedLast},
      {"22x10 at 1/8", 22, 10, 3, AlphaInfo::PremultipliedLast},
      {"opaque 13x7 at 1/4", 13, 7, 2, AlphaInfo::NoneSkipLast},
      {"opaque 22x10 at 1/8", 22, 10, 3, AlphaInfo::NoneSkipLast},
      // Sixteen columns a pixel, and from 32 on (summed a row at a time).
      {"45x45 at 1/16", 45, 45, 4, AlphaInfo::PremultipliedLast},
      {"93x93 at 1/32", 93, 93, 5, AlphaInfo::PremultipliedLast},
      {"opaque 189x189 at 1/64", 189, 189, 6, AlphaInfo::NoneSkipLast},
  };
  Ref<Layer> root = HostRoot();
  uint32_t seed = 12345;
  const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pixels picture{c.width, c.height, {}};
    for (int i = 0; i < c.width * c.height; ++i) {
      // Far levels average so many pixels that noise averages out: their
      // pictures are stripes that differ from row to row and column to
      // column, so a pixel taken from the wrong place shows.
      if (c.halvings > 3) {
        const int x = i % c.width, y = i / c.width;
        for (int ch = 0; ch < 3; ++ch)
          picture.bytes.push_back(uint8_t(x % 7 == ch ? 255 : y % 5 == ch ? 128 : 0));
        picture.bytes.push_back(255);
        continue;
      }
      const int a = i % 3 ? 255 : int(next() % 256);
      for (int ch = 0; ch < 3; ++ch) picture.bytes.push_back(uint8_t(next() % (a + 1)));
      // An opaque picture's fourth byte is padding, whatever it holds.
      picture.bytes.push_back(c.alpha == AlphaInfo::NoneSkipLast ? uint8_t(next()) : uint8_t(a));
    }
    // Past three halvings their roundings add up to more than 1: the level
    // is then compared with the halvings' exact mean.
    Pixels level = picture;
    if (c.halvings > 3) {
      level = HalvedExactly(picture, c.halvings);
    } else {
      for (int i = 0; i < c.halvings; ++i) level = Halved(level);
    }
    // Shown 2^halvings times smaller: the picture's own level is sampled.
    const double scale = 1.0 / (1 << c.halvings);
    Ref<Layer> shown = Box(MakeRect(0, 0, c.width * scale, c.height * scale), std::nullopt);
    Ref<Layer> halved = Box(MakeRect(40, 0, c.width * scale, c.height * scale), std::nullopt);
    shown->setContents(ImageOf(picture, c.alpha));
    halved->setContents(ImageOf(level, c.alpha));
    Add(root, {shown, halved});
    Ref<Image> frame = Render();
    int lit = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const Rgba want = At(*frame, x + 40, y);
        EXPECT_TRUE(PixelIs(*frame, x, y, want, 1));
        lit += want[0] + want[1] + want[2];
      }
    EXPECT_GT(lit, 0);  // the level was drawn
    Quietly([&] {
      shown->removeFromSuperlayer();
      halved->removeFromSuperlayer();
    });
  }
}

// A picture pinched from small to large and back shows its own pixels at
// every size, whichever levels the sizes before it made and left: a grid
// of 16 cells of one colour each, every cell's centre its colour.
TEST_F(CompositorTest, APictureDrawnSmallThenLargeThenSmallAgainShowsItsPixels) {
  std::vector<Rgba> cells, pixels;
  for (int i = 0; i < 16; ++i) cells.push_back({i * 16, 255 - i * 12, (i * 97) % 256, 255});
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) pixels.push_back(cells[(y / 16) * 4 + x / 16]);
  Ref<Layer> root = HostRoot();
  Ref<Layer> picture = Box(MakeRect(0, 0, 16, 16), std::nullopt);
  picture->setContents(MakeImage(64, 64, pixels));
  Add(root, {picture});
  // Sides in points: a quarter, whole, an eighth, a half, a quarter, then
  // wavering about the quarter (17 keeps sampling the quarter's level,
  // enlarged a little), whole, a quarter.
  for (int side : {16, 64, 8, 32, 16, 17, 15, 17, 64, 16}) {
    SCOPED_TRACE(side);
    Quietly([&] { picture->setBounds(MakeRect(0, 0, side, side)); });
    Ref<Image> frame = Render();
    const double cell = side / 4.0;
    for (int i = 0; i < 16; ++i)
      EXPECT_TRUE(PixelIs(*frame, int(cell * (i % 4 + 0.5)), int(cell * (i / 4 + 0.5)), cells[i]));
    EXPECT_TRUE(PixelIs(*frame, side, side / 2, kBlack));  // no further than the box
  }
}

TEST_F(CompositorTest, ColourComponentsOutOfRangeOrNaNAreClampedWhenDrawn) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Ref<Layer> root = HostRoot();
  Ref<Layer> wild = Box(MakeRect(0, 0, 20, 20), Color::RGBA(nan, 2.5, -1, 1));
  Ref<Layer> nanAlpha = Box(MakeRect(20, 0, 20, 20), Color::RGBA(1, 0, 0, nan));
  Ref<Layer> bigAlpha = Box(MakeRect(40, 0, 20, 20), Color::RGBA(0, 0, 1, 7));
  Ref<ShapeLayer> shape = ShapeLayer::Create();
  shape->setAnchorPoint({0, 0});
  shape->setFrame(MakeRect(60, 0, 20, 20));
  Ref<Path> path = Path::Create();
  path->addRect(MakeRect(0, 0, 20, 20));
  shape->setPath(path);
  shape->setFillColor(Color::RGBA(-5, nan, 1e9, 1));
  Add(root, {wild, nanAlpha, bigAlpha, shape});
  Ref<Image> frame = Render();
  EXPECT_TRUE(PixelIs(*frame, 10, 10, kGreen, 0));
  EXPECT_TRUE(PixelIs(*frame, 30, 10, kBlack, 0));  // the game's black frame: nothing drawn
  EXPECT_TRUE(PixelIs(*frame, 50, 10, kBlue, 0));
  EXPECT_TRUE(PixelIs(*frame, 70, 10, kBlue, 0));
}
