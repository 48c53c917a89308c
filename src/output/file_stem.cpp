/*
 * Turns free text into a file stem and finds an unused name for it in a folder. sanitize_file_stem
 * decodes the text one UTF-8 character at a time, replaces what a file name may not hold, trims
 * the ends and then cuts to a character and a byte limit. The byte limit leaves room for the
 * longest suffix choose_booklet_path can add, so the two must change together. The time of day in
 * such a suffix comes from the caller, in the form utc_time_of_day gives.
 */
#include "output/file_stem.h"

#include <cstdio>
#include <limits>

#include "core/text.h"

namespace qv {

namespace {

constexpr std::size_t kMaxStemCharacters = 120;
// File names on Linux are at most 255 bytes, and choose_booklet_path adds at most this.
constexpr std::string_view kLongestNameSuffix = "_HHMMSS_4294967295.qvenc";
// The suffix is 24 bytes long, which leaves 255 - 24 = 231 for the stem.
constexpr std::size_t kMaxStemBytes = 255 - kLongestNameSuffix.size();
static_assert(std::numeric_limits<unsigned>::digits10 + 1 == 10,
              "the clash counter of choose_booklet_path has at most 10 digits");

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length in bytes of the well-formed UTF-8 character that starts `s` (no overlong forms,
// no surrogates, nothing above U+10FFFF), storing its code point; 0 when there is none.
std::size_t utf8_character(std::string_view s, char32_t& code_point) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms; they and stray continuation bytes fall through to
  // 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0 a second byte below A0 would be overlong, and after ED one above 9F would make a
    // surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(at(i))) return 0;
  }
  // Keeps the lead byte's payload bits. For C3 A9 the mask is 0x1F, giving 3, and the second byte
  // adds 0x29: (3 << 6) | 0x29 = 0xE9.
  code_point = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (at(i) & 0x3F);
  return length;
}

bool must_replace(char32_t c) {
  constexpr std::string_view kReserved = "\"*/:<>?\\|";
  // Without the c < 0x80 test the cast to char could turn U+012A into "*" and replace an ordinary
  // letter.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
         (c < 0x80 && kReserved.find(static_cast<char>(c)) != std::string_view::npos);
}

bool is_edge_trimmed(char c) {
  return c == ' ' || c == '.' || c == '_';
}

}  // namespace

std::string sanitize_file_stem(std::string_view text, std::int64_t unix_seconds) {
  const std::string trimmed = trim_white_space(text);
  std::string_view rest = trimmed;
  std::string replaced;
  replaced.reserve(rest.size());
  while (!rest.empty()) {
    char32_t c = 0;
    const std::size_t n = utf8_character(rest, c);
    if (n == 0 || must_replace(c)) {
      replaced.push_back('_');
      // An invalid byte is replaced alone, so decoding resumes at the very next byte.
      rest.remove_prefix(n == 0 ? 1 : n);
    } else {
      replaced.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  // From here on the text is well-formed UTF-8, so single bytes below 0x80 are characters.
  std::string_view stem = replaced;
  while (!stem.empty() && is_edge_trimmed(stem.front())) stem.remove_prefix(1);
  while (!stem.empty() && is_edge_trimmed(stem.back())) stem.remove_suffix(1);
  if (stem.empty()) return "BOOKLET-" + std::to_string(unix_seconds);

  std::size_t end = 0, characters = 0;
  bool cut_by_bytes = false;
  while (end < stem.size() && characters < kMaxStemCharacters) {
    std::size_t next = end + 1;
    while (next < stem.size() && is_continuation(static_cast<unsigned char>(stem[next]))) ++next;
    // With three-byte characters 77 fit exactly (231 bytes); the 78th would end at 234, so the cut
    // falls before it and not inside it.
    if (next > kMaxStemBytes) {
      cut_by_bytes = true;
      break;
    }
    end = next;
    ++characters;
  }
  stem = stem.substr(0, end);
  // The first character is never trimmed and always fits, so the stem stays non-empty.
  if (cut_by_bytes) {
    while (is_edge_trimmed(stem.back())) stem.remove_suffix(1);
  }
  return std::string(stem);
}

std::string sanitize_file_stem(std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  return sanitize_file_stem(text, seconds.count());
}

std::string utc_time_of_day(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const long long day = 86400;
  // The remainder is negative for times before 1970; adding a day corrects that, so -1 gives 86399
  // and "235959".
  const long long of_day = ((seconds % day) + day) % day;
  char text[8];
  std::snprintf(text, sizeof text, "%02lld%02lld%02lld", of_day / 3600, of_day / 60 % 60,
                of_day % 60);
  return text;
}

namespace {

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

std::filesystem::path choose_booklet_path(const std::filesystem::path& folder,
                                          std::string_view stem, std::string_view extension,
                                          std::string_view time_of_day) {
  const std::string base(stem);
  std::filesystem::path path = folder / (base + std::string(extension));
  if (!entry_exists(path)) return path;
  const std::string timed = base + "_" + std::string(time_of_day);
  path = folder / (timed + std::string(extension));
  // Starts at 2 because the timed name without a number is the first candidate tested here.
  for (unsigned suffix = 2; entry_exists(path); ++suffix) {
    path = folder / (timed + "_" + std::to_string(suffix) + std::string(extension));
  }
  return path;
}

}  // namespace qv
