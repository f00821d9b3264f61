// What the demo writes besides its movies: the contact sheet, and what
// ffprobe says of each movie for the summary.
#pragma once

#include <string>
#include <vector>

#include "platform/graphics.h"

namespace demo {

// Frames side by side, columns wide, each scaled down by an integer factor,
// written as a PNG. False when there is nothing to write or the write fails.
bool WriteContactSheet(const std::vector<platform::Ref<platform::Image>>& frames, int columns,
                       int shrink, const std::string& path);

// Puts "<size> bytes, <duration> s, <frames> frames, <codec> <w>x<h>" as
// ffprobe reports the movie into text; false, with the reason in text, when
// ffprobe cannot read it.
bool DescribeMovie(const std::string& path, std::string* text);

}  // namespace demo
