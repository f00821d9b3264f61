#include "file_panel.h"

#include <cstring>
#include <string>
#include <utility>

#include "platform/app.h"
#include "platform/dispatch.h"
#include "platform/open_panel.h"
#include "platform/utf8.h"
#include "recorder.h"

namespace capture {

using namespace platform;

namespace {

// The panel itself, shown and read back on the main thread.
int32_t RunPanel(const char* directory, const char* message, char* result, int32_t resultSize) {
  Ref<OpenPanel> panel = OpenPanel::Create();
  if (!panel) return 0;
  panel->setCanChooseFiles(true);
  panel->setCanChooseDirectories(false);
  panel->setAllowsMultipleSelection(true);
  // A text that is missing or not UTF-8 leaves its setting as the panel has it.
  if (auto text = StringWithUTF8String(message)) panel->setMessage(std::move(*text));
  panel->setPrompt("Include");
  panel->setAllowedContentTypes({ContentType::Image(), ContentType::Movie()});
  if (auto path = StringWithUTF8String(directory))
    panel->setDirectoryURL(URL::FileURLWithPath(std::move(*path), true));

  if (panel->runModal() != kModalResponseOK) return 0;
  std::string text;
  for (const URL& url : panel->URLs()) {
    text += url.path();
    text += '\n';
  }
  // Whole or not at all; no buffer counts as one the text does not fit.
  if (!result || text.size() >= size_t(INT32_MAX)) return -1;
  const int32_t length = int32_t(text.size());
  if (resultSize <= length) return -1;
  std::memcpy(result, text.c_str(), text.size() + 1);
  return int32_t(panel->URLs().size());
}

}  // namespace

int32_t OpenFilePanel(const char* directory, const char* message, char* result,
                      int32_t resultSize) {
  if (!Application::Shared()) return 0;  // no application: no panel can be shown
  if (dispatch::IsMainThread()) return RunPanel(directory, message, result, resultSize);
  int32_t outcome = 0;
  dispatch::MainQueue().sync([&] {
    try {
      outcome = RunPanel(directory, message, result, resultSize);
    } catch (...) {
      outcome = 0;
    }
  });
  return outcome;
}

}  // namespace capture
