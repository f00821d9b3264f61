// Stands in for osascript in the test copies of the launcher. Writes its
// whole argument vector, argv[0] included, each entry followed by a NUL, to
// the file named by HM_DIALOG_RECORD, and exits with status 23, a status of
// its own, so that tests can tell the launcher's status is the dialog's.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* path = getenv("HM_DIALOG_RECORD");
  if (path) {
    FILE* record = fopen(path, "wb");
    if (!record) return 2;
    for (int i = 0; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, record);
    if (fclose(record) != 0) return 2;
  }
  return 23;
}
