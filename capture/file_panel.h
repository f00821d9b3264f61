// The file picker: the platform's open panel for image and movie files, its
// chosen paths handed back as one text. Keeps no state; the panel always
// runs on the main thread.
#pragma once

#include <cstdint>

namespace capture {

int32_t OpenFilePanel(const char* directory, const char* message, char* result, int32_t resultSize);

}  // namespace capture
