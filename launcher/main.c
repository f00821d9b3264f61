// hollowmere-launcher: the program the application bundle starts.
//
// It finds launcher.sh in the bundle's Resources folder, the sibling of the
// folder that holds this executable, and replaces its own process with
// /bin/bash running that script. The script gets the launcher's arguments,
// less those starting with "-psn_" (process serial numbers the system adds
// when the bundle is opened from the desktop), and inherits the process, its
// environment, working directory and open files, so its exit status is the
// launcher's.
//
// When the script is missing or bash cannot be started, the launcher writes
// one perror line labelled "launcher.sh" to standard error and replaces
// itself with osascript showing the user a stop dialog; the status is then
// osascript's. It returns 1 itself only when even that cannot start, or
// earlier, silently, when its own location cannot be worked out.
//
// Links only the C library. Keeps no state, reads no settings, writes no
// files; the argument vector is never freed, as the process always ends or is
// replaced.
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "executable_path.h"

// Where osascript lives; a build setting so that test builds can point it at
// a recorder.
#ifndef HM_OSASCRIPT_PATH
#define HM_OSASCRIPT_PATH "/usr/bin/osascript"
#endif

enum {
  kExecutablePathSize = 1024,
  // The platform's path maximum. A resolved directory of at most 1023
  // characters plus "/../Resources/launcher.sh" (25) and the terminator is at
  // most 1049 bytes, so the script path always fits.
  kResolvedPathSize = 1024,
  kScriptPathSize = 1088,
};

static const char kBashPath[] = "/bin/bash";
static const char kErrorLabel[] = "launcher.sh";

// One AppleScript statement; the message holds two line feeds, which show as
// two paragraphs.
static const char kDialogStatement[] =
    "display dialog \"Hollowmere can't start: its launcher script is missing from this copy.\n"
    "\n"
    "Download the game again and replace this copy. If this keeps happening, tell the team.\" "
    "with title \"Hollowmere\" buttons {\"OK\"} default button \"OK\" with icon stop";

// realpath into a buffer of kResolvedPathSize bytes. Glibc's realpath writes
// up to PATH_MAX (4096) bytes into a caller's buffer, so it resolves into its
// own allocation and a result that does not fit counts as a failed resolve,
// as it does where the path maximum is 1024. Returns 1 on success.
static int ResolvePath(const char* path, char resolved[kResolvedPathSize]) {
  char* full = realpath(path, NULL);
  if (!full) return 0;
  size_t length = strlen(full);
  int fits = length < kResolvedPathSize;
  if (fits) memcpy(resolved, full, length + 1);
  free(full);
  return fits;
}

int main(int argc, char** argv) {
  char executablePath[kExecutablePathSize];
  uint32_t size = kExecutablePathSize;
  if (ExecutablePath(executablePath, &size) != 0) return 1;

  char resolved[kResolvedPathSize];
  if (!ResolvePath(executablePath, resolved)) return 1;

  // Cut at the last '/', leaving the folder that holds the executable (the
  // empty string for an executable at the root).
  char* slash = strrchr(resolved, '/');
  if (!slash) return 1;
  *slash = '\0';

  // Kept as built, "/../" included: the script finds the bundle from $0.
  char scriptPath[kScriptPathSize];
  snprintf(scriptPath, sizeof scriptPath, "%s/../Resources/launcher.sh", resolved);

  // "bash", the script path, the arguments after argv[0], the null: argc + 2
  // slots. A program can be started with argc 0, which still needs three.
  size_t slots = (argc > 1 ? (size_t)argc : 1) + 2;
  char** args = calloc(slots, sizeof *args);
  if (!args) return 1;
  size_t n = 0;
  args[n++] = "bash";
  args[n++] = scriptPath;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-psn_", 5) != 0) args[n++] = argv[i];
  }
  args[n] = NULL;

  // A missing script leaves errno at ENOENT for the error line; a failed
  // execv leaves its own error.
  if (access(scriptPath, F_OK) == 0) execv(kBashPath, args);

  perror(kErrorLabel);
  execl(HM_OSASCRIPT_PATH, "osascript", "-e", kDialogStatement, (char*)NULL);
  return 1;
}
