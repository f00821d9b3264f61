#include "plugin_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

std::string PluginLibrary::PathOf(const std::string& name) {
  return std::string(HM_PLUGIN_DIR) + "/" + name + ".so";
}

PluginLibrary::PluginLibrary(const std::string& name) : name_(name) {
  handle_ = dlopen(PathOf(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) ADD_FAILURE() << "cannot load " << name << ": " << dlerror();
}

PluginLibrary::~PluginLibrary() {
  if (handle_) dlclose(handle_);
}

void* PluginLibrary::find(const char* symbol) const {
  return handle_ ? dlsym(handle_, symbol) : nullptr;
}

void* PluginLibrary::require(const char* symbol) const {
  void* p = find(symbol);
  if (!p) ADD_FAILURE() << name_ << " does not export " << symbol;
  return p;
}
