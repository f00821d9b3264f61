// The system's four libraries as the game meets them: each opened by name
// from one folder and each export looked up by name. An export that a
// library lacks is a null pointer, so the demo can say which features this
// build has and skip the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu.h"

namespace demo {

class Library {
 public:
  // Opens <folder>/<name>.so, the name the game's loader uses.
  Library(const std::string& folder, const std::string& name);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::string& name() const { return name_; }
  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  void* handle() const { return handle_; }

  // The export of that name, or null.
  void* find(const char* symbol) const;
  template <class Fn>
  void get(Fn*& fn, const char* symbol) {
    fn = reinterpret_cast<Fn*>(find(symbol));
    if (!fn) missing_.push_back(symbol);
  }
  // Exports asked for with get() that the library lacks.
  const std::vector<std::string>& missing() const { return missing_; }
  // The file the library was loaded from, links resolved; "" when not loaded.
  std::string file() const;

 private:
  std::string name_;
  void* handle_ = nullptr;
  std::string error_;
  std::vector<std::string> missing_;
};

// One family's exports: complete when the library has every one.
struct Family {
  bool complete = false;
};

struct CritterExports : Family {
  int32_t (*Version)();
  const char* (*SourceHash)();
  const char* (*Problem)();
  int32_t (*IsOpen)();
  int32_t (*Open)(int32_t rate);
  void (*Close)(int32_t immediately);
  void (*Fade)(float seconds);
  double (*Clock)();
  int32_t (*LayerCount)();
  int32_t (*ImageRows)(int32_t kind, int32_t width, int32_t height, const void* pixels,
                       int32_t firstRow, int32_t rowCount, int32_t flip);
  int32_t (*ImageDone)(int32_t kind);
  int32_t (*Submit)(const float* data, int32_t floatCount, int32_t screenWidth,
                    int32_t screenHeight);
};

struct PictureKeyframe {
  float scale, x, y;
};
static_assert(sizeof(PictureKeyframe) == 12);

struct PictureExports : Family {
  int32_t (*State)();
  double (*Age)();
  const char* (*Info)();
  int32_t (*Open)(const void* bytes, int32_t length, double startAge, float fadeInSeconds,
                  float red, float green, float blue, float alpha);
  int32_t (*Place)(int32_t designWidth, int32_t designHeight, const PictureKeyframe* keyframes,
                   int32_t keyframeCount, float boxX, float boxY, float boxWidth,
                   float boxHeight, float holeX, float holeY, float holeWidth, float holeHeight,
                   float holeRadius, float panPeriod);
  void (*Fade)(float seconds);
  void (*Close)(int32_t immediately);
  int32_t (*IsOpen)();
};

struct AlertExports : Family {
  int32_t (*Show)(const char* message, const char* information, const char* firstButton,
                  const char* secondButton);
  void (*Close)();
  int32_t (*IsOpen)();
};

struct MetalExports : Family {
  void (*PluginLoad)(IUnityInterfaces* interfaces);
  void (*PluginUnload)();
  int32_t (*Ready)();
  UnityRenderingEvent (*Event)();
  int64_t (*Count)(int32_t index);
  int64_t (*LastError)(char* buffer, int32_t size);
};

struct TimelapseExports : Family {
  int32_t (*Version)();
  const char* (*SourceHash)();
  int32_t (*EncodeJpegs)(const char* outputPath, const char* const* jpegPaths, int32_t count,
                         int32_t width, int32_t height, int32_t fps, int32_t bitRate,
                         char* errorBuffer, int32_t errorBufferSize);
  int32_t (*AppendJpeg)(const char* existingPath, const char* jpegPath, const char* outputPath,
                        int32_t width, int32_t height, int32_t fps, int32_t bitRate,
                        int32_t expectedFrames, char* errorBuffer, int32_t errorBufferSize);
};

struct CaptureExports : Family {
  int32_t (*Version)();
  const char* (*SourceHash)();
  const char* (*LastError)();
  int32_t (*Start)(const char* path, int32_t width, int32_t height, int32_t framesPerSecond,
                   int32_t bitRate);
  int32_t (*Append)(const void* pixels, int32_t width, int32_t height, int32_t rowBytes,
                    int32_t flipRows, double seconds);
  int32_t (*Appended)();
  int32_t (*Dropped)();
  int32_t (*Finish)();
};

// The open panel: files chosen by the user, each path and a line feed.
struct PanelExports : Family {
  int32_t (*OpenPanel)(const char* directory, const char* message, char* result,
                       int32_t resultSize);
};

struct TrackpadEvent {
  int32_t kind, phase, momentumPhase, flags, modifiers;
  float deltaX, deltaY, value;
  double timestamp;
};
static_assert(sizeof(TrackpadEvent) == 40);

struct TrackpadExports : Family {
  int32_t (*Version)();
  int32_t (*EventSize)();
  const char* (*SourceHash)();
  int32_t (*Start)();
  void (*Stop)();
  int32_t (*Running)();
  int32_t (*Read)(TrackpadEvent* records, int32_t maxRecords);
  int32_t (*Dropped)();
};

// Every library of the system, opened from one folder.
struct Libraries {
  explicit Libraries(const std::string& folder);

  Library critterLibrary, timelapseLibrary, captureLibrary, trackpadLibrary;
  CritterExports critters{};
  PictureExports picture{};
  AlertExports alert{};
  MetalExports metal{};
  TimelapseExports timelapse{};
  CaptureExports capture{};
  PanelExports panel{};
  TrackpadExports trackpad{};
};

// One library of the system: its file name and the prefix of its own
// exports (<prefix>_Version, <prefix>_SourceHash).
struct LibraryName {
  std::string name, prefix;
};
// The four libraries, in the order the demo reports them.
const std::vector<LibraryName>& LibraryNames();

}  // namespace demo
