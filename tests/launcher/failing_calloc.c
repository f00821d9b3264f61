// Preloaded into a launcher under test: a calloc of exactly
// HM_FAIL_CALLOC_SLOTS pointer-sized elements fails with ENOMEM; every other
// allocation is the C library's. Lets a test reach the path where the
// launcher's argument vector cannot be allocated.
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>

// The C library's own calloc, which it exports under this name.
extern void* __libc_calloc(size_t count, size_t size);

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  const char* slots = getenv("HM_FAIL_CALLOC_SLOTS");
  if (slots && size == sizeof(void*) && count == strtoul(slots, NULL, 10)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}
