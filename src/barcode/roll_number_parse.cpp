// parse_roll_number: turning OCR text into a roll number.

#include <algorithm>
#include <array>
#include <cctype>

#include "barcode/roll_number.h"
#include "core/text.h"

namespace qv {

namespace {

// Turns OCR text into a roll number in two passes over one copy of it, its words joined by single
// spaces. The first looks behind these labels; the second runs only when that gives nothing and
// weighs each run of letters, digits and hyphens by its digits. Both compare in upper case with
// the barcode's text and pass over a match. Labels must stay lower case and single-spaced to
// match, and their order here, not on the page, decides which is tried first.
constexpr std::array<std::string_view, 13> kLabels = {
    "roll number",       "roll no.",      "roll no",    "roll #",       "roll:",
    "enrollment number", "enrollment no", "enrollment", "candidate id", "candidate no",
    "registration no",   "reg. no",       "reg no"};

bool is_roll_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string ascii_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The words of `text` joined by single spaces.
std::string normalise_spaces(std::string_view text) {
  std::string out;
  for (auto word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::size_t digit_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += is_ascii_digit(c);
  return n;
}

// Lowering the case keeps every byte in place, so a position found in the lowered copy also holds
// in the original. "Roll No: 21-cs-104," matches "roll no", loses the colon, space and comma, and
// gives "21-CS-104". A word that fails the last test sends the search on to the next label.
std::optional<std::string> label_pass(const std::string& normalised, const std::string& key) {
  const std::string lower = ascii_lower(normalised);
  for (auto label : kLabels) {
    const std::size_t at = lower.find(label);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(normalised).substr(at + label.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '#' || rest.front() == '-' ||
                             rest.front() == '.' || rest.front() == ':')) {
      rest.remove_prefix(1);
    }
    std::string_view word = rest.substr(0, rest.find(' '));
    auto trimmed_char = [](char c) { return c == ',' || c == '-' || c == '.' || c == ':'; };
    while (!word.empty() && trimmed_char(word.front())) word.remove_prefix(1);
    while (!word.empty() && trimmed_char(word.back())) word.remove_suffix(1);
    // Other characters inside the word are dropped, not treated as its end: "21/CS/104" becomes
    // "21CS104".
    std::string kept;
    for (char c : word) {
      if (is_roll_char(c)) kept += c;
    }
    kept = ascii_upper(kept);
    if (kept.size() >= 3 && digit_count(kept) > 0 && kept != key) return kept;
  }
  return std::nullopt;
}

// Day, month and year (or year, month and day) joined by hyphens: 12-03-2024, 2024-03-12,
// 1-3-24.
bool is_hyphenated_date(std::string_view run) {
  std::size_t parts = 0, start = 0;
  std::size_t sizes[3] = {};
  // Going on at start == size gives a trailing hyphen its empty last part, so "12-03-" is refused.
  while (start <= run.size()) {
    const std::size_t end = std::min(run.find('-', start), run.size());
    const std::string_view part = run.substr(start, end - start);
    // Testing for a fourth part first keeps the write to sizes within its three places.
    if (parts == 3 || part.empty() || digit_count(part) != part.size()) return false;
    sizes[parts++] = part.size();
    start = end + 1;
  }
  if (parts != 3) return false;
  const bool day_first = sizes[0] <= 2 && sizes[1] <= 2 && (sizes[2] == 2 || sizes[2] == 4);
  const bool year_first = sizes[0] == 4 && sizes[1] <= 2 && sizes[2] <= 2;
  return day_first || year_first;
}

std::optional<std::string> token_pass(const std::string& normalised, const std::string& key) {
  std::optional<std::string> best;
  std::size_t best_digits = 0;
  std::size_t i = 0;
  while (i < normalised.size()) {
    if (!is_roll_char(normalised[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < normalised.size() && is_roll_char(normalised[j])) ++j;
    const std::string run = ascii_upper(normalised.substr(i, j - i));
    i = j;
    const std::size_t digits = digit_count(run);
    if (run.size() < 5 || run.size() > kLongestRollNumber) continue;
    if (run.size() == 8 && digits == 8) continue;  // a date written without separators
    if (is_hyphenated_date(run)) continue;         // a date such as 12-03-2024
    if (digits < 5 || run == key) continue;
    // More digits win, then greater length; on a full tie the earlier run stays. With "AB12345
    // 67890" both have five digits, so the longer "AB12345" is kept.
    if (!best || digits > best_digits || (digits == best_digits && run.size() > best->size())) {
      best = run;
      best_digits = digits;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> parse_roll_number(std::string_view text, const OptText& barcode) {
  const std::string key = ascii_upper(trim_white_space(barcode.value_or("")));
  const std::string normalised = normalise_spaces(text);
  // A labelled word skips the date tests: "Roll No 20240312" is returned here, while the same
  // digits without a label are dropped.
  if (auto labelled = label_pass(normalised, key)) return labelled;
  return token_pass(normalised, key);
}

}  // namespace qv
