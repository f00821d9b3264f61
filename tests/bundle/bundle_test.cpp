// The bundle that `cmake --install` lays out, installed into a temporary
// folder and moved elsewhere before anything runs, so that nothing may rely
// on the folder it was installed to.
#include <cstdio>
#include <filesystem>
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

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string first = temp_.path("installed");
    const CommandResult install = Shell(Quote(HM_CMAKE_COMMAND) + " --install " +
                                        Quote(HM_BUILD_DIR) + " --prefix " + Quote(first));
    ASSERT_EQ(install.status, 0) << install.out;
    // Moved to a folder whose name needs quoting, and the first one gone.
    fs::rename(first, temp_.path("moved here"));
    contents_ = temp_.path("moved here") + "/Hollowmere.app/Contents";
    ASSERT_FALSE(fs::exists(first));
  }

  std::string contents(const std::string& name) const { return contents_ + "/" + name; }

  TempDir temp_{"hm-bundle"};
  std::string contents_;
};

TEST_F(Bundle, LaysOutTheLauncherScriptPluginsAndBinding) {
  EXPECT_TRUE(fs::is_regular_file(contents("MacOS/hollowmere-launcher")));
  EXPECT_TRUE(fs::is_regular_file(contents("MacOS/hollowmere-demo")));
  EXPECT_TRUE(fs::is_regular_file(contents("Resources/launcher.sh")));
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

// The launcher runs the sample script, which starts the demo's probe: every
// library opens by both its names from the moved Plugins folder, and so does
// the platform library they all link.
TEST_F(Bundle, StartsFromTheMovedFolderWithItsOwnLibraries) {
  const CommandResult run = Shell(Quote(contents("MacOS/hollowmere-launcher")) + " --probe");
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string real = fs::canonical(contents_).string();
  EXPECT_NE(run.out.find("launcher.sh: starting " + real + "/MacOS/hollowmere-demo\n"),
            std::string::npos)
      << run.out;
  for (const std::string& name : BuiltPlugins()) {
    SCOPED_TRACE(name);
    const std::string from =
        "from " + real + "/Plugins/lib" + name + ".so, lib" + name + ".so is the same library\n";
    EXPECT_NE(run.out.find("  " + name + ": version "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(from), std::string::npos) << run.out;
  }
  EXPECT_NE(run.out.find("  platform: from " + real + "/Plugins/libhmplatform.so\n"),
            std::string::npos)
      << run.out;
}

// Each plug-in finds the platform library beside it through its own run
// path, whatever loaded it first and whatever the library path says.
TEST_F(Bundle, PluginsFindThePlatformLibraryBesideThem) {
  const std::string real = fs::canonical(contents_).string();
  for (const std::string& name : BuiltPlugins()) {
    SCOPED_TRACE(name);
    const CommandResult ldd =
        Shell("env -u LD_LIBRARY_PATH ldd " + Quote(contents("Plugins/" + name + ".so")));
    EXPECT_EQ(ldd.status, 0) << ldd.out;
    EXPECT_NE(ldd.out.find("libhmplatform.so => " + real + "/Plugins/libhmplatform.so "),
              std::string::npos)
        << ldd.out;
  }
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

}  // namespace
