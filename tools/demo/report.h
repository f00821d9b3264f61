// What ffprobe says of each movie, for the summary.
#pragma once

#include <string>

namespace demo {

// Puts "<size> bytes, <duration> s, <frames> frames, <codec> <w>x<h>" as
// ffprobe reports the movie into text; false, with the reason in text, when
// ffprobe cannot read it.
bool DescribeMovie(const std::string& path, std::string* text);

}  // namespace demo
