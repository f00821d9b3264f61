// A plug-in loaded by name from the plug-in folder, as the game loads it, for
// a benchmark program. Nothing can be measured without the library or one of
// its exports, so either missing ends the run with a message.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class BenchPlugin {
 public:
  explicit BenchPlugin(const char* name) : name_(name) {
    const std::string path = std::string(HM_PLUGIN_DIR) + "/" + name + ".so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      std::fprintf(stderr, "cannot load %s: %s\n", name, dlerror());
      std::exit(1);
    }
  }

  // Kept loaded to the end of the run: the benchmark's objects may still
  // hold the library's code when static destructors run.
  BenchPlugin(const BenchPlugin&) = delete;
  BenchPlugin& operator=(const BenchPlugin&) = delete;

  // The export as a function pointer.
  template <class Fn>
  Fn* get(const char* symbol) const {
    void* address = dlsym(handle_, symbol);
    if (!address) {
      std::fprintf(stderr, "%s has no %s\n", name_, symbol);
      std::exit(1);
    }
    return reinterpret_cast<Fn*>(address);
  }
  template <class Fn>
  void get(Fn*& fn, const char* symbol) const {
    fn = get<Fn>(symbol);
  }

 private:
  const char* name_;
  void* handle_ = nullptr;
};
