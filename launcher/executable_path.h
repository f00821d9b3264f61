// The path this program was started with, as the system hands it to a
// starting program. Linux has no call for it, so the launcher carries its own.
#ifndef HOLLOWMERE_LAUNCHER_EXECUTABLE_PATH_H_
#define HOLLOWMERE_LAUNCHER_EXECUTABLE_PATH_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies the file name that was handed to the kernel to start this process,
// with its terminator, into buf. The name is left as given: it may be relative
// to the working directory the process started in, or name a symbolic link;
// the caller resolves it with realpath.
//
// *size is the capacity of buf in bytes. Returns 0 when the name fits.
// Otherwise returns -1, leaves buf untouched and sets *size to the number of
// bytes needed, terminator included. Also returns -1 (with *size 0) when the
// system keeps no name for this process.
int ExecutablePath(char* buf, uint32_t* size);

#ifdef __cplusplus
}
#endif

#endif  // HOLLOWMERE_LAUNCHER_EXECUTABLE_PATH_H_
