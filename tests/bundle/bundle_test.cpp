// The bundle that `cmake --install` lays out, installed by the bundle_install
// fixture and moved elsewhere before anything runs, so that nothing may rely
// on the folder it was installed to; started without the build's library
// path, it must load every library from inside itself but the system's own.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Standard output and standard error together.
CommandResult Shell(const std::string& command) {
  return RunCommand(command + " 2>&1");
}

std::vector<std::string> BuiltPlugins() {
  std::vector<std::string> names;
  std::istringstream list(HM_BUILT_PLUGINS);
  for (std::string name; std::getline(list, name, ',');)
    if (!name.empty()) names.push_back(name);
  return names;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsElf(const fs::path& path) {
  if (fs::is_symlink(path) || !fs::is_regular_file(path)) return false;
  char magic[4] = {};
  std::ifstream(path, std::ios::binary).read(magic, 4);
  return std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// The names of an ELF file's sections (64-bit, as every file here is).
std::vector<std::string> SectionNames(const std::string& bytes) {
  std::vector<std::string> names;
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return names;
  std::memcpy(&header, bytes.data(), sizeof header);
  auto section = [&](size_t i, Elf64_Shdr* out) {
    size_t at = header.e_shoff + i * sizeof(Elf64_Shdr);
    if (at + sizeof(Elf64_Shdr) > bytes.size()) return false;
    std::memcpy(out, bytes.data() + at, sizeof *out);
    return true;
  };
  Elf64_Shdr strings;
  if (!section(header.e_shstrndx, &strings)) return names;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr s;
    if (!section(i, &s) || strings.sh_offset + s.sh_name >= bytes.size()) continue;
    names.push_back(bytes.c_str() + strings.sh_offset + s.sh_name);
  }
  return names;
}

// Whether a library's file name is one of the system's, which the bundle
// never carries (cmake/BundleExcludes.cmake).
bool IsSystemLibrary(const fs::path& path) {
  static const std::regex system(HM_BUNDLE_EXCLUDE_SYSTEM);
  // glibc's character set converters, loaded by iconv.
  if (path.parent_path().filename() == "gconv") return true;
  return std::regex_search(path.filename().string(), system);
}

// The libraries a file names as needed (readelf -d).
std::vector<std::string> Needed(const fs::path& file) {
  std::vector<std::string> names;
  const CommandResult dynamic = Shell("readelf -d " + Quote(file.string()));
  static const std::regex needed(R"(\(NEEDED\)[^\[]*\[([^\]]*)\])");
  for (auto it = std::sregex_iterator(dynamic.out.begin(), dynamic.out.end(), needed);
       it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1].str());
  return names;
}

// A library that links GTK: the desktop provides its toolkit.
bool IsDesktopLibrary(const fs::path& file) {
  static const std::regex mark(HM_BUNDLE_DESKTOP_MARK);
  for (const std::string& name : Needed(file))
    if (std::regex_search(name, mark)) return true;
  return false;
}

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    contents_ = HM_BUNDLE_DIR "/moved here/Hollowmere.app/Contents";
    ASSERT_TRUE(fs::is_directory(contents_))
        << "no installed bundle in " << contents_ << ": the bundle_install fixture of ctest "
        << "installs it (ctest -R bundle_)";
    ASSERT_FALSE(fs::exists(HM_BUNDLE_DIR "/installed"));
    real_ = fs::canonical(contents_).string();
  }

  std::string contents(const std::string& name) const { return contents_ + "/" + name; }

  // Whether a file lies inside the bundle.
  bool Inside(const std::string& path) const {
    std::error_code ec;
    const std::string real = fs::canonical(path, ec).string();
    return !ec && real.compare(0, real_.size() + 1, real_ + "/") == 0;
  }

  std::vector<fs::path> ElfFiles() const {
    std::vector<fs::path> files;
    for (const char* folder : {"MacOS", "Plugins", "Frameworks"})
      for (const auto& entry : fs::directory_iterator(contents(folder)))
        if (IsElf(entry.path())) files.push_back(entry.path());
    return files;
  }

  std::string contents_;
  std::string real_;
};

TEST_F(Bundle, LaysOutTheLauncherScriptPluginsAndBinding) {
  EXPECT_TRUE(fs::is_regular_file(contents("MacOS/hollowmere-launcher")));
  EXPECT_TRUE(fs::is_regular_file(contents("MacOS/hollowmere-demo")));
  EXPECT_TRUE(fs::is_regular_file(contents("Resources/launcher.sh")));
  EXPECT_TRUE(fs::is_regular_file(contents("Resources/THIRD-PARTY.md")));
  EXPECT_TRUE(fs::is_regular_file(contents("Resources/share/mime/mime.cache")));
  EXPECT_TRUE(fs::is_regular_file(contents("Resources/fonts/DejaVuSans.ttf")));
  EXPECT_TRUE(fs::is_regular_file(contents("Plugins/libhmplatform.so")));
  for (const std::string& name : BuiltPlugins()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(contents("Plugins/lib" + name + ".so")));
    // The second name is a link within the folder, so it moves with it.
    const fs::path link = contents("Plugins/" + name + ".so");
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "lib" + name + ".so");
  }
  int sources = 0;
  for (const auto& entry : fs::directory_iterator(HM_SOURCE_DIR "/bindings/csharp")) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_TRUE(fs::is_regular_file(
        contents("Resources/bindings/csharp/" + entry.path().filename().string())));
    ++sources;
  }
  EXPECT_GE(sources, 5);
}

// Every program and library is stripped of debug information (which named
// the source folder), names no folder of the build machine, and finds its
// libraries only through run paths relative to itself.
TEST_F(Bundle, FilesAreStrippedAndFindTheirLibrariesRelativeToThemselves) {
  const std::vector<fs::path> files = ElfFiles();
  ASSERT_GT(files.size(), 20u);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::string bytes = ReadFile(file);
    for (const std::string& name : SectionNames(bytes))
      EXPECT_FALSE(name.rfind(".debug", 0) == 0 || name.rfind(".zdebug", 0) == 0) << name;
    // A sanitizer's diagnostics (and a debug build's assertions) name their
    // source files by design; a release build names none.
    if (HM_RELEASE_BUILD) {
      EXPECT_EQ(bytes.find(HM_SOURCE_DIR), std::string::npos);
    }
    EXPECT_EQ(bytes.find(HM_BUILD_DIR), std::string::npos);
    EXPECT_FALSE(IsSystemLibrary(file)) << "the system's own library is carried";
    if (file.parent_path().filename() == "Frameworks") {
      EXPECT_FALSE(fs::exists(contents("Plugins/" + file.filename().string())))
          << "a library of the bundle's own is carried twice";
      // The desktop's toolkit comes from the desktop.
      static const std::regex toolkit(HM_BUNDLE_DESKTOP_MARK);
      EXPECT_FALSE(std::regex_search(file.filename().string(), toolkit)) << "GTK is carried";
    }

    const CommandResult dynamic = Shell("readelf -d " + Quote(file.string()));
    ASSERT_EQ(dynamic.status, 0) << dynamic.out;
    std::smatch m;
    static const std::regex runpath(R"(\((RUNPATH|RPATH)\)[^\[]*\[([^\]]*)\])");
    for (auto it = std::sregex_iterator(dynamic.out.begin(), dynamic.out.end(), runpath);
         it != std::sregex_iterator(); ++it) {
      std::istringstream parts((*it)[2].str());
      for (std::string part; std::getline(parts, part, ':');)
        EXPECT_EQ(part.rfind("$ORIGIN", 0), 0u) << (*it)[0].str();
    }
  }
  // The launcher still links only the C library, and needs no run path.
  const CommandResult launcher = Shell("readelf -d " + Quote(contents("MacOS/hollowmere-launcher")));
  EXPECT_EQ(launcher.out.find("RUNPATH"), std::string::npos) << launcher.out;
}

// Each carried library is listed with its package, version and licence, and
// the package's copyright file is beside the list.
TEST_F(Bundle, ThirdPartyListsEveryCarriedLibrary) {
  const std::string list = ReadFile(contents("Resources/THIRD-PARTY.md"));
  int carried = 0;
  for (const auto& entry : fs::directory_iterator(contents("Frameworks"))) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++carried;
    // | `name` (version) | package | package version | licence |
    const std::regex row("\\| `" + std::regex_replace(name, std::regex(R"([.+])"), R"(\$&)") +
                         "`[^|]*\\| ([a-z0-9][a-z0-9.+-]+) \\| ([^ |]+) \\| ([^|]+) \\|");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list, m, row)) << list;
    EXPECT_TRUE(fs::is_regular_file(contents("Resources/licenses/" + m[1].str() + ".copyright")))
        << m[1].str();
    EXPECT_EQ(m[3].str().find("unknown"), std::string::npos) << m[0].str();
  }
  EXPECT_GT(carried, 20);
  EXPECT_NE(list.find("`share/mime/mime.cache`"), std::string::npos);
  EXPECT_NE(list.find("| `fonts/DejaVuSans.ttf` | fonts-dejavu-core | "), std::string::npos);
}

// The launcher runs the sample script, which starts the demo's probe: every
// library opens by both its names from the moved Plugins folder, and so does
// the platform library they all link.
TEST_F(Bundle, StartsFromTheMovedFolderWithItsOwnLibraries) {
  const CommandResult run = Shell("env -u LD_LIBRARY_PATH " +
                                  Quote(contents("MacOS/hollowmere-launcher")) + " --probe");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("launcher.sh: starting " + real_ + "/MacOS/hollowmere-demo\n"),
            std::string::npos)
      << run.out;
  for (const std::string& name : BuiltPlugins()) {
    SCOPED_TRACE(name);
    const std::string from =
        "from " + real_ + "/Plugins/lib" + name + ".so, lib" + name + ".so is the same library\n";
    EXPECT_NE(run.out.find("  " + name + ": version "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(from), std::string::npos) << run.out;
  }
  EXPECT_NE(run.out.find("  platform: from " + real_ + "/Plugins/libhmplatform.so\n"),
            std::string::npos)
      << run.out;
}

// What the loader would take for each program and library with no library
// path: the bundle's own files, or the system's. A desktop
// library (one that links GTK) needs the desktop's libraries beside them,
// and the bundle's for the rest: each that it names is in the bundle or on
// one of the exclude lists.
TEST_F(Bundle, EveryLibraryResolvesInsideTheBundleOrToTheSystems) {
  static const std::regex resolved(R"(\n\s*(\S+) => (\S+) \()");
  static const std::regex desktop(HM_BUNDLE_EXCLUDE_DESKTOP);
  for (const fs::path& file : ElfFiles()) {
    SCOPED_TRACE(file.string());
    if (IsDesktopLibrary(file)) {
      for (const std::string& name : Needed(file))
        EXPECT_TRUE(fs::exists(contents("Plugins/" + name)) ||
                    fs::exists(contents("Frameworks/" + name)) || IsSystemLibrary(name) ||
                    std::regex_search(name, desktop))
            << name;
      continue;
    }
    const CommandResult ldd = Shell("env -u LD_LIBRARY_PATH ldd " + Quote(file.string()));
    EXPECT_EQ(ldd.status, 0) << ldd.out;
    EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
    const std::string out = "\n" + ldd.out;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), resolved);
         it != std::sregex_iterator(); ++it)
      EXPECT_TRUE(Inside((*it)[2].str()) || IsSystemLibrary((*it)[2].str())) << (*it)[0].str();
  }
  // Each plug-in takes the platform library beside it.
  for (const std::string& name : BuiltPlugins()) {
    const CommandResult ldd =
        Shell("env -u LD_LIBRARY_PATH ldd " + Quote(contents("Plugins/" + name + ".so")));
    EXPECT_NE(ldd.out.find("libhmplatform.so => " + real_ + "/Plugins/libhmplatform.so "),
              std::string::npos)
        << ldd.out;
  }
}

// Two seconds of headless play from the moved bundle, started by its
// launcher: every library mapped into the demo while it played (the plug-ins
// it opened by name included) is the bundle's or the system's own, and the
// font its texts are drawn with is the bundle's.
TEST_F(Bundle, PlaysFromTheMovedFolderLoadingOnlyItsOwnLibraries) {
  TempDir out("hm-bundle-play");
  const std::string maps = out.path("mapped.txt");
  // Leak checking stops the world with ptrace, which the watch already holds.
  const CommandResult run = Shell(
      "env -u LD_LIBRARY_PATH -u DISPLAY -u WAYLAND_DISPLAY ASAN_OPTIONS=detect_leaks=0 " +
      Quote(HM_MAPPED_FILES) + " " + Quote(maps) + " " +
      Quote(contents("MacOS/hollowmere-launcher")) + " --out " + Quote(out.path("play")) +
      " --seconds 2");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_GT(fs::file_size(out.path("play/play.mp4")), 1000u) << run.out;
  EXPECT_TRUE(fs::is_regular_file(out.path("play/timelapse.mp4"))) << run.out;
  EXPECT_EQ(run.out.find("no DejaVuSans.ttf found"), std::string::npos) << run.out;

  std::set<std::string> libraries;
  std::set<std::string> fonts;
  std::istringstream lines(ReadFile(maps));
  static const std::regex library(R"(\.so(\.[0-9.]+)?$)");
  for (std::string path; std::getline(lines, path);) {
    if (std::regex_search(path, library)) libraries.insert(path);
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".ttf") == 0) fonts.insert(path);
  }
  ASSERT_EQ(fonts.size(), 1u) << run.out;
  EXPECT_TRUE(Inside(*fonts.begin())) << *fonts.begin();
  std::set<std::string> inside;
  for (const std::string& path : libraries) {
    if (Inside(path)) {
      inside.insert(fs::path(path).filename().string());
      continue;
    }
    EXPECT_TRUE(IsSystemLibrary(path)) << path << " comes from outside the bundle";
  }
  EXPECT_TRUE(inside.count("libhmplatform.so"));
  EXPECT_TRUE(inside.count("libavcodec.so.59") || inside.count("libavcodec.so.60") ||
              inside.count("libavcodec.so.61"));
  for (const std::string& name : BuiltPlugins())
    EXPECT_TRUE(inside.count("lib" + name + ".so")) << name;
}

// Where the system has no MIME database, the platform takes the bundle's, so
// the open panel still tells images and movies from other files.
TEST_F(Bundle, ContentTypesUseTheBundledMimeDatabaseWhereTheSystemHasNone) {
  TempDir dir("hm-bundle-mime");
  fs::create_directories(dir.path("no data"));
  const struct {
    const char* name;
    std::string bytes;
    const char* kind;
  } kCases[] = {
      {"picture", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), "image"},
      {"snapshot.jpg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11), "image"},
      {"clip.mp4", std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24), "movie"},
      {"notes.txt", "plain words\n", "neither"},
  };
  std::string files;
  for (const auto& c : kCases) {
    std::ofstream(dir.path(c.name), std::ios::binary) << c.bytes;
    files += " " + Quote(dir.path(c.name));
  }
  const std::string isolated = "env XDG_DATA_HOME=" + Quote(dir.path("no data")) +
                               " XDG_DATA_DIRS=" + Quote(dir.path("no data")) + " ";
  const CommandResult bundled = Shell(isolated + "LD_LIBRARY_PATH=" +
                                      Quote(contents("Plugins")) + " " + Quote(HM_CONTENT_TYPE) +
                                      files);
  ASSERT_EQ(bundled.status, 0) << bundled.out;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(bundled.out.find(dir.path(c.name) + ": " + c.kind + "\n"), std::string::npos)
        << bundled.out;
  }
  // The build's platform library, which has no bundle around it, shows that
  // the system's database is out of sight here.
  const CommandResult build = Shell(isolated + "env -u LD_LIBRARY_PATH " +
                                    Quote(HM_CONTENT_TYPE) + " " + Quote(dir.path("picture")));
  EXPECT_NE(build.out.find(": neither\n"), std::string::npos) << build.out;
}

// The bare names resolve for Mono from the moved folder: the binding's check
// of every export by name, run against the bundle's Plugins folder.
TEST_F(Bundle, BindingFindsTheLibrariesByBareName) {
  if (std::string(HM_MONO).empty() || std::string(HM_BINDING_TEST_EXE).empty())
    GTEST_SKIP() << "Mono is not installed";
  const std::string plugins = contents("Plugins");
  // A sanitizer build's libraries need its runtime loaded first.
  const std::string preload =
      std::string(HM_MONO_PRELOAD).empty() ? "" : Quote(HM_MONO_PRELOAD) + " ";
  // Mono's log of each library it tries and why the loader refused it, so
  // that a library it cannot load says what went wrong.
  const std::string log = "MONO_LOG_LEVEL=debug MONO_LOG_MASK=dll ";
  const CommandResult run =
      Shell("env " + preload + log + "LD_LIBRARY_PATH=" + Quote(plugins) + " " + Quote(HM_MONO) +
            " " + Quote(HM_BINDING_TEST_EXE) + " names " + Quote(plugins) + " " + HM_BUILT_PLUGINS);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("names: all "), std::string::npos) << run.out;
}

// The plain layout, installed from the same build by its component: the
// libraries in lib/, finding each other there, and nothing of the bundle.
TEST(PlainLayout, PutsTheLibrariesInLibFindingEachOtherThere) {
  TempDir dir("hm-plain");
  const std::string prefix = dir.path("plain tree");
  const CommandResult install = Shell(Quote(HM_CMAKE_COMMAND) + " --install " +
                                      Quote(HM_BUILD_DIR) + " --component plain --prefix " +
                                      Quote(prefix));
  ASSERT_EQ(install.status, 0) << install.out;
  EXPECT_FALSE(fs::exists(prefix + "/Hollowmere.app"));
  EXPECT_TRUE(fs::is_regular_file(prefix + "/lib/libhmplatform.so"));
  EXPECT_TRUE(fs::is_directory(prefix + "/share/hollowmere/bindings/csharp"));
  for (const std::string& name : BuiltPlugins()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(prefix + "/lib/lib" + name + ".so"));
    EXPECT_EQ(fs::read_symlink(prefix + "/lib/" + name + ".so"), "lib" + name + ".so");
    const CommandResult ldd =
        Shell("env -u LD_LIBRARY_PATH ldd " + Quote(prefix + "/lib/" + name + ".so"));
    EXPECT_NE(ldd.out.find("libhmplatform.so => " + prefix + "/lib/libhmplatform.so "),
              std::string::npos)
        << ldd.out;
  }
}

}  // namespace
