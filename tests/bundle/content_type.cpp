// hm_content_type <file>...
//
// Prints, for each file, whether the platform's content types take it for an
// image, a movie or neither ("<file>: image"), as the open panel's filters
// judge it: the bundle's test runs it against the bundle's platform library
// where the system has no MIME database.
#include <cstdio>

#include "platform/open_panel.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* kind = platform::ContentType::Image().conformsFile(argv[i])   ? "image"
                       : platform::ContentType::Movie().conformsFile(argv[i]) ? "movie"
                                                                               : "neither";
    std::printf("%s: %s\n", argv[i], kind);
  }
  return 0;
}
