// The open panel, file URLs and content types.
//
// Models: the panel's settings; runModal as a modal session on the main
// thread that keeps turning the main loop (main-queue work, timers) until
// the host answers, from the responder itself or later from any thread; the
// panel's rules checked on the answer, all in Refusal (files or folders as
// allowed, one file unless multiple selection is on, only regular files
// (links to them included) of the allowed content types, only UTF-8 paths,
// at least one file for OK). Content types are decided by GIO from the
// shared MIME database: a file's type is guessed from its name and first
// bytes (g_content_type_guess) and conforms when it is a subtype of image/*
// or video/* (g_content_type_is_a). On a backend with a native chooser
// (backend.h: showOpenPanel) the user answers there, through the same
// AnswerOpenPanel and its rules, and the panel waits as long as the user
// takes. Where the system has no MIME database, the one that the installed
// bundle carries (Contents/Resources/share/mime, beside the Plugins folder
// that holds this library) is used.
// Leaves out: sheets, browsing, tags, hidden files, packages.
#include "platform/open_panel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "internal.h"
#include "platform/app.h"
#include "platform/backend.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/utf8.h"

namespace platform {

// ---- URLs and content types -------------------------------------------------------

URL URL::FileURLWithPath(std::string path, bool isDirectory) {
  return URL(std::move(path), isDirectory);
}

URL URL::FileURLWithPath(std::string path) {
  struct stat st;
  bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return URL(std::move(path), folder);
}

const ContentType& ContentType::Image() {
  static const ContentType type("public.image", "image/*");
  return type;
}

const ContentType& ContentType::Movie() {
  static const ContentType type("public.movie", "video/*");
  return type;
}

namespace {

// Adds the bundle's MIME database to GIO's list when no folder of that list
// (the user's and the system's data folders) has one, as on a base system
// without shared-mime-info; otherwise the system's, kept up to date by its
// packages, is the one used.
void UseBundledMimeDatabaseWhereNoneIs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A copy: setting the list frees the one that GIO hands out.
    std::vector<std::string> dirs;
    for (const gchar* const* d = g_content_type_get_mime_dirs(); d && *d; ++d) dirs.push_back(*d);
    std::error_code ec;
    for (const std::string& d : dirs)
      if (std::filesystem::exists(std::filesystem::path(d) / "mime.cache", ec)) return;
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&UseBundledMimeDatabaseWhereNoneIs), &self) ||
        !self.dli_fname)
      return;
    const std::filesystem::path library = std::filesystem::canonical(self.dli_fname, ec);
    if (ec) return;
    dirs.push_back((library.parent_path().parent_path() / "Resources" / "share" / "mime").string());
    if (!std::filesystem::exists(dirs.back() + "/mime.cache", ec)) return;
    std::vector<const gchar*> list;
    for (const std::string& d : dirs) list.push_back(d.c_str());
    list.push_back(nullptr);
    g_content_type_set_mime_dirs(list.data());
  });
}

}  // namespace

bool ContentType::conformsFile(const std::string& path) const {
  UseBundledMimeDatabaseWhereNoneIs();
  // Only a regular file has contents to judge. It is opened without waiting,
  // so a FIFO or a device under the name is turned down instead of blocking
  // until someone writes to it (O_NONBLOCK changes nothing for a file).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  unsigned char head[4096];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n < 0) return false;
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), n ? head : nullptr, size_t(n), &uncertain);
  if (!type) return false;
  bool conforms = g_content_type_is_a(type, mimeSupertype_.c_str());
  g_free(type);
  return conforms;
}

// ---- The running panel -----------------------------------------------------------

namespace {

struct PanelSession {
  std::mutex mutex;
  host::OpenPanelResponder responder;     // mutex
  bool running = false;                   // mutex
  host::OpenPanelShown shown;             // mutex: the running panel's settings
  std::vector<ContentType> allowedTypes;  // mutex: the running panel's, as it holds them
  std::optional<long> response;           // mutex
  std::vector<URL> urls;                  // mutex
  int serial = 0;                         // mutex
};

PanelSession& Session() {
  static PanelSession* session = new PanelSession;  // threads may answer during exit
  return *session;
}

// Why an answer breaks the running panel's rules, or nothing.
std::optional<std::string> Refusal(const host::OpenPanelShown& panel,
                                   const std::vector<ContentType>& allowedTypes, long response,
                                   const std::vector<std::string>& paths, std::vector<URL>* urls) {
  if (response != kModalResponseOK) return std::nullopt;
  if (paths.empty()) return "An OK answer needs at least one file.";
  if (paths.size() > 1 && !panel.allowsMultipleSelection)
    return "This panel takes one item, not " + std::to_string(paths.size()) + ".";
  for (const std::string& p : paths) {
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(p, ec).lexically_normal().string();
    if (ec || absolute.empty()) return "Not a path: " + p;
    // The chosen paths go to the game as UTF-8 text.
    if (!IsValidUTF8(absolute)) return std::string("A path that is not UTF-8 cannot be chosen.");
    struct stat st;
    if (::stat(absolute.c_str(), &st) != 0) return "Nothing exists at " + absolute + ".";
    bool folder = S_ISDIR(st.st_mode);
    // A FIFO, socket or device is never a file the user picks (a link to a
    // regular file is, stat follows it).
    if (!folder && !S_ISREG(st.st_mode)) return "Not a regular file: " + absolute;
    if (folder && !panel.canChooseDirectories)
      return "Folders cannot be chosen in this panel: " + absolute;
    if (!folder && !panel.canChooseFiles)
      return "Files cannot be chosen in this panel: " + absolute;
    if (!folder && !allowedTypes.empty() &&
        std::none_of(allowedTypes.begin(), allowedTypes.end(),
                     [&](const ContentType& t) { return t.conformsFile(absolute); }))
      return "The file is not of a type this panel allows: " + absolute;
    urls->push_back(URL(absolute, folder));
  }
  return std::nullopt;
}

// The longest a modal panel waits for the host before it cancels itself, so
// a host that forgets to answer cannot hang forever.
constexpr double kUnansweredSeconds = 60.0;

}  // namespace

Ref<OpenPanel> OpenPanel::Create() {
  if (!Application::Shared() || !dispatch::IsMainThread()) return nullptr;
  return std::make_shared<OpenPanel>();
}

long OpenPanel::runModal() {
  urls_.clear();
  if (!dispatch::IsMainThread()) return kModalResponseCancel;
  PanelSession& s = Session();
  const Backend& backend = detail::ActiveBackend();
  const bool native = backend.showOpenPanel != nullptr;
  host::OpenPanelResponder responder;
  host::OpenPanelShown shown;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // One at a time; with neither a native chooser nor a responder: cancel.
    if (s.running || (!native && !s.responder)) return kModalResponseCancel;
    responder = s.responder;
    shown.serial = ++s.serial;
    shown.canChooseFiles = canChooseFiles_;
    shown.canChooseDirectories = canChooseDirectories_;
    shown.allowsMultipleSelection = allowsMultipleSelection_;
    shown.message = message_;
    shown.prompt = prompt_;
    for (const ContentType& t : allowedContentTypes_)
      shown.allowedContentTypes.push_back(t.identifier());
    shown.directory = directoryURL_.path();
    shown.directoryIsFolder = directoryURL_.hasDirectoryPath();
    shown.thread = std::this_thread::get_id();
    shown.onMainThread = true;
    s.shown = shown;
    s.allowedTypes = allowedContentTypes_;
    s.running = true;
    s.response.reset();
    s.urls.clear();
  }
  auto answered = [&] {
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.response.has_value();
  };
  if (native) {
    if (backend.showOpenPanel(shown)) {
      host::RunUntil(answered, std::numeric_limits<double>::infinity());
    }
    if (backend.dismissOpenPanel) backend.dismissOpenPanel();
  } else {
    responder(shown);
    host::RunUntil(answered, kUnansweredSeconds);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  long response = s.response.value_or(kModalResponseCancel);
  if (response == kModalResponseOK) urls_ = std::move(s.urls);
  s.urls.clear();
  s.response.reset();
  s.running = false;
  return response;
}

namespace host {

void SetOpenPanelResponder(OpenPanelResponder responder) {
  std::lock_guard<std::mutex> lock(Session().mutex);
  Session().responder = std::move(responder);
}

bool AnswerOpenPanel(long response, const std::vector<std::string>& paths, std::string* refusal) {
  PanelSession& s = Session();
  auto notWaiting = [&] {
    if (refusal) *refusal = "No open panel is waiting for an answer.";
    return false;
  };
  host::OpenPanelShown shown;
  std::vector<ContentType> allowedTypes;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.running || s.response) return notWaiting();
    shown = s.shown;
    allowedTypes = s.allowedTypes;
  }
  // The files are judged without the lock: looking at them may be slow, and
  // the panel's loop and other answers take the lock meanwhile.
  std::vector<URL> urls;
  if (auto why = Refusal(shown, allowedTypes, response, paths, &urls)) {
    if (refusal) *refusal = *why;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The same panel, still unanswered.
    if (!s.running || s.response || s.shown.serial != shown.serial) return notWaiting();
    s.urls = std::move(urls);
    s.response = response;
  }
  dispatch::MainQueue().async([] {});  // wakes the modal loop
  return true;
}

std::optional<OpenPanelShown> RunningOpenPanel() {
  std::lock_guard<std::mutex> lock(Session().mutex);
  if (!Session().running) return std::nullopt;
  return Session().shown;
}

}  // namespace host
}  // namespace platform
