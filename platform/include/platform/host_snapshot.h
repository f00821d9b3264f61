// The host side of a game's snapshot: what on a Mac the engine does when the
// game saves a rendered frame as a JPEG file (a timelapse snapshot).
#pragma once

#include <string>

#include "platform/base.h"
#include "platform/graphics.h"

namespace platform::host {

// Writes image as a baseline JPEG of the given quality (1 to 100), alpha
// dropped over black. The file is written beside path and renamed into place,
// so a failed write leaves nothing under that name. False on any failure.
PLATFORM_API bool WriteJPEG(const Image& image, const std::string& path, int quality = 90);

}  // namespace platform::host
