// The Metal watch's exports and the engine's entry points, loaded by name
// from HollowmereCritters as the game and the engine find them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gpu.h"
#include "platform/host_gpu.h"
#include "plugin_library.h"

struct MetalApi {
  PluginLibrary lib{"HollowmereCritters"};
  void (*Load)(IUnityInterfaces*) = lib.get<void(IUnityInterfaces*)>("UnityPluginLoad");
  void (*Unload)() = lib.get<void()>("UnityPluginUnload");
  int32_t (*Ready)() = lib.get<int32_t()>("HMMetal_Ready");
  UnityRenderingEvent (*Event)() = lib.get<UnityRenderingEvent()>("HMMetal_Event");
  int64_t (*Count)(int32_t) = lib.get<int64_t(int32_t)>("HMMetal_Count");
  int64_t (*LastError)(char*, int32_t) = lib.get<int64_t(char*, int32_t)>("HMMetal_LastError");

  // The four counts: watched, finished, failed, last code.
  struct Counts {
    int64_t watched, finished, failed, code;
    bool operator==(const Counts&) const = default;
  };
  Counts counts() const { return {Count(0), Count(1), Count(2), Count(3)}; }

  std::string lastError() const {
    char text[512];
    LastError(text, sizeof text);
    return text;
  }
};

inline std::ostream& operator<<(std::ostream& os, const MetalApi::Counts& c) {
  return os << "{watched " << c.watched << ", finished " << c.finished << ", failed " << c.failed
            << ", code " << c.code << "}";
}
