#include "splitter/naming.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace qv {

std::string placeholder_identifier(std::uint32_t booklet_counter) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u", std::max<std::uint32_t>(booklet_counter, 1));
  return std::string(kPlaceholderPrefix) + buf;
}

std::string sequence_identifier(std::string_view prefix, std::uint32_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03u", number);
  return std::string(prefix) + buf;
}

namespace {

// Multi-byte UTF-8 forms of the Unicode White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character that starts (front) or ends (back) `s`, or 0.
std::size_t space_at(std::string_view s, bool front) {
  if (s.empty()) return 0;
  if (is_ascii_space(front ? s.front() : s.back())) return 1;
  for (auto sp : kUnicodeSpaces) {
    if (front ? s.starts_with(sp) : s.ends_with(sp)) return sp.size();
  }
  return 0;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  while (std::size_t n = space_at(text, true)) text.remove_prefix(n);
  while (std::size_t n = space_at(text, false)) text.remove_suffix(n);
  return std::string(text);
}

}  // namespace qv
