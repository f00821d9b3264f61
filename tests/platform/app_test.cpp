// Application, windows and views: what the overlay relies on when it looks
// the game view up, hosts a layer tree over it and lets clicks through.

#include <gtest/gtest.h>

#include <thread>
#include "game_window_fixture.h"

#include "platform/app.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/layers.h"

using namespace platform;

namespace {

// Stands in for an overlay that covers the game but takes no clicks. Finding nothing in hitTest
// also hides its subviews from a search that goes through it, so tests of those have to ask the
// subview directly.
class ClickThroughView : public View {
 public:
  using View::View;
  View* hitTest(Point) override { return nullptr; }
  bool isFlipped() const override { return true; }
};

// Keeps the inherited hitTest and only counts the clicks delivered to it, which shows that a view
// was really sent the event and not merely found.
class CountingView : public View {
 public:
  using View::View;
  void mouseDown(const Event&) override { ++clicks; }
  int clicks = 0;
};

}  // namespace

TEST(ApplicationTest, AbsentUntilHostCreatesIt) {
  EXPECT_EQ(Application::Shared(), nullptr);
  // No thread counts as the main one until the application exists; afterwards it is the thread
  // that created it. This test therefore needs to start with no application left over from
  // another.
  EXPECT_FALSE(dispatch::IsMainThread());
  Application& app = host::CreateApplication();
  EXPECT_EQ(Application::Shared(), &app);
  EXPECT_EQ(&host::CreateApplication(), &app);
  EXPECT_TRUE(dispatch::IsMainThread());
  // Starts true so that the false result can only have been written by the other thread.
  bool other = true;
  std::thread([&] { other = dispatch::IsMainThread(); }).join();
  EXPECT_FALSE(other);
}

// Global queues, the encoder and gesture calls off the main thread may ask
// for the application while the host creates it: one that sees it sees it
// whole (run under the tsan preset).
TEST(ApplicationTest, ReadableFromAnyThreadWhileTheHostCreatesIt) {
  // Starts at a value the new application cannot report, so the 0 expected below proves that the
  // reader stored its own count.
  size_t windowsSeen = 1;
  Application* seen = nullptr;
  std::thread reader([&] {
    Application* app;
    while (!(app = Application::Shared())) std::this_thread::yield();
    seen = app;
    windowsSeen = app->windows().size();
  });
  Application& created = host::CreateApplication();
  // The join comes before the results are read, which is what lets seen and windowsSeen be plain
  // variables written by another thread.
  reader.join();
  EXPECT_EQ(seen, &created);
  EXPECT_EQ(windowsSeen, 0u);
}

TEST(ApplicationTest, WindowListMainKeyAndTerminate) {
  Application& app = host::CreateApplication();
  auto a = host::CreateWindow(MakeRect(0, 0, 100, 100));
  auto b = host::CreateWindow(MakeRect(0, 0, 200, 100));
  ASSERT_EQ(app.windows().size(), 2u);
  EXPECT_EQ(app.windows()[0], a);
  EXPECT_EQ(app.windows()[1], b);
  // A created window is listed at once but stays hidden, without the main or key role, until it is
  // ordered front.
  EXPECT_FALSE(a->isVisible());
  EXPECT_EQ(app.mainWindow(), nullptr);
  EXPECT_EQ(app.keyWindow(), nullptr);

  b->makeKeyAndOrderFront();
  EXPECT_TRUE(b->isVisible());
  EXPECT_EQ(app.mainWindow(), b.get());
  EXPECT_EQ(app.keyWindow(), b.get());
  // Ordering out the window that holds both roles clears them. They do not pass to a, although it
  // is still in the list.
  b->orderOut();
  EXPECT_FALSE(b->isVisible());
  EXPECT_EQ(app.mainWindow(), nullptr);
  EXPECT_EQ(app.keyWindow(), nullptr);

  a->setLevel(Window::kFloatingLevel);
  EXPECT_EQ(a->level(), 3);
  a->center();
  // The window is 100 by 100, so this origin puts its centre at (960, 540), the middle of a 1920
  // by 1080 area: (1920 - 100) / 2 = 910 and (1080 - 100) / 2 = 490.
  EXPECT_EQ(a->frame().origin, (Point{910, 490}));

  int terminated = 0;
  host::SetTerminateHandler([&] { ++terminated; });
  app.terminate();
  // No drain is needed here: called on the main thread, terminate runs the handler before it
  // returns.
  EXPECT_EQ(terminated, 1);
}

TEST(ApplicationTest, SheetEndsWithItsReturnCode) {
  host::CreateApplication();
  auto parent = host::CreateWindow(MakeRect(0, 0, 400, 300));
  auto sheet = host::CreateWindow(MakeRect(0, 0, 200, 100));
  long code = 0;
  // With no other sheet attached, this one is shown within the call, without being ordered front.
  // Its completion waits for endSheet, which runs it before returning, so code can be checked
  // straight away.
  parent->beginSheet(sheet, [&](long rc) { code = rc; });
  EXPECT_EQ(parent->attachedSheet(), sheet);
  EXPECT_EQ(sheet->sheetParent(), parent.get());
  EXPECT_TRUE(sheet->isVisible());
  parent->endSheet(sheet.get(), 1001);
  EXPECT_EQ(code, 1001);
  EXPECT_EQ(parent->attachedSheet(), nullptr);
  EXPECT_EQ(sheet->sheetParent(), nullptr);
}

TEST(ViewTest, SubviewOrderAboveAndBelow) {
  auto root = View::Create(MakeRect(0, 0, 100, 100));
  auto a = View::Create(MakeRect(0, 0, 10, 10));
  auto b = View::Create(MakeRect(0, 0, 10, 10));
  auto c = View::Create(MakeRect(0, 0, 10, 10));
  auto d = View::Create(MakeRect(0, 0, 10, 10));
  // The list runs from bottom to top. It grows as a; then a, b; then c, a, b; and finally c, a, d,
  // b. A null sibling means above or below all the others, and a given one means directly next to
  // it.
  root->addSubview(a);
  root->addSubview(b, WindowOrderingMode::Above, nullptr);  // on top of all
  root->addSubview(c, WindowOrderingMode::Below, nullptr);  // beneath all
  root->addSubview(d, WindowOrderingMode::Above, a.get());  // just above a
  std::vector<View*> order;
  for (auto& v : root->subviews()) order.push_back(v.get());
  EXPECT_EQ(order, (std::vector<View*>{c.get(), a.get(), d.get(), b.get()}));
  EXPECT_EQ(d->superview(), root.get());

  d->removeFromSuperview();
  EXPECT_EQ(d->superview(), nullptr);
  EXPECT_EQ(root->subviews().size(), 3u);
  // After the removal the list is c, a, b. Inserting d beneath a gives c, d, a, b, so d is at
  // index 1.
  root->addSubview(d, WindowOrderingMode::Below, a.get());
  EXPECT_EQ(root->subviews()[1], d);
}

// The view may be handed over as the old superview's own entry for it.
TEST(ViewTest, AddingASubviewMovesItFromItsOldSuperview) {
  auto from = View::Create(MakeRect(0, 0, 100, 100));
  auto to = View::Create(MakeRect(0, 0, 100, 100));
  auto a = View::Create(MakeRect(0, 0, 10, 10));
  auto b = View::Create(MakeRect(0, 0, 10, 10));
  from->addSubview(a);
  from->addSubview(b);
  // The argument is read straight from the list that is about to lose it. Code that went on using
  // that slot after erasing a would find b there, so the view has to be held separately before it
  // is detached.
  to->addSubview(from->subviews()[0]);
  EXPECT_EQ(to->subviews(), std::vector<Ref<View>>{a});
  EXPECT_EQ(from->subviews(), std::vector<Ref<View>>{b});
  EXPECT_EQ(a->superview(), to.get());
  EXPECT_EQ(b->superview(), from.get());
}

TEST(ViewTest, AutoresizingFollowsTheSuperview) {
  auto parent = View::Create(MakeRect(0, 0, 640, 360));
  auto sizable = View::Create(parent->bounds());
  sizable->setAutoresizingMask(kViewWidthSizable | kViewHeightSizable);
  auto fixed = View::Create(MakeRect(10, 10, 50, 50));
  parent->addSubview(sizable);
  parent->addSubview(fixed);
  // The parent grows by 640 across and 360 down. The sizable view takes up the whole change and
  // still fills it, while the view with no mask keeps its frame.
  parent->setFrame(MakeRect(0, 0, 1280, 720));
  EXPECT_EQ(sizable->frame(), MakeRect(0, 0, 1280, 720));
  EXPECT_EQ(sizable->bounds(), MakeRect(0, 0, 1280, 720));
  EXPECT_EQ(fixed->frame(), MakeRect(10, 10, 50, 50));
}

TEST_F(GameWindowTest, ResizingTheWindowResizesTheContentAndItsSizableSubviews) {
  auto overlay = View::Create(gameView->bounds());
  overlay->setAutoresizingMask(kViewWidthSizable | kViewHeightSizable);
  gameView->addSubview(overlay);
  // The resize passes down in two steps: the window resizes its content view, and that view's new
  // frame resizes the overlay through its mask.
  host::ResizeWindow(*window, {1920, 1080});
  EXPECT_EQ(gameView->bounds(), MakeRect(0, 0, 1920, 1080));
  EXPECT_EQ(overlay->frame(), MakeRect(0, 0, 1920, 1080));
  EXPECT_EQ(overlay->window(), window.get());
}

TEST_F(GameWindowTest, ClickPassesThroughAViewWhoseHitTestFindsNothing) {
  auto overlay = std::make_shared<ClickThroughView>(gameView->bounds());
  gameView->addSubview(overlay, WindowOrderingMode::Above, nullptr);
  // The overlay is the topmost view and covers the point, but since its hitTest finds nothing the
  // search goes on to the game view, which is both returned and sent the click.
  EXPECT_EQ(host::Click(*window, {100, 100}).get(), gameView);
  EXPECT_EQ(gameView->clicks(), 1);
  EXPECT_EQ(gameView->lastClick(), (Point{100, 100}));
}

TEST_F(GameWindowTest, ClickReachesTheTopmostViewUnderThePoint) {
  // In the unflipped game view a frame's origin is its bottom-left corner.
  auto low = std::make_shared<CountingView>(MakeRect(0, 0, 100, 100));
  // This view spans 50 to 150 on both axes and low spans 0 to 100, so (75, 75) lies in both and
  // (10, 10) in low alone.
  auto high = std::make_shared<CountingView>(MakeRect(50, 50, 100, 100));
  gameView->addSubview(low);
  gameView->addSubview(high);
  const struct {
    const char* name;
    Point where;
    View* expected;
  } kCases[] = {
      {"overlap goes to the later subview", {75, 75}, high.get()},
      {"only the lower view", {10, 10}, low.get()},
      {"outside both", {500, 500}, gameView},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host::Click(*window, c.where).get(), c.expected);
  }
  // Three clicks leave one on each view, so the click on the overlap went to the upper view only
  // and was not passed on to the one beneath or to the superview.
  EXPECT_EQ(high->clicks, 1);
  EXPECT_EQ(low->clicks, 1);
  EXPECT_EQ(gameView->clicks(), 1);
}

TEST_F(GameWindowTest, FlippedSuperviewMeasuresFramesFromTheTop) {
  // The parent is flipped but sits in an unflipped game view 720 high, so converting into it turns
  // y into 720 - y.
  auto flipped = std::make_shared<ClickThroughView>(gameView->bounds());
  auto inner = std::make_shared<CountingView>(MakeRect(0, 0, 100, 100));  // top-left corner
  flipped->addSubview(inner);
  // hitTest of the flipped parent returns nothing, so ask the child directly:
  // window point (10, 710) is 10 points below the window's top edge.
  EXPECT_EQ(inner->hitTest(flipped->convertFromSuperview({10, 710})), inner.get());
  // Window y 10 becomes 710 inside the flipped view, far below the child's 0 to 100, so the same
  // child is missed near the bottom of the window.
  EXPECT_EQ(inner->hitTest(flipped->convertFromSuperview({10, 10})), nullptr);
}

TEST_F(GameWindowTest, GameWindowWithAMetalLayer) {
  host::GameWindowOptions o;
  o.metalLayer = true;
  o.metalColorSpace = ColorSpace::CreateWithName(kColorSpaceDisplayP3);
  auto w = host::CreateGameWindow(o);
  auto* view = host::GameViewOf(*w);
  // A fatal check, because the lines below dereference the view; the one on the cast layer is
  // fatal for the same reason.
  ASSERT_NE(view, nullptr);
  auto* metal = dynamic_cast<MetalLayer*>(view->layer().get());
  ASSERT_NE(metal, nullptr);
  EXPECT_TRUE(view->wantsLayer());
  EXPECT_EQ(metal->colorspace()->name(), kColorSpaceDisplayP3);
  // The fixture's own window exists as well, so this shows that creating a game window gives the
  // new one the main role.
  EXPECT_EQ(Application::Shared()->mainWindow(), w.get());
}
