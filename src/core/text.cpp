/*
 * Trims, splits and escapes UTF-8 text without decoding it. Trimming and splitting both rest on
 * space_at(), which compares raw bytes at one end of a view and returns how many to drop, with 0
 * ending the search.
 */
#include "core/text.h"

#include <array>

namespace qv {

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

// The pieces are views into text, so its storage must outlive them. Stepping one byte at a time
// through a longer character cannot give a false match in valid UTF-8, because each table entry
// starts with a lead byte.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (std::size_t n = space_at(text.substr(i), true)) {
      // In "a  b" the first space pushes "a" and moves start to 2; at the second, i equals start,
      // so no empty piece is added.
      if (i > start) words.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  // The last word has no space after it to push it.
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

std::string csv_quote_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

}  // namespace qv
