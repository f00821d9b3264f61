#include "plugin_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "shell.h"

std::string PluginLibrary::PathOf(const std::string& name) {
  return std::string(HM_PLUGIN_DIR) + "/" + name + ".so";
}

std::set<std::string> PluginLibrary::ExportedNames(const std::string& name) {
  const std::string command = "nm -D --defined-only " + Quote(PathOf(name)) + " 2>&1";
  std::set<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run nm on " << name;
    return names;
  }
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    char type[8], symbol[400];
    // "<address> <type> <name>"
    if (std::sscanf(line, "%*s %7s %399s", type, symbol) == 2) names.insert(symbol);
  }
  if (pclose(pipe) != 0) ADD_FAILURE() << "nm cannot read " << name;
  return names;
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
