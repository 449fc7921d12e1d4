#pragma once
// What the whole-program drivers of the benchmarks print and read: one figure a line ("name
// value unit") and the "Key: N kB" lines of /proc.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace quelt::bench {

inline void figure(std::string_view name, double value, std::string_view unit) {
  std::printf("%s %.1f %s\n", std::string(name).c_str(), value, std::string(unit).c_str());
  std::fflush(stdout);
}

/// A "Key: N kB" line of a /proc file, in KiB; -1 when missing.
inline long proc_kib(const std::string& file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace quelt::bench
