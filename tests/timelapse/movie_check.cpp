/*
 * Makes image files from pixel colours and turns movies into plain values a test can compare.
 * Probe, PacketHashes and DecodeRgb run ffprobe or ffmpeg and parse the captured text or bytes, so
 * a run that prints nothing yields an empty result, not an exception. VideoPackets builds on
 * Probe's map, and PixelAt reads a frame as DecodeRgb lays it out. TopLevelBoxes walks the file's
 * bytes itself. The functions share no state.
 */
#include "movie_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "image_bytes.h"

void WriteJpeg(const std::string& path, int width, int height, const PixelFn& pixel) {
  JpegSettings settings;
  settings.quality = 95;
  const std::vector<uint8_t> bytes = EncodeJpeg(width, height, settings, [&](int y, uint8_t* row) {
    for (int x = 0; x < width; ++x) {
      Rgb p = pixel(x, y);
      // Channels are narrowed to a byte, so values outside 0..255 wrap: 256 becomes 0.
      row[size_t(x) * 3] = uint8_t(p.r);
      row[size_t(x) * 3 + 1] = uint8_t(p.g);
      row[size_t(x) * 3 + 2] = uint8_t(p.b);
    }
  });
  if (!WriteFile(path, bytes)) throw std::runtime_error("cannot write " + path);
}

void WriteSolidJpeg(const std::string& path, int width, int height, Rgb colour) {
  WriteJpeg(path, width, height, [colour](int, int) { return colour; });
}

void WriteTiffPages(const std::string& path, int width, int height, const std::vector<Rgb>& pages) {
  const bool written =
      WriteTiff(path, width, height, int(pages.size()), [&](int page, int, uint8_t* row) {
        const Rgb& c = pages[size_t(page)];
        for (int x = 0; x < width; ++x) {
          row[size_t(x) * 3] = uint8_t(c.r);
          row[size_t(x) * 3 + 1] = uint8_t(c.g);
          row[size_t(x) * 3 + 2] = uint8_t(c.b);
        }
      });
  if (!written) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened gives an empty string, the same as an empty file.
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::map<std::string, std::string> Probe(const std::string& movie, const std::string& entries,
                                         const std::string& extra) {
  auto r = RunCommand("ffprobe -v error " + extra + " -show_entries " + entries + " -of flat " +
                      Quote(movie));
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // The first '=' splits key from value: streams.stream.0.codec_name="h264" is stored under
    // streams.stream.0.codec_name as h264.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out[line.substr(0, eq)] = v;
  }
  return out;
}

std::vector<PacketInfo> VideoPackets(const std::string& movie) {
  auto m = Probe(movie, "packet=pts,dts,duration,flags,size", "-select_streams v:0");
  std::vector<PacketInfo> out;
  for (int i = 0;; ++i) {
    std::string k = "packets.packet." + std::to_string(i) + ".";
    // Packets are numbered from 0 without gaps, so the first number lacking a pts ends the list. A
    // pts of N/A is still an entry and does not end it.
    if (!m.count(k + "pts")) break;
    auto num = [&](const std::string& f) {
      const std::string& v = m[k + f];
      // -999 stands for a value that is absent or N/A.
      return v == "N/A" || v.empty() ? int64_t(-999) : std::stoll(v);
    };
    out.push_back(
        {num("pts"), num("dts"), num("duration"), m[k + "flags"].find('K') == 0, num("size")});
  }
  return out;
}

std::vector<std::string> PacketHashes(const std::string& movie) {
  // Stream copy hashes the coded packets without decoding, so equal hashes mean the samples were
  // carried over unchanged.
  auto r = RunCommand("ffmpeg -v error -i " + Quote(movie) + " -map 0:v:0 -c copy -f framemd5 -");
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last comma-separated column.
    auto comma = line.rfind(',');
    std::string h = line.substr(comma + 1);
    while (!h.empty() && h.front() == ' ') h.erase(0, 1);
    out.push_back(h);
  }
  return out;
}

std::vector<std::vector<uint8_t>> DecodeRgb(const std::string& movie, int width, int height) {
  // Passthrough stops ffmpeg from duplicating or dropping frames to even out the rate, which would
  // falsify the frame count.
  auto r = RunCommand("ffmpeg -v error -i " + Quote(movie) +
                      " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
  size_t frameSize = size_t(width) * height * 3;
  std::vector<std::vector<uint8_t>> frames;
  // The output is one run of frames without separators, 64 x 48 x 3 = 9216 bytes apiece at 64 x
  // 48. An incomplete tail is dropped.
  for (size_t at = 0; at + frameSize <= r.out.size(); at += frameSize)
    frames.emplace_back(r.out.begin() + long(at), r.out.begin() + long(at + frameSize));
  return frames;
}

Rgb PixelAt(const std::vector<uint8_t>& frame, int width, int x, int y) {
  // x and y must lie inside the frame; at width 64, (32, 24) starts at byte (24 * 64 + 32) * 3 =
  // 4704.
  const uint8_t* p = frame.data() + (size_t(y) * width + x) * 3;
  return {p[0], p[1], p[2]};
}

bool Near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::vector<std::string> TopLevelBoxes(const std::string& movie) {
  std::string bytes = ReadFile(movie);
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    auto b = [&](size_t i) { return uint64_t(uint8_t(bytes[at + i])); };
    uint64_t size = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    out.push_back(bytes.substr(at + 4, 4));
    // A 32-bit size of 1 means the real size follows the type as a 64-bit big-endian number.
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | b(size_t(i));
    }
    // A size below the 8-byte header, including 0 for a box reaching the end of the file, ends the
    // walk; otherwise 0 would loop forever. That box's type is already listed.
    if (size < 8) break;
    at += size;
  }
  return out;
}
