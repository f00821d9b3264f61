// hm_mapped_files <list file> <program> [arguments...]
//
// Runs the program and writes into the list file every file that was mapped
// into it (its /proc/PID/maps) at any time while it ran as the program it
// ends as: the launcher execs bash and bash the demo, and only the demo's
// files count. The maps are read every few milliseconds and once more as it
// ends, while its address space still exists, so libraries that it opened
// with dlopen and closed again are listed too. One path a line, sorted. It
// exits with the program's status (128 + the signal that ended it). Links
// only the C and C++ runtimes, so it also runs on a machine that has nothing
// else.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "hm_mapped_files: %s: %s\n", what.c_str(), std::strerror(errno));
  return 125;
}

// Adds the paths of the mapped files (each line's text from its first slash).
void ReadMaps(pid_t pid, std::set<std::string>* files) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos) files->insert(line.substr(slash));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hm_mapped_files <list file> <program> [arguments...]\n");
    return 125;
  }
  const std::string out = argv[1];
  const pid_t child = fork();
  if (child < 0) return Fail("fork");
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      std::fprintf(stderr, "hm_mapped_files: PTRACE_TRACEME: %s\n", std::strerror(errno));
      _exit(125);
    }
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "hm_mapped_files: %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }

  int status = 0;
  // The first stop is the child's exec.
  if (waitpid(child, &status, 0) != child) return Fail("waitpid");
  if (!WIFSTOPPED(status)) return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
  const long options = PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)) != 0)
    return Fail("PTRACE_SETOPTIONS");
  std::set<std::string> files;
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) !=
        0)
      return Fail("PTRACE_CONT");
    deliver = 0;
    pid_t got;
    while ((got = waitpid(child, &status, WNOHANG)) == 0) {
      ReadMaps(child, &files);
      usleep(5000);
    }
    if (got != child) return Fail("waitpid");
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (!WIFSTOPPED(status)) continue;
    const int event = status >> 16;
    if (event == PTRACE_EVENT_EXEC) {
      files.clear();  // a new program: the earlier one's files are gone
    } else if (event == PTRACE_EVENT_EXIT) {
      ReadMaps(child, &files);
      std::ofstream list(out, std::ios::trunc);
      for (const std::string& file : files) list << file << '\n';
      if (!list.flush()) return Fail(out);
    } else if (event == 0 && WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);  // a signal for the program: passed on
    }
  }
}
