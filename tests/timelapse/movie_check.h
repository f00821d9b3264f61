// Test helpers: image files to feed the encoder, and
// judging movies with ffprobe, ffmpeg and a look at the file's boxes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell.h"
#include "temp_dir.h"

struct Rgb {
  int r, g, b;
};

using PixelFn = std::function<Rgb(int x, int y)>;

void WriteJpeg(const std::string& path, int width, int height, const PixelFn& pixel);
void WriteSolidJpeg(const std::string& path, int width, int height, Rgb colour);
// A TIFF with one page per colour.
void WriteTiffPages(const std::string& path, int width, int height, const std::vector<Rgb>& pages);

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);  // lstat

// ffprobe -of flat: key (e.g. "streams.stream.0.codec_name") to value, quotes
// removed.
std::map<std::string, std::string> Probe(const std::string& movie, const std::string& entries,
                                         const std::string& extra = "");

struct PacketInfo {
  int64_t pts, dts, duration;
  bool key;
  int64_t size;  // bytes
};
std::vector<PacketInfo> VideoPackets(const std::string& movie);
// MD5 of each video packet's data, in order.
std::vector<std::string> PacketHashes(const std::string& movie);
// Decoded frames as RGB rows.
std::vector<std::vector<uint8_t>> DecodeRgb(const std::string& movie, int width, int height);
Rgb PixelAt(const std::vector<uint8_t>& frame, int width, int x, int y);
bool Near(Rgb a, Rgb b, int tolerance);
// Top-level box types in file order.
std::vector<std::string> TopLevelBoxes(const std::string& movie);
