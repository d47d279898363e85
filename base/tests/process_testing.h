// Test helpers that look at processes through /proc.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace trovex::testing {

// Running or stopped; a zombie or a vanished pid counts as gone.
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace trovex::testing
