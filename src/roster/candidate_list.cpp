#include "roster/candidate_list.h"

#include <array>
#include <optional>
#include <span>
#include <unordered_map>

#include "core/read_file.h"
#include "core/records_json.h"
#include "core/text.h"
#include "roster/csv_rows.h"

namespace qv::roster {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::array<char, 3> kSeparators = {',', ';', '\t'};

// A header cell with case, white space and punctuation taken out: "Reg. No" is "regno".
std::string label_key(std::string_view cell) {
  std::string key;
  for (char c : cell) {
    if (c >= 'A' && c <= 'Z') key += static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
  }
  return key;
}

// Roll labels are a word that names the number, a word saying it is a number (or none where
// the first word says so alone), and optionally whose it is: "Student Roll No", "Seat No",
// "Enrolment Number", "Candidate ID".
constexpr std::array<std::string_view, 5> kRollOwners = {"", "student", "candidate", "exam",
                                                         "examination"};
constexpr std::array<std::string_view, 8> kRollWords = {
    "roll", "enrollment", "enrolment", "registration", "reg", "seat", "hallticket", "admitcard"};
constexpr std::array<std::string_view, 6> kRollNumberWords = {"",    "no", "number",
                                                              "num", "id", "code"};
// The word alone would be ambiguous ("Reg" alone, "Admit Card"), so these need a number word.
constexpr std::array<std::string_view, 2> kNeedNumberWord = {"reg", "admitcard"};
// "Candidate ID", "Candidate No", "Student ID": a candidate's or student's own number.
constexpr std::array<std::string_view, 2> kNumberedOwners = {"student", "candidate"};
constexpr std::array<std::string_view, 4> kOwnerNumberWords = {"id", "no", "number", "code"};

constexpr std::array<std::string_view, 7> kNameLabels = {
    "name",          "candidatename", "studentname", "nameofcandidate", "nameofthecandidate",
    "nameofstudent", "fullname"};

bool contains(std::span<const std::string_view> list, std::string_view key) {
  for (auto item : list) {
    if (item == key) return true;
  }
  return false;
}

bool is_ascii_roll_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string at_line(const std::string& file_name, std::size_t line) {
  return file_name + ", line " + std::to_string(line) + ": ";
}

// The line of the first byte sequence that is not UTF-8, or 0 when all of `text` is.
std::size_t first_line_not_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (!is_valid_utf8(text.substr(start, end - start))) return line_at(text, start);
    start = end + 1;
  }
  return line_at(text, text.size());
}

// The separator that splits the first row into the most fields (the first of them on a tie).
Result<char> detect_separator(std::string_view text) {
  char best = kSeparators[0];
  std::size_t most = 0;
  for (char separator : kSeparators) {
    auto rows = csv_rows(text, separator, 1);
    // A separator the text cannot be read with is simply not the one.
    if (!rows || rows->empty()) continue;
    if (rows->front().fields.size() > most) {
      most = rows->front().fields.size();
      best = separator;
    }
  }
  return best;
}

struct Columns {
  bool header = false;
  std::size_t roll = 0;
  std::optional<std::size_t> name;
};

Columns columns_of(const CsvRow& first) {
  Columns columns;
  std::optional<std::size_t> roll;
  for (std::size_t i = 0; i < first.fields.size(); ++i) {
    if (!roll && is_roll_label(first.fields[i])) {
      roll = i;
    } else if (!columns.name && is_name_label(first.fields[i])) {
      columns.name = i;
    }
  }
  columns.header = roll || columns.name;
  if (roll) {
    columns.roll = *roll;
  } else if (columns.name && *columns.name == 0) {
    columns.roll = 1;
  }
  return columns;
}

}  // namespace

bool is_roll_label(std::string_view cell) {
  const std::string key = label_key(cell);
  for (auto owner : kRollOwners) {
    if (!key.starts_with(owner)) continue;
    const std::string_view rest = std::string_view(key).substr(owner.size());
    if (contains(kNumberedOwners, owner) && contains(kOwnerNumberWords, rest)) return true;
    for (auto word : kRollWords) {
      if (!rest.starts_with(word)) continue;
      const std::string_view number = rest.substr(word.size());
      if (number.empty() && contains(kNeedNumberWord, word)) continue;
      if (contains(kRollNumberWords, number)) return true;
    }
  }
  return false;
}

bool is_name_label(std::string_view cell) {
  return contains(kNameLabels, label_key(cell));
}

Result<std::vector<Candidate>> read_candidate_list(std::string_view bytes,
                                                   const std::string& file_name) {
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  if (const std::size_t line = first_line_not_utf8(bytes)) {
    return Error(at_line(file_name, line) + "not UTF-8 text (save the list as CSV UTF-8)");
  }
  const char separator = *detect_separator(bytes);
  // One row more than a header and the most candidates is enough to refuse a longer list.
  auto rows = csv_rows(bytes, separator, kMostCandidates + 2);
  if (!rows) return Error(file_name + ", " + rows.error().message);
  if (rows->empty()) return Error(file_name + " holds no roll numbers");

  const Columns columns = columns_of(rows->front());
  std::vector<Candidate> candidates;
  std::unordered_map<std::string, std::size_t> line_of;
  for (std::size_t r = columns.header ? 1 : 0; r < rows->size(); ++r) {
    const CsvRow& row = (*rows)[r];
    if (candidates.size() == kMostCandidates) {
      return Error(at_line(file_name, row.line) + "more than " + std::to_string(kMostCandidates) +
                   " candidates");
    }
    Candidate c;
    if (columns.roll < row.fields.size()) {
      c.roll_number = ascii_upper(trim_white_space(row.fields[columns.roll]));
    }
    if (columns.name && *columns.name < row.fields.size()) {
      c.name = trim_white_space(row.fields[*columns.name]);
    }
    if (c.roll_number.empty()) return Error(at_line(file_name, row.line) + "no roll number");
    for (char ch : c.roll_number) {
      if (!is_ascii_roll_char(ch)) {
        return Error(at_line(file_name, row.line) + "roll number \"" + c.roll_number +
                     "\" holds characters other than letters, digits and hyphens");
      }
    }
    const auto [seen, added] = line_of.emplace(c.roll_number, row.line);
    if (!added) {
      return Error(at_line(file_name, row.line) + "roll number " + c.roll_number +
                   " is already on line " + std::to_string(seen->second));
    }
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return Error(file_name + " holds no roll numbers");
  return candidates;
}

Result<std::vector<Candidate>> read_candidate_list_file(const std::filesystem::path& path) {
  const std::string file_name = path.filename().string();
  auto bytes = read_whole_file(path);
  if (!bytes)
    return Error("Cannot read the candidate list " + file_name, bytes.error().full_text());
  return read_candidate_list(*bytes, file_name);
}

}  // namespace qv::roster
