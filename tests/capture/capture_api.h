// ReportCapture's exports, looked up by name as the game does, and frames
// that carry their own number in their pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin_library.h"

struct CaptureApi {
  explicit CaptureApi(std::unique_ptr<PluginLibrary> library);
  std::unique_ptr<PluginLibrary> lib;
  int32_t (*Version)();
  const char* (*SourceHash)();
  const char* (*LastError)();
  int32_t (*Start)(const char*, int32_t, int32_t, int32_t, int32_t);
  int32_t (*Append)(const uint8_t*, int32_t, int32_t, int32_t, int32_t, double);
  int32_t (*Appended)();
  int32_t (*Dropped)();
  int32_t (*Finish)();
  int32_t (*OpenPanel)(const char*, const char*, char*, int32_t);
};

std::unique_ptr<CaptureApi> LoadCapture();

// An RGBA frame of width x height, rows rowBytes apart (padding filled with
// 0xEE): eight vertical bars that spell the frame number in binary (white
// for 1, black for 0) over the middle half of the rows; the top quarter red,
// the bottom quarter blue.
std::vector<uint8_t> NumberedFrame(int width, int height, size_t rowBytes, int number);
// The number that a decoded RGB frame of NumberedFrame spells, or -1.
int FrameNumber(const std::vector<uint8_t>& rgb, int width, int height);

// Appends until the recorder takes the frame (it drops while the encoder is
// behind); returns the last result (1, or -1 on failure).
int32_t AppendWhenReady(const CaptureApi& api, const std::vector<uint8_t>& frame, int width,
                        int height, size_t rowBytes, int flip, double seconds);
