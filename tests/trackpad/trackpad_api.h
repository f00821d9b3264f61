// The GesturePad exports, loaded by name as the game loads them, and the
// records read back as the game sees them: each field taken from its bytes
// at its documented offset.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "game_window_fixture.h"
#include "platform/events.h"
#include "platform/host.h"
#include "plugin_library.h"

// Binds the library's exports by name to typed function pointers and turns the raw bytes that Read
// fills in into Record values. lib is declared first because the initializers after it look names
// up through it, and the pointers are usable only while it is alive. ReadRecords sizes a byte
// buffer by kRecordSize, and RecordAt picks each field out of it through FieldAt. TrackpadTest
// gives each test its own copy.
struct TrackpadApi {
  PluginLibrary lib{"GesturePad"};
  int32_t (*Version)() = lib.get<int32_t()>("HMTrackpad_Version");
  int32_t (*EventSize)() = lib.get<int32_t()>("HMTrackpad_EventSize");
  const char* (*SourceHash)() = lib.get<const char*()>("HMTrackpad_SourceHash");
  int32_t (*Start)() = lib.get<int32_t()>("HMTrackpad_Start");
  void (*Stop)() = lib.get<void()>("HMTrackpad_Stop");
  int32_t (*Running)() = lib.get<int32_t()>("HMTrackpad_Running");
  int32_t (*Read)(void*, int32_t) = lib.get<int32_t(void*, int32_t)>("HMTrackpad_Read");
  int32_t (*Dropped)() = lib.get<int32_t()>("HMTrackpad_Dropped");
  int32_t (*SendScrollForTest)(int32_t, int32_t) =
      lib.get<int32_t(int32_t, int32_t)>("HMTrackpad_SendScrollForTest");
  int32_t (*RecordForTest)(int32_t,
                           float) = lib.get<int32_t(int32_t, float)>("HMTrackpad_RecordForTest");
};

constexpr size_t kRecordSize = 40;

struct Record {
  int32_t kind, phase, momentumPhase, flags, modifiers;
  float deltaX, deltaY, value;
  double timestamp;
};

template <class T>
T FieldAt(const unsigned char* record, size_t offset) {
  // Copying the bytes works at any address, so a record may start at an odd one.
  T v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}

inline Record RecordAt(const unsigned char* r) {
  // Five 4-byte integers fill 0 to 19, three floats 20 to 31, and the double ends at 40, which is
  // kRecordSize.
  return {FieldAt<int32_t>(r, 0),  FieldAt<int32_t>(r, 4),  FieldAt<int32_t>(r, 8),
          FieldAt<int32_t>(r, 12), FieldAt<int32_t>(r, 16), FieldAt<float>(r, 20),
          FieldAt<float>(r, 24),   FieldAt<float>(r, 28),   FieldAt<double>(r, 32)};
}

// Reads with room for maxRecords records.
inline std::vector<Record> ReadRecords(const TrackpadApi& api, int32_t maxRecords) {
  std::vector<unsigned char> bytes(static_cast<size_t>(maxRecords) * kRecordSize);
  const int32_t n = api.Read(bytes.data(), maxRecords);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, maxRecords);
  std::vector<Record> records;
  for (int32_t i = 0; i < n; ++i) records.push_back(RecordAt(bytes.data() + i * kRecordSize));
  return records;
}

// Comparing bits tells 0.0 from -0.0, which == does not.
inline uint32_t Bits(float f) {
  return std::bit_cast<uint32_t>(f);
}
inline uint64_t Bits(double d) {
  return std::bit_cast<uint64_t>(d);
}

// The game window, the manual clock and the library.
class TrackpadTest : public GameWindowTest {
 protected:
  TrackpadApi api;
};
