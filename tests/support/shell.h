// Running a command line from a test: its exit status and what it printed.
#pragma once

#include <string>

struct CommandResult {
  int status;       // the exit status, or -1 when it did not run or was killed
  std::string out;  // standard output (add "2>&1" for standard error too)
};
CommandResult RunCommand(const std::string& command);

// The argument in single quotes for the shell, whatever it holds.
std::string Quote(const std::string& argument);
