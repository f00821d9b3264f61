/*
 * Runs ffprobe through the shell and condenses its key=value lines into one line about a movie.
 * Output captures what the command prints, and DescribeMovie sorts that text into a map and builds
 * the description from it.
 */
#include "report.h"

#include <cstdio>
#include <map>
#include <sstream>


namespace demo {

namespace {

// The output of a command, which gets its one argument quoted for the shell.
std::string Output(const std::string& command, const std::string& argument) {
  std::string quoted = "'";
  // A single quote cannot stand inside a single-quoted shell word, so it closes the word, adds an
  // escaped quote and reopens it: a'b becomes 'a'\''b'.
  for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string text;
  if (std::FILE* p = popen((command + " " + quoted + " 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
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
  // The command's exit status is not looked at, so a failure shows only as missing fields; empty
  // output, as when popen fails, ends here too.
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
