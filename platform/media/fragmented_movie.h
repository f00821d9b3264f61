// Turning a fragmented MP4 into a plain one in place; not part of the
// stand-in's API.
#pragma once

#include <string>

namespace platform::detail {

// Reads the fragment headers of the fragmented MP4 at path (one video track,
// as the writer makes it), appends an index of every sample (a moov with
// the original sample description, durations, sync samples, chunk offsets
// into the existing mdat boxes) and turns the original moov into a skip box
// and every moof and any mfra into free boxes. The media data is neither
// read nor moved, and the file is a movie that ordinary tools read whole
// after every one of its writes. False with a reason when the file is not
// such a movie or cannot be written.
bool DefragmentInPlace(const std::string& path, std::string* why);

// What a partial file beside a movie holds as a recording: not a recording
// (none of the states a recording's file goes through), a recording without
// a frame (its header only, say), or one with frames that can be recovered.
enum class PartialRecording { None, NoFrames, Frames };
PartialRecording InspectPartialRecording(const std::string& path);

}  // namespace platform::detail
