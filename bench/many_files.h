#pragma once
// Many small files for the transfer benches: written with random bytes into a folder, and
// compared with what arrived in another (names compared without regard to case, as a receiver
// may upcase them).
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace bench {

// Writes `count` files of `size` random bytes named f0000.bin… into `dir`; returns their paths.
inline std::vector<std::string> WriteManyFiles(const std::string& dir, int count, std::size_t size) {
  std::mt19937 gen(7);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(gen() & 0xFF);
    char name[32];
    std::snprintf(name, sizeof name, "/f%04d.bin", i);
    paths.push_back(dir + name);
    support::WriteFile(paths.back(), data);
  }
  return paths;
}

inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The number of source files that arrived in `dir` byte for byte.
inline int CountSame(const std::vector<std::string>& sources, const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
    ::closedir(d);
  }
  int same = 0;
  for (const std::string& src : sources) {
    const std::string base = Lower(src.substr(src.rfind('/') + 1));
    for (const std::string& n : names) {
      if (Lower(n) == base) {
        same += support::ReadFile(src) == support::ReadFile(dir + "/" + n) ? 1 : 0;
        break;
      }
    }
  }
  return same;
}

}  // namespace bench
