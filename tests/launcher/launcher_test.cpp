// hollowmere-launcher, run as the system runs it: copied into a temporary
// application bundle (Hollowmere.app/Contents/MacOS/hollowmere-launcher beside
// Contents/Resources/launcher.sh) and started with fork and execve, with its
// standard error and exit status captured.
//
// The bundle's launcher.sh records how it was started ($0, the physical
// working directory, one environment variable, its positional parameters,
// each followed by a NUL so that empty and multi-line arguments show) and
// exits with the status a test asks for. It has no first line naming an
// interpreter and no execute permission, as bash runs it as a script file.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executable_path.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// What the user is shown when the game cannot start; two line feeds part the
// message's paragraphs.
const char kDialogStatement[] =
    "display dialog \"Hollowmere can't start: its launcher script is missing from this copy.\n\n"
    "Download the game again and replace this copy. If this keeps happening, tell the team.\" "
    "with title \"Hollowmere\" buttons {\"OK\"} default button \"OK\" with icon stop";

// Exit status of the test copy's dialog recorder.
constexpr int kDialogStatus = 23;

const char kRecordingScript[] =
    "# Written by the launcher tests: records how this script was started.\n"
    "printf '%s\\0' \"$0\" \"$(pwd -P)\" \"${HM_LAUNCHER_PROBE-unset}\" \"$#\" \"$@\" \\\n"
    "  > \"$HM_LAUNCHER_RECORD\"\n"
    "{ printf 'kept' >&9; } 2>/dev/null\n"
    "exit \"${HM_LAUNCHER_STATUS:-0}\"\n";

// A script that is found only when the launcher's own path is not resolved.
const char kDecoyScript[] = "printf 'decoy\\0' > \"$HM_LAUNCHER_RECORD\"\n";

const char kNoNamespace[] = "mount namespace unavailable";

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// The NUL-terminated entries of a record; nullopt when no record was written.
std::optional<std::vector<std::string>> ReadEntries(const fs::path& path) {
  std::optional<std::string> text = ReadFile(path);
  if (!text) return std::nullopt;
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t end; (end = text->find('\0', start)) != std::string::npos; start = end + 1) {
    entries.push_back(text->substr(start, end - start));
  }
  EXPECT_EQ(start, text->size()) << "record ends inside an entry";
  return entries;
}

struct ScriptRun {
  std::string name;  // $0
  std::string cwd;
  std::string probe;
  std::vector<std::string> args;
};

// How the bundle's script was started, or nullopt when it did not run.
std::optional<ScriptRun> ReadScriptRun(const fs::path& record) {
  std::optional<std::vector<std::string>> e = ReadEntries(record);
  if (!e) return std::nullopt;
  if (e->size() == 1 && (*e)[0] == "decoy") return ScriptRun{"decoy", "", "", {}};
  EXPECT_GE(e->size(), 4u);
  if (e->size() < 4) return std::nullopt;
  ScriptRun run{(*e)[0], (*e)[1], (*e)[2], {e->begin() + 4, e->end()}};
  EXPECT_EQ(std::to_string(run.args.size()), (*e)[3]);
  return run;
}

struct Start {
  fs::path program;               // handed to execve as it stands
  std::vector<std::string> args;  // after argv[0]
  bool emptyArgv = false;         // argv with no entries at all
  fs::path cwd;                   // default: the test's folder
  std::vector<std::string> env;   // NAME=value, added to the test's own
  int fd9 = -1;                   // open as descriptor 9 in the launcher
  bool hideBash = false;          // /bin/bash not executable (own mount namespace)
};

struct Outcome {
  int status = -1;  // exit status, or -signal
  std::string err;  // standard error
};

// In a child: makes /bin/bash a file that cannot be executed, in a mount
// namespace of the child's own, so nothing outside sees it.
bool HideBash() {
  if (unshare(CLONE_NEWNS) != 0) {
    // Without privilege, a user namespace brings a mount namespace with it.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Private first: the bind below must not travel to the parent namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("/dev/null", "/bin/bash", nullptr, MS_BIND, nullptr) == 0;
}

class LauncherTest : public ::testing::Test {
 protected:
  // Lays out <parent>/Hollowmere.app with a copy of the given launcher and
  // the recording script; returns the copy's path.
  fs::path MakeBundle(const fs::path& parent, const char* launcher) {
    fs::path contents = parent / "Hollowmere.app" / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources");
    fs::path copy = contents / "MacOS" / "hollowmere-launcher";
    fs::copy_file(launcher, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    WriteFile(contents / "Resources" / "launcher.sh", kRecordingScript);
    return copy;
  }
  fs::path MakeBundle(const char* launcher) {
    launcher_ = MakeBundle(root_, launcher);
    return launcher_;
  }
  fs::path Script() const {
    return launcher_.parent_path().parent_path() / "Resources/launcher.sh";
  }
  // $0 as the script must see it: the real executable's folder, unresolved
  // "/../" step included.
  std::string ScriptName() const {
    return launcher_.parent_path().string() + "/../Resources/launcher.sh";
  }

  Outcome Run(const Start& start) {
    std::vector<std::string> args;
    if (!start.emptyArgv) {
      args.push_back("hollowmere-launcher");
      args.insert(args.end(), start.args.begin(), start.args.end());
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back("HM_LAUNCHER_RECORD=" + record_.string());
    env.push_back("HM_DIALOG_RECORD=" + dialogRecord_.string());
    env.insert(env.end(), start.env.begin(), start.env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    fs::path cwd = start.cwd.empty() ? root_ : start.cwd;

    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      int devNull = open("/dev/null", O_RDWR);
      dup2(devNull, 0);
      dup2(devNull, 1);
      dup2(pipeFds[1], 2);
      if (start.fd9 >= 0) {
        dup2(start.fd9, 9);
      } else {
        close(9);
      }
      if (start.hideBash && !HideBash()) {
        ssize_t ignored = write(2, kNoNamespace, sizeof kNoNamespace - 1);
        (void)ignored;
        _exit(99);
      }
      if (chdir(cwd.c_str()) != 0) _exit(98);
      execve(start.program.c_str(), argv.data(), envp.data());
      _exit(97);
    }
    close(pipeFds[1]);
    Outcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
      outcome.err.append(buffer, n);
    close(pipeFds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return outcome;
  }

  TempDir temp_{"hm-launcher"};
  const fs::path root_ = temp_.dir();
  const fs::path record_ = root_ / "script-record";
  const fs::path dialogRecord_ = root_ / "dialog-record";
  fs::path launcher_;
};

TEST_F(LauncherTest, ScriptGetsArgumentsInOrderLessProcessSerialNumbers) {
  const struct {
    const char* name;
    std::vector<std::string> given, passed;
  } kCases[] = {
      {"no arguments", {}, {}},
      {"-psn_ alone", {"-psn_"}, {}},
      {"-psn_ with a tail", {"-psn_0_1234567"}, {}},
      {"-psn, four characters", {"-psn"}, {"-psn"}},
      {"fifth character differs", {"-psX_", "-psn-0", "-psn0_"}, {"-psX_", "-psn-0", "-psn0_"}},
      {"-psn_ inside an argument", {"x-psn_", " -psn_"}, {"x-psn_", " -psn_"}},
      {"-PSN_ in capitals", {"-PSN_1"}, {"-PSN_1"}},
      {"order kept, no gaps",
       {"-psn_1", "first", "", "-psn_", "two words", "-psn_2", "line\nbreak", "", "-psn"},
       {"first", "", "two words", "line\nbreak", "", "-psn"}},
  };
  MakeBundle(HM_LAUNCHER);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    Outcome out = Run({.program = launcher_, .args = c.given});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    std::optional<ScriptRun> run = ReadScriptRun(record_);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->name, ScriptName());
    EXPECT_EQ(run->args, c.passed);
  }
}

// A program may be started with no argv[0] at all (the kernel may supply an
// empty one); the vector for bash still needs its three slots.
TEST_F(LauncherTest, EmptyArgumentVectorStillStartsTheScript) {
  MakeBundle(HM_LAUNCHER);
  Outcome out = Run({.program = launcher_, .emptyArgv = true});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  std::optional<ScriptRun> run = ReadScriptRun(record_);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->name, ScriptName());
  EXPECT_EQ(run->args, std::vector<std::string>{});
}

TEST_F(LauncherTest, ScriptInheritsEnvironmentWorkingDirectoryAndOpenFiles) {
  MakeBundle(HM_LAUNCHER);
  fs::path work = root_ / "somewhere else";
  fs::create_directories(work);
  fs::path opened = root_ / "opened-file";
  int fd = open(opened.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  Outcome out = Run({.program = launcher_,
                     .cwd = work,
                     .env = {"HM_LAUNCHER_PROBE=a value\nwith a line feed"},
                     .fd9 = fd});
  close(fd);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  std::optional<ScriptRun> run = ReadScriptRun(record_);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->cwd, work.string());
  EXPECT_EQ(run->probe, "a value\nwith a line feed");
  EXPECT_EQ(ReadFile(opened), "kept");
}

TEST_F(LauncherTest, ExitStatusIsTheScripts) {
  MakeBundle(HM_LAUNCHER);
  for (int status : {0, 1, 2, 42, 126, 255}) {
    SCOPED_TRACE(status);
    Outcome out =
        Run({.program = launcher_, .env = {"HM_LAUNCHER_STATUS=" + std::to_string(status)}});
    EXPECT_EQ(out.status, status);
    EXPECT_EQ(out.err, "");
  }
}

// However the launcher is reached, the script is looked up beside the real
// executable. Each start folder has a decoy Resources/launcher.sh beside it,
// which only an unresolved path would find.
TEST_F(LauncherTest, ScriptIsFoundBesideTheRealExecutable) {
  MakeBundle(HM_LAUNCHER);
  fs::path macos = launcher_.parent_path();
  fs::path elsewhere = root_ / "elsewhere" / "bin";
  fs::create_directories(elsewhere);
  fs::create_directories(root_ / "elsewhere" / "Resources");
  WriteFile(root_ / "elsewhere" / "Resources" / "launcher.sh", kDecoyScript);
  fs::create_symlink(launcher_, elsewhere / "absolute-link");
  fs::create_symlink("../../Hollowmere.app/Contents/MacOS/hollowmere-launcher",
                     elsewhere / "relative-link");
  fs::create_symlink(elsewhere / "absolute-link", elsewhere / "link-to-link");
  fs::create_directory_symlink(macos, root_ / "elsewhere" / "linked-folder");

  const struct {
    const char* name;
    fs::path program, cwd;
  } kCases[] = {
      {"absolute path", launcher_, root_},
      {"relative path from the bundle's parent",
       "Hollowmere.app/Contents/MacOS/hollowmere-launcher", root_},
      {"./ from its own folder", "./hollowmere-launcher", macos},
      {"relative path with .. steps", "../MacOS/../../Contents/MacOS/hollowmere-launcher", macos},
      {"absolute symbolic link elsewhere", elsewhere / "absolute-link", root_},
      {"relative symbolic link elsewhere", elsewhere / "relative-link", root_},
      {"link to a link", elsewhere / "link-to-link", root_},
      {"through a linked folder", "linked-folder/hollowmere-launcher", root_ / "elsewhere"},
      {"symbolic link by relative path", "./absolute-link", elsewhere},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    Outcome out = Run({.program = c.program, .args = {"arg"}, .cwd = c.cwd});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    std::optional<ScriptRun> run = ReadScriptRun(record_);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->name, ScriptName());
    EXPECT_EQ(run->cwd, c.cwd.string());
    EXPECT_EQ(run->args, std::vector<std::string>{"arg"});
  }
}

const std::vector<std::string> kDialogArgs = {"osascript", "-e", kDialogStatement};

TEST_F(LauncherTest, MissingScriptReportsAndShowsTheDialog) {
  const struct {
    const char* name;
    void (*breakBundle)(const fs::path& resources);
  } kCases[] = {
      {"script removed", [](const fs::path& r) { fs::remove(r / "launcher.sh"); }},
      {"no Resources folder", [](const fs::path& r) { fs::remove_all(r); }},
      {"script is a dangling link",
       [](const fs::path& r) {
         fs::remove(r / "launcher.sh");
         fs::create_symlink("gone.sh", r / "launcher.sh");
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "Hollowmere.app");
    fs::remove(dialogRecord_);
    MakeBundle(HM_LAUNCHER_TESTING);
    c.breakBundle(Script().parent_path());
    Outcome out = Run({.program = launcher_, .args = {"-psn_1", "arg"}});
    EXPECT_EQ(out.err, "launcher.sh: No such file or directory\n");
    EXPECT_EQ(out.status, kDialogStatus);
    EXPECT_EQ(ReadEntries(dialogRecord_), kDialogArgs);
    EXPECT_FALSE(fs::exists(record_));
  }
}

TEST_F(LauncherTest, BashThatCannotStartReportsAndShowsTheDialog) {
  MakeBundle(HM_LAUNCHER_TESTING);
  Outcome out = Run({.program = launcher_, .hideBash = true});
  if (out.err == kNoNamespace) GTEST_SKIP() << "no mount namespace to hide /bin/bash in";
  EXPECT_EQ(out.err, "launcher.sh: Permission denied\n");
  EXPECT_EQ(out.status, kDialogStatus);
  EXPECT_EQ(ReadEntries(dialogRecord_), kDialogArgs);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(LauncherTest, WithoutTheDialogProgramOnlyTheErrorLineAndStatusOne) {
  const struct {
    const char* name;
    bool removeScript, hideBash;
    const char* err;
  } kCases[] = {
      {"script missing", true, false, "launcher.sh: No such file or directory\n"},
      {"bash cannot start", false, true, "launcher.sh: Permission denied\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "Hollowmere.app");
    MakeBundle(HM_LAUNCHER_NO_DIALOG);
    if (c.removeScript) fs::remove(Script());
    Outcome out = Run({.program = launcher_, .hideBash = c.hideBash});
    if (out.err == kNoNamespace) continue;  // as skipped above
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(out.status, 1);
    EXPECT_FALSE(fs::exists(record_));
  }
}

// Paths whose start or resolved form does not fit the launcher's 1024-byte
// buffers end the run with status 1 and no report; one byte less still runs.
TEST_F(LauncherTest, PathsTooLongForTheBuffersEndSilently) {
  const std::string kName = "hollowmere-launcher";
  // A start path of the given length, from the launcher's own folder.
  auto startPath = [&](size_t length) {
    return "." + std::string(length - 1 - kName.size(), '/') + kName;
  };
  // A bundle whose executable resolves to a path of the given length.
  auto deepBundle = [&](const fs::path& base, size_t length) {
    const size_t fixed = base.string().size() +
                         std::string("/Hollowmere.app/Contents/MacOS/").size() + kName.size() + 1;
    std::string pad;
    for (size_t left = length - fixed; left > 0;) {
      size_t part = std::min<size_t>(left, 200);
      pad += std::string(part == left ? part : part - 1, 'd');
      if (part != left) pad += '/';
      left -= part;
    }
    fs::path launcher = MakeBundle(base / pad, HM_LAUNCHER_TESTING);
    EXPECT_EQ(launcher.string().size(), length);
    return launcher;
  };

  const struct {
    const char* name;
    size_t startLength, resolvedLength;  // 0: short
    bool runs;
  } kCases[] = {
      {"start path of 1023 bytes", 1023, 0, true},
      {"start path of 1024 bytes", 1024, 0, false},
      {"start path of 3000 bytes", 3000, 0, false},
      {"resolved path of 1023 bytes", 0, 1023, true},
      {"resolved path of 1024 bytes", 0, 1024, false},
      {"resolved path of 3000 bytes", 0, 3000, false},
  };
  MakeBundle(HM_LAUNCHER_TESTING);
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    fs::remove(dialogRecord_);
    fs::path launcher = launcher_;
    if (c.resolvedLength)
      launcher = deepBundle(root_ / ("deep" + std::to_string(i++)), c.resolvedLength);
    fs::path program = c.startLength ? fs::path(startPath(c.startLength)) : fs::path("./" + kName);
    Outcome out = Run({.program = program, .cwd = launcher.parent_path()});
    EXPECT_EQ(out.err, "");
    EXPECT_FALSE(fs::exists(dialogRecord_));
    std::optional<ScriptRun> run = ReadScriptRun(record_);
    if (c.runs) {
      EXPECT_EQ(out.status, 0);
      ASSERT_TRUE(run);
      EXPECT_EQ(run->name, launcher.parent_path().string() + "/../Resources/launcher.sh");
    } else {
      EXPECT_EQ(out.status, 1);
      EXPECT_FALSE(run);
    }
  }
}

TEST_F(LauncherTest, ArgumentVectorThatCannotBeAllocatedEndsSilently) {
  MakeBundle(HM_LAUNCHER_TESTING);
  // Five arguments after argv[0]: a vector of 6 + 2 slots.
  const std::vector<std::string> args = {"a", "b", "c", "d", "e"};
  const std::string preload = std::string("LD_PRELOAD=") + HM_FAILING_CALLOC;

  Outcome failed =
      Run({.program = launcher_, .args = args, .env = {preload, "HM_FAIL_CALLOC_SLOTS=8"}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "");
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_FALSE(fs::exists(dialogRecord_));

  // The same start with the allocation left alone runs the script.
  Outcome ran =
      Run({.program = launcher_, .args = args, .env = {preload, "HM_FAIL_CALLOC_SLOTS=9"}});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  std::optional<ScriptRun> run = ReadScriptRun(record_);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->args, args);
}

TEST(ExecutablePath, ReportsTheStartPathOrTheSizeItNeeds) {
  std::string expected = fs::canonical("/proc/self/exe").string();

  char tiny[1] = {'x'};
  uint32_t size = sizeof tiny;
  EXPECT_NE(ExecutablePath(tiny, &size), 0);
  EXPECT_EQ(tiny[0], 'x');
  ASSERT_GT(size, 1u);

  std::vector<char> exact(size, 'x');
  uint32_t exactSize = size;
  ASSERT_EQ(ExecutablePath(exact.data(), &exactSize), 0);
  EXPECT_EQ(exact.back(), '\0');
  EXPECT_EQ(strlen(exact.data()) + 1, size);
  EXPECT_EQ(fs::canonical(exact.data()).string(), expected);

  std::vector<char> oneShort(size - 1, 'x');
  uint32_t shortSize = size - 1;
  EXPECT_NE(ExecutablePath(oneShort.data(), &shortSize), 0);
  EXPECT_EQ(shortSize, size);
}

// The launcher must run before anything but the C library can be relied on.
TEST(LauncherBinary, NeedsOnlyTheCLibrary) {
  for (const char* program : {HM_LAUNCHER, HM_LAUNCHER_TESTING, HM_LAUNCHER_NO_DIALOG}) {
    SCOPED_TRACE(program);
    std::string command = std::string("readelf -d '") + program + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    int status = pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "readelf not installed";
    ASSERT_EQ(status, 0) << text;
    std::vector<std::string> needed;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("(NEEDED)") == std::string::npos) continue;
      size_t open = line.find('['), close = line.find(']');
      ASSERT_NE(open, std::string::npos) << line;
      needed.push_back(line.substr(open + 1, close - open - 1));
    }
    EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"}) << text;
  }
}

}  // namespace
