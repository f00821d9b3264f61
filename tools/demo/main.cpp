// hollowmere-demo: plays the part of the game and its engine on the platform
// stand-in, with every library of the system loaded by name as the game
// loads it, and writes what a person wants to look at.
//
//   hollowmere-demo [--out <folder>] [--plugins <folder>] [--seconds <s>]
//   hollowmere-demo --probe [--plugins <folder>]
//   hollowmere-demo --window [--out <folder>] [--plugins <folder>]
//   hollowmere-demo --help
//   hollowmere-demo --version
//
// Play (play.cpp) runs 2 to 50 seconds (8 by default) on the real clock and writes the
// recording, the timelapse, the snapshots and a contact sheet into the out
// folder (out/demo by default). The probe loads each library by its names
// and says where it came from, for checking an installed bundle.
//
// The libraries are looked for in --plugins, or else beside the program as
// an installed bundle lays them out (<program folder>/../Plugins) or as the
// build does (<program folder>/../plugins).
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "hollowmere/version.h"
#include "libraries.h"
#include "play.h"
#include "platform/clock.h"

namespace fs = std::filesystem;

namespace {

std::string ProgramFolder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

std::string DefaultPluginFolder() {
  const fs::path here = ProgramFolder();
  for (const char* candidate : {"../Plugins", "../plugins"}) {
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(here / candidate, error);
    if (!error && fs::is_directory(folder)) return folder.string();
  }
  return (here / "../plugins").string();
}

std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// Opens every library by its file name <Name>.so and by lib<Name>.so, and
// prints one line each: its identity and the file it was loaded from, and
// whether the two names gave one library. Then the platform library in use.
int Probe(const std::string& folder) {
  std::printf("hollowmere-demo: libraries in %s\n", Resolved(folder).c_str());
  int failed = 0;
  for (const auto& [name, family] : demo::LibraryNames()) {
    demo::Library library(folder, name);
    if (!library.loaded()) {
      std::printf("  %s: not loaded (%s)\n", name.c_str(), library.error().c_str());
      continue;
    }
    const std::string hashName = family + "_SourceHash", versionName = family + "_Version";
    auto hash = reinterpret_cast<const char* (*)()>(library.find(hashName.c_str()));
    auto version = reinterpret_cast<int32_t (*)()>(library.find(versionName.c_str()));
    void* byLibName = dlopen((folder + "/lib" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    const bool same = byLibName == library.handle();
    if (byLibName) dlclose(byLibName);
    if (!same) ++failed;
    std::printf("  %s: version %d, %s, from %s, lib%s.so %s\n", name.c_str(),
                version ? version() : -1, hash ? hash() : "no source hash",
                library.file().c_str(), name.c_str(),
                same ? "is the same library" : "is another library");
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&platform::CurrentMediaTime), &info) && info.dli_fname) {
    std::printf("  platform: from %s\n", Resolved(info.dli_fname).c_str());
  }
  return failed == 0 ? 0 : 1;
}

// The usage text, on standard output for --help, on standard error after a
// bad command line.
void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: hollowmere-demo [--out <folder>] [--plugins <folder>] [--seconds <s>]\n"
               "       hollowmere-demo --probe [--plugins <folder>]\n"
               "       hollowmere-demo --window [--out <folder>] [--plugins <folder>]\n"
               "       hollowmere-demo --help\n"
               "       hollowmere-demo --version\n"
               "  --out <folder>      where the movies, snapshots and contact sheet go\n"
               "                      (out/demo)\n"
               "  --plugins <folder>  where the libraries are (beside the program)\n"
               "  --seconds <s>       seconds of play, the quit alert at the end: 2 to 50 (8)\n"
               "  --probe             say where each library is loaded from, and play nothing\n"
               "  --window            play in a window on the display until you quit\n"
               "  --version           print the version and play nothing\n");
}

}  // namespace

int main(int argc, char** argv) {
  demo::PlayOptions options;
  options.out = "out/demo";
  bool probe = false, window = false;
  std::string plugins;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("hollowmere-demo %s\n", HOLLOWMERE_VERSION);
      return 0;
    } else if (arg == "--probe") {
      probe = true;
    } else if (arg == "--window") {
      window = true;
    } else if (arg == "--out" && hasValue) {
      options.out = argv[++i];
    } else if (arg == "--plugins" && hasValue) {
      plugins = argv[++i];
    } else if (arg == "--seconds" && hasValue) {
      const char* text = argv[++i];
      char* end = nullptr;
      options.seconds = std::strtod(text, &end);
      if (end == text || *end != 0 || !(options.seconds >= 2 && options.seconds <= 50)) {
        std::fprintf(stderr, "hollowmere-demo: --seconds takes 2 to 50, not \"%s\"\n", text);
        return 2;
      }
    } else if (arg.rfind("--", 0) != 0 && i == argc - 1) {
      options.out = arg;  // the out folder alone, as before
    } else {
      Usage(stderr);
      return 2;
    }
  }
  options.plugins = plugins.empty() ? DefaultPluginFolder() : plugins;
  if (probe) return Probe(options.plugins);
  return window ? demo::PlayInWindow(options) : demo::Play(options);
}
