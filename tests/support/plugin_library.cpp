/*
 * Opens a plug-in with dlopen for the object's lifetime and resolves symbols in it. Failures are
 * recorded as test failures rather than thrown, so after a failed load the handle stays null and
 * lookups give null. ExportedNames runs nm instead and loads nothing.
 */
#include "plugin_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sstream>

#include "shell.h"

std::string PluginLibrary::PathOf(const std::string& name) {
  return std::string(HM_PLUGIN_DIR) + "/" + name + ".so";
}

std::set<std::string> PluginLibrary::ExportedNames(const std::string& name) {
  const CommandResult nm = RunCommand("nm -D --defined-only " + Quote(PathOf(name)) + " 2>&1");
  if (nm.status != 0) ADD_FAILURE() << "nm cannot read " << name << ": " << nm.out;
  std::set<std::string> names;
  std::istringstream lines(nm.out);
  for (std::string line; std::getline(lines, line);) {
    // "<address> <type> <name>"
    std::istringstream fields(line);
    std::string address, type, symbol;
    if (fields >> address >> type >> symbol) names.insert(symbol);
  }
  return names;
}

PluginLibrary::PluginLibrary(const std::string& name) : name_(name) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the exports from other libraries.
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
