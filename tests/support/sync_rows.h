#pragma once

#include <cstdio>
#include <string>

namespace qv::test {

// "2026-12-13T09:MM:SS+00:00": times of stored booklet rows before any sync run, sorting by n.
inline std::string time_at(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2026-12-13T09:%02d:%02d+00:00", n / 60, n % 60);
  return text;
}

// A distinct 64-character digest for booklet n.
inline std::string hash_of(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d", n);
  return std::string(60, 'e') + text;
}

}  // namespace qv::test
