// Windows and the application object.
//
// Models: the application's window list in the order the windows were made,
// main and key window, visibility, level, centring on a 1920 by 1080 screen,
// a colour space, and sheets that end with a return code (one attached per
// window, later ones waiting in turn); a window shown joins the window list.
// terminate() reaches the host's handler once, on the main thread. Leaves
// out: titles, styles, real screens, z order.

#include <algorithm>
#include <atomic>

#include "internal.h"
#include "platform/app.h"
#include "platform/dispatch.h"

namespace platform {
namespace {
// Written once by the host (release), read by any thread (acquire): a thread
// that sees the application sees it whole.
std::atomic<Application*> theApplication{nullptr};
constexpr Size kScreenSize{1920, 1080};

// The application holds its main and key window without a reference: a
// window that goes away or out of sight gives both up.
void ResignKeyAndMain(const Window* w) {
  if (Application* app = Application::Shared()) {
    if (app->keyWindow() == w) app->setKeyWindow(nullptr);
    if (app->mainWindow() == w) app->setMainWindow(nullptr);
  }
}
}  // namespace

namespace detail {
std::vector<long>& EndedSheetResponses() {
  static auto* responses = new std::vector<long>;
  return *responses;
}

Application& MakeApplication() {
  Application* app = theApplication.load(std::memory_order_acquire);
  if (app) return *app;
  auto* made = new Application;  // lives for the process
  if (theApplication.compare_exchange_strong(app, made, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
    return *made;
  delete made;  // another thread made it first
  return *app;
}
}  // namespace detail

Application* Application::Shared() {
  return theApplication.load(std::memory_order_acquire);
}

void Application::terminate() {
  if (terminated_.exchange(true)) return;
  auto reachHandler = [this] {
    detail::BackendTerminate();
    if (terminateHandler_) terminateHandler_();
  };
  if (dispatch::IsMainThread()) {
    reachHandler();
  } else {
    dispatch::MainQueue().async(reachHandler);
  }
}

void Application::addWindow(const Ref<Window>& w) {
  if (std::find(windows_.begin(), windows_.end(), w) == windows_.end()) windows_.push_back(w);
}

void Application::removeWindow(const Window* w) {
  std::erase_if(windows_, [w](const Ref<Window>& x) { return x.get() == w; });
  if (keyWindow_ == w) keyWindow_ = nullptr;
  if (mainWindow_ == w) mainWindow_ = nullptr;
}

Window::Window(const Rect& frame) : frame_(frame) {}

Window::~Window() {
  detail::WindowGone(*this);
  if (contentView_) contentView_->setWindow(nullptr);
  ResignKeyAndMain(this);
  // Sheets hold no reference to their parent; they outlive it detached.
  if (attachedSheet_) attachedSheet_->sheetParent_ = nullptr;
  for (auto& waiting : waitingSheets_) waiting.sheet->sheetParent_ = nullptr;
}

void Window::joinWindowList() {
  Application* app = Application::Shared();
  if (!app) return;
  if (Ref<Window> self = weak_from_this().lock()) app->addWindow(self);
}

Ref<Window> Window::Create(const Rect& frame) {
  auto w = std::make_shared<Window>(frame);
  if (Application* app = Application::Shared()) app->addWindow(w);
  return w;
}

void Window::setFrame(const Rect& frame) {
  frame_ = frame;
  if (contentView_) contentView_->setFrame({{0, 0}, frame.size});
  detail::WindowChanged(*this);
}

void Window::setTitle(std::string title) {
  title_ = std::move(title);
  detail::WindowChanged(*this);
}

void Window::performClose() {
  if (!visible_) return;
  // The delegate's answer is awaited before anything closes; a delegate that
  // shows a sheet and answers no keeps the window up.
  if (shouldClose_ && !shouldClose_(*this)) return;
  orderOut();
}

void Window::setContentView(Ref<View> view) {
  if (contentView_) contentView_->setWindow(nullptr);
  contentView_ = std::move(view);
  if (contentView_) {
    contentView_->removeFromSuperview();
    contentView_->setFrame({{0, 0}, frame_.size});
    contentView_->setWindow(this);
  }
}

void Window::center() {
  frame_.origin = {(kScreenSize.width - frame_.size.width) / 2,
                   (kScreenSize.height - frame_.size.height) / 2};
}

void Window::makeKeyAndOrderFront() {
  setVisible(true);
  joinWindowList();
  if (Application* app = Application::Shared()) {
    app->setKeyWindow(this);
    if (!sheetParent_ && canBecomeMain_) app->setMainWindow(this);
  }
}

void Window::orderFront() {
  setVisible(true);
  joinWindowList();
}

void Window::orderOut() {
  setVisible(false);
  ResignKeyAndMain(this);
}

void Window::setVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  if (visible) {
    detail::WindowShown(*this);
  } else {
    detail::WindowHidden(*this);
  }
}

bool Window::isKeyWindow() const {
  Application* app = Application::Shared();
  return app && app->keyWindow() == this;
}

bool Window::isMainWindow() const {
  Application* app = Application::Shared();
  return app && app->mainWindow() == this;
}

void Window::beginSheet(const Ref<Window>& sheet, std::function<void(long)> completion) {
  if (!sheet || sheet.get() == this || sheet->sheetParent_) return;
  sheet->sheetParent_ = this;
  if (attachedSheet_) {
    waitingSheets_.push_back({sheet, std::move(completion)});
    return;
  }
  presentSheet(sheet, std::move(completion));
}

void Window::presentSheet(Ref<Window> sheet, std::function<void(long)> completion) {
  attachedSheet_ = std::move(sheet);
  sheetCompletion_ = std::move(completion);
  // Attached at the top of this window, centred across it.
  Rect f = attachedSheet_->frame_;
  f.origin = {frame_.origin.x + (frame_.size.width - f.size.width) / 2,
              frame_.origin.y + frame_.size.height - f.size.height};
  attachedSheet_->frame_ = f;
  attachedSheet_->setVisible(true);
  attachedSheet_->joinWindowList();
}

std::vector<Window*> Window::waitingSheets() const {
  std::vector<Window*> r;
  for (const auto& waiting : waitingSheets_) r.push_back(waiting.sheet.get());
  return r;
}

void Window::endSheet(Window* sheet, long returnCode) {
  if (!sheet) return;
  std::function<void(long)> completion;
  Ref<Window> ended;
  if (sheet == attachedSheet_.get()) {
    ended = std::move(attachedSheet_);
    attachedSheet_.reset();
    completion = std::move(sheetCompletion_);
    sheetCompletion_ = nullptr;
    ended->setVisible(false);
    ResignKeyAndMain(ended.get());
    // The next waiting sheet is attached before this one's completion runs,
    // so a sheet that the completion begins waits behind it.
    if (!waitingSheets_.empty()) {
      WaitingSheet next = std::move(waitingSheets_.front());
      waitingSheets_.erase(waitingSheets_.begin());
      presentSheet(std::move(next.sheet), std::move(next.completion));
    }
  } else {
    auto it = std::find_if(waitingSheets_.begin(), waitingSheets_.end(),
                           [sheet](const WaitingSheet& w) { return w.sheet.get() == sheet; });
    if (it == waitingSheets_.end()) return;
    ended = std::move(it->sheet);
    completion = std::move(it->completion);
    waitingSheets_.erase(it);
  }
  ended->sheetParent_ = nullptr;
  detail::EndedSheetResponses().push_back(returnCode);
  if (completion) completion(returnCode);
}

}  // namespace platform
