// What the benches read of a process's memory from /proc.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace kestrova::bench {

// A line of a process's /proc status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
// `process` is a pid, or "self".
inline long status_kib(std::string_view field, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

}  // namespace kestrova::bench
