// What the fuzz targets share: loading a plug-in by path as the game does,
// a world to run it in (application, game window, manual clock), a private
// temporary folder, and a reader that takes the fuzzer's bytes apart.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/host.h"

namespace fuzz {

// The export `symbol` of <plug-in folder>/<library>.so; aborts when missing,
// since a target without its library finds nothing. The library stays open
// for the process, and opening it again gives the same handle and state.
template <class Fn>
Fn* Export(const char* library, const char* symbol) {
  const std::string path = std::string(HM_PLUGIN_DIR) + "/" + library + ".so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    std::abort();
  }
  void* p = dlsym(handle, symbol);
  if (!p) {
    std::fprintf(stderr, "%s does not export %s\n", library, symbol);
    std::abort();
  }
  return reinterpret_cast<Fn*>(p);
}

// The application with a visible game window of width x height and the
// media clock in manual mode; made once, on the calling (main) thread.
inline platform::Ref<platform::Window> GameWindow(double width = 320, double height = 180) {
  static platform::Ref<platform::Window> window = [&] {
    platform::host::CreateApplication();
    platform::host::SetManualClock(1000.0);
    platform::host::GameWindowOptions options;
    options.size = {width, height};
    return platform::host::CreateGameWindow(options);
  }();
  return window;
}

// A folder of this process's own, removed at exit.
inline const std::string& TempFolder() {
  static std::string folder = [] {
    std::string pattern = std::string(P_tmpdir) + "/hm-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    static std::string removeAtExit;
    removeAtExit = pattern;
    std::atexit([] { std::system(("rm -rf '" + removeAtExit + "'").c_str()); });
    return pattern;
  }();
  return folder;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// Takes values off the front of the input; past its end every value is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  T take() {
    T value{};
    const size_t n = std::min(sizeof value, size_ - at_);
    std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }
  // A value in [0, bound).
  uint32_t below(uint32_t bound) { return bound ? take<uint32_t>() % bound : 0; }
  size_t left() const { return size_ - at_; }
  const uint8_t* rest() const { return data_ + at_; }
  bool done() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_, at_ = 0;
};

}  // namespace fuzz
