/*
 * Turns a run's results into a PNG grid of frames and a line of text about a movie. The grid is
 * painted into one RGBA buffer, background first and then cell by cell, before it becomes an
 * image. The text comes from running ffprobe through the shell and parsing its key=value lines.
 */
#include "report.h"

#include <cstdio>
#include <map>
#include <sstream>

#include "platform/host.h"

namespace demo {

using platform::Ref;

bool WriteContactSheet(const std::vector<Ref<platform::Image>>& frames, int columns, int shrink,
                       const std::string& path) {
  if (frames.empty() || columns < 1 || shrink < 1 || !frames[0]) return false;
  // The first frame alone sets the cell size, and the others are sampled over that same area.
  // Frames of 1280 by 720 with shrink 4 give cells of 320 by 180; ten of them in 4 columns take 3
  // rows, a sheet of 1320 by 572.
  const int fw = static_cast<int>(frames[0]->width()) / shrink;
  const int fh = static_cast<int>(frames[0]->height()) / shrink;
  const int gap = 8, rows = (static_cast<int>(frames.size()) + columns - 1) / columns;
  const int w = columns * fw + (columns + 1) * gap, h = rows * fh + (rows + 1) * gap;
  auto data = platform::Data::Create(static_cast<size_t>(w) * h * 4);
  uint8_t* sheet = data->mutableBytes();
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    sheet[i * 4] = sheet[i * 4 + 1] = sheet[i * 4 + 2] = 24, sheet[i * 4 + 3] = 255;
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    // An absent frame leaves its cell in the background gray, and later frames keep their places.
    if (!frames[i]) continue;
    const platform::Image& frame = *frames[i];
    const int ox = gap + static_cast<int>(i % columns) * (fw + gap);
    const int oy = gap + static_cast<int>(i / columns) * (fh + gap);
    // Each sheet pixel is the mean of the shrink by shrink frame pixels it covers.
    for (int y = 0; y < fh; ++y)
      for (int x = 0; x < fw; ++x) {
        unsigned sum[3] = {0, 0, 0};
        for (int dy = 0; dy < shrink; ++dy)
          for (int dx = 0; dx < shrink; ++dx) {
            uint8_t px[4];
            platform::host::PixelAt(frame, x * shrink + dx, y * shrink + dy, px);
            // Weights colour by alpha, so see-through pixels darken toward black: 200 at alpha 128
            // adds 100.
            for (int c = 0; c < 3; ++c) sum[c] += px[c] * px[3] / 255;
          }
        uint8_t* out = &sheet[(static_cast<size_t>(oy + y) * w + ox + x) * 4];
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(sum[c] / (shrink * shrink));
      }
  }
  Ref<platform::Image> image = platform::Image::Create(
      w, h, 8, 32, static_cast<size_t>(w) * 4,
      platform::ColorSpace::CreateWithName(platform::kColorSpaceSRGB),
      platform::BitmapInfo(platform::AlphaInfo::Last), data);
  return image && platform::host::WritePNG(*image, path);
}

namespace {

// The output of a command, which gets its one argument quoted for the shell.
std::string Output(const std::string& command, const std::string& argument) {
  std::string quoted = "'";
  // Within single quotes only the quote itself ends the text, so it is closed, escaped and
  // reopened: it's becomes 'it'\''s'.
  for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string text;
  if (std::FILE* p = popen((command + " " + quoted + " 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    // The exit status is dropped, so a failed command shows only as empty or partial text.
    pclose(p);
  }
  return text;
}

}  // namespace

bool DescribeMovie(const std::string& path, std::string* description) {
  const std::string text = Output(
      "ffprobe -v error -count_packets -select_streams v:0 -show_entries "
      "format=size,duration:stream=codec_name,width,height,nb_read_packets -of default=nw=1",
      path);
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // These three decide success; codec_name is absent when there is no video stream. Other missing
  // fields print as empty strings.
  if (!fields.count("size") || !fields.count("duration") || !fields.count("codec_name")) {
    *description = "ffprobe cannot read it";
    return false;
  }
  *description = fields["size"] + " bytes, " + fields["duration"] + " s, " +
                 fields["nb_read_packets"] + " frames, " + fields["codec_name"] + " " +
                 fields["width"] + "x" + fields["height"];
  return true;
}

}  // namespace demo
