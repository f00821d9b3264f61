// Stand-in for the executable-path query of the launcher's home platform,
// with the same contract (see executable_path.h).
//
// The kernel places the file name given to execve in the auxiliary vector
// (AT_EXECFN); that is the unresolved start path, exactly what the query
// reports. Where the auxiliary vector lacks it, the link /proc/self/exe names
// the running file instead (already resolved, which is as good for realpath).
#define _GNU_SOURCE
#include "executable_path.h"

#include <limits.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

int ExecutablePath(char* buf, uint32_t* size) {
  const char* name = (const char*)getauxval(AT_EXECFN);
  char linked[PATH_MAX];
  if (!name) {
    ssize_t n = readlink("/proc/self/exe", linked, sizeof linked - 1);
    if (n < 0) {
      *size = 0;
      return -1;
    }
    linked[n] = '\0';
    name = linked;
  }
  size_t needed = strlen(name) + 1;
  if (needed > *size) {
    *size = (uint32_t)needed;
    return -1;
  }
  memcpy(buf, name, needed);
  return 0;
}
