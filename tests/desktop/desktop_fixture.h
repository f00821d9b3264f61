// The desktop backend under a real X server without a screen: each test
// starts its own Xvfb (so it never touches a display a person is using),
// makes the application on the desktop backend, and drives the windows as a
// user would, with xdotool; screenshots come from ImageMagick's import.
// A test is skipped, saying why, only where no X server can start.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host.h"
#include "shell.h"

class XServer {
 public:
  // Starts Xvfb on a free display; empty error when it runs.
  XServer() {
    if (RunCommand("command -v Xvfb >/dev/null 2>&1").status != 0) {
      error_ = "Xvfb is not installed (scripts/setup.sh installs it)";
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      error_ = "no pipe for Xvfb";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // The server goes with the test, however the test ends, and holds
      // none of its output open.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      error_ = "Xvfb did not start";
      return;
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSK_RENDERER", "cairo", 1);  // Xvfb has no GL
    setenv("GTK_A11Y", "none", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);  // no dconf daemon either
    // No session bus: GTK's own file chooser instead of the portal's.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hollowmere-test-bus", 1);
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

// xdotool with arguments; its output without the final line feed.
inline std::string Xdotool(const std::string& arguments) {
  std::string out = RunCommand("xdotool " + arguments + " 2>/dev/null").out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The id of the first visible X window whose name matches the regular
// expression, waiting for it while the main loop turns; "" when none came.
inline std::string WaitForWindowNamed(const std::string& pattern, double seconds = 10) {
  std::string id;
  platform::host::RunUntil(
      [&] {
        id = Xdotool("search --onlyvisible --name " + Quote(pattern));
        if (const auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
        return !id.empty();
      },
      seconds);
  return id;
}

// Whether no visible X window matches the pattern, within seconds.
inline bool WaitForNoWindowNamed(const std::string& pattern, double seconds = 10) {
  return platform::host::RunUntil(
      [&] { return Xdotool("search --onlyvisible --name " + Quote(pattern)).empty(); }, seconds);
}

// Turns the main loop for seconds of real time.
inline void Pump(double seconds) {
  platform::host::RunUntil([] { return false; }, seconds);
}

// The X window's pixels as straight RGBA rows, top first; empty on failure.
inline std::vector<uint8_t> Screenshot(const std::string& windowId, int width, int height) {
  const CommandResult r =
      RunCommand("import -silent -window " + windowId + " -depth 8 rgba:- 2>/dev/null");
  if (r.status != 0 || r.out.size() != static_cast<size_t>(width) * height * 4) return {};
  return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.error().empty())
      GTEST_SKIP() << "No X server can start here (" << server_.error()
                   << "), so the desktop backend is not tested.";
    std::string error;
    platform::host::ApplicationOptions options;
    options.backend = platform::host::BackendKind::Desktop;
    ASSERT_NE(platform::host::CreateApplication(options, &error), nullptr) << error;
  }
  void TearDown() override { platform::host::Shutdown(); }

  XServer server_;
};
