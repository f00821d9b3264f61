// Windows and the application object.
//
// Models: the application's window list in the order the windows were made,
// main and key window, visibility, level, centring on a 1920 by 1080 screen,
// a colour space, and sheets that end with a return code. terminate() reaches
// the host's handler. Leaves out: titles, styles, real screens, z order.

#include <algorithm>

#include "internal.h"
#include "platform/app.h"

namespace platform {
namespace {
Application* theApplication = nullptr;
constexpr Size kScreenSize{1920, 1080};
}  // namespace

namespace detail {
Application& MakeApplication() {
  if (!theApplication) theApplication = new Application;  // lives for the process
  return *theApplication;
}
}  // namespace detail

Application* Application::Shared() {
  return theApplication;
}

void Application::terminate() {
  if (terminateHandler_) terminateHandler_();
}

void Application::addWindow(const Ref<Window>& w) {
  if (std::find(windows_.begin(), windows_.end(), w) == windows_.end()) windows_.push_back(w);
}

Window::Window(const Rect& frame) : frame_(frame) {}

Window::~Window() {
  if (contentView_) contentView_->setWindow(nullptr);
}

Ref<Window> Window::Create(const Rect& frame) {
  auto w = std::make_shared<Window>(frame);
  if (Application* app = Application::Shared()) app->addWindow(w);
  return w;
}

void Window::setFrame(const Rect& frame) {
  frame_ = frame;
  if (contentView_) contentView_->setFrame({{0, 0}, frame.size});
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
  visible_ = true;
  if (Application* app = Application::Shared()) {
    app->setKeyWindow(this);
    if (!sheetParent_) app->setMainWindow(this);
  }
}

void Window::orderFront() {
  visible_ = true;
}

void Window::orderOut() {
  visible_ = false;
  if (Application* app = Application::Shared()) {
    if (app->keyWindow() == this) app->setKeyWindow(nullptr);
    if (app->mainWindow() == this) app->setMainWindow(nullptr);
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
  if (!sheet || attachedSheet_ || sheet.get() == this) return;
  attachedSheet_ = sheet;
  sheetCompletion_ = std::move(completion);
  sheet->sheetParent_ = this;
  sheet->visible_ = true;
}

void Window::endSheet(Window* sheet, long returnCode) {
  if (!sheet || sheet != attachedSheet_.get()) return;
  Ref<Window> ended = std::move(attachedSheet_);
  attachedSheet_.reset();
  ended->sheetParent_ = nullptr;
  ended->visible_ = false;
  auto completion = std::move(sheetCompletion_);
  sheetCompletion_ = nullptr;
  if (completion) completion(returnCode);
}

}  // namespace platform
