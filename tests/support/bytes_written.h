// What this process has written so far: the bytes all its threads have
// handed to write() (the "wchar" line of /proc/self/io), whether or not they
// reached the disk yet.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

inline uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}
