// Loads a plug-in library by name from the plug-in folder, as the game does,
// and looks its exports up by name.
#pragma once

#include <set>
#include <string>

class PluginLibrary {
 public:
  // Loads <plug-in folder>/<name>.so; fails the current test when it cannot.
  explicit PluginLibrary(const std::string& name);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // The export of that name, or null.
  void* find(const char* symbol) const;

  // The export as a function pointer; fails the current test when missing.
  template <class Fn>
  Fn* get(const char* symbol) const {
    return reinterpret_cast<Fn*>(require(symbol));
  }

  static std::string PathOf(const std::string& name);

  // The names the library of that name defines for the dynamic linker, as
  // nm lists them; fails the current test when nm cannot read it.
  static std::set<std::string> ExportedNames(const std::string& name);

 private:
  void* require(const char* symbol) const;
  void* handle_ = nullptr;
  std::string name_;
};
