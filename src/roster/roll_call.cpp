/*
 * Reduces a batch's stored booklets to the written ones, pairs them with the candidate list and
 * renders the result as CSV text. finished_booklets filters and orders the records, roll_call
 * turns them into rows and counts, and roll_call_csv prints those rows in the order it finds them.
 * Roll numbers are compared through key_of on both sides, so spacing at the ends and ASCII case do
 * not separate a booklet from its candidate. No state is kept between calls.
 */
#include "roster/roll_call.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "core/text.h"

namespace qv::roster {

namespace {

// Only a to z are changed, so the bytes of a typed name in another script pass through as they
// are.
std::string key_of(std::string_view roll_number) {
  std::string key = trim_white_space(roll_number);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

std::string log_field(std::string_view text) {
  return "\"" + csv_quote_escape(text) + "\"";
}

}  // namespace

bool in_roll_call(std::string_view status) {
  return status == "ready" || status == "synced" || status == "failed";
}

std::vector<FinishedBooklet> finished_booklets(const std::vector<Booklet>& booklets) {
  std::vector<const Booklet*> oldest_first;
  for (const Booklet& b : booklets) oldest_first.push_back(&b);
  // Stable, so booklets with the same created_at keep the order they were given in.
  std::stable_sort(oldest_first.begin(), oldest_first.end(),
                   [](const Booklet* a, const Booklet* b) { return a->created_at < b->created_at; });
  std::vector<FinishedBooklet> finished;
  for (const Booklet* booklet : oldest_first) {
    const Booklet& b = *booklet;
    if (!in_roll_call(b.status)) continue;
    FinishedBooklet f{b.identifier, std::nullopt, ""};
    if (!b.roll_number.empty()) {
      f.roll_number = b.roll_number;
    } else if (b.id_type == "manual") {
      f.roll_number = b.identifier;
    }
    if (b.pdf_path) f.file_name = std::filesystem::path(*b.pdf_path).filename().string();
    finished.push_back(std::move(f));
  }
  return finished;
}

std::optional<std::string> booklet_roll(std::string_view id_type, std::string_view identifier,
                                        std::string_view roll_number) {
  std::string key = key_of(roll_number);
  if (key.empty() && id_type == "manual") key = key_of(identifier);
  if (key.empty()) return std::nullopt;
  return key;
}

// `roll` is compared as given, so it must already be trimmed and upper case, as booklet_roll
// returns it.
bool booklet_roll_matches(const FinishedBooklet& booklet, std::string_view roll) {
  return booklet.roll_number && key_of(*booklet.roll_number) == roll;
}

std::string_view status_text(RollStatus status) {
  switch (status) {
    case RollStatus::scanned:
      return "scanned";
    case RollStatus::not_scanned:
      return "not scanned";
    case RollStatus::scanned_twice:
      return "scanned twice";
    case RollStatus::not_on_list:
      return "not on list";
  }
  return "";
}

RollCall roll_call(const std::vector<Candidate>& candidates,
                   const std::vector<FinishedBooklet>& booklets) {
  RollCall call;
  std::unordered_map<std::string, std::size_t> row_of;  // roll number key to its row
  for (const Candidate& c : candidates) {
    call.rows.push_back({c.roll_number, c.name, RollStatus::not_scanned, {}});
    // emplace leaves an existing key alone, which is what gives a repeated roll number's booklets
    // to its first row.
    row_of.emplace(key_of(c.roll_number), call.rows.size() - 1);
  }
  const std::size_t listed = call.rows.size();
  for (const FinishedBooklet& b : booklets) {
    const std::string key = key_of(b.roll_number.value_or(""));
    // An empty key is never looked up or stored, so two unnamed booklets get two rows.
    auto it = key.empty() ? row_of.end() : row_of.find(key);
    if (it == row_of.end()) {
      call.rows.push_back({key, "", RollStatus::not_on_list, {}});
      if (!key.empty()) it = row_of.emplace(key, call.rows.size() - 1).first;
    }
    // Taken only after the push_back above, which may move the rows; for the same reason row_of
    // holds indices.
    RollCallRow& row = it == row_of.end() ? call.rows.back() : call.rows[it->second];
    row.booklets.push_back(b.identifier);
  }

  call.counts.expected = static_cast<std::uint32_t>(listed);
  for (std::size_t i = 0; i < call.rows.size(); ++i) {
    RollCallRow& row = call.rows[i];
    // Rows from `listed` on were appended for booklets and already have their status.
    if (i >= listed) {
      ++call.counts.not_on_list;
      continue;
    }
    if (row.booklets.empty()) {
      ++call.counts.not_scanned;
      continue;
    }
    ++call.counts.scanned;
    row.status = RollStatus::scanned;
    // With candidates A1 and A2 and booklets a1, A1 and B7: expected 2, scanned 1, scanned_twice
    // 1, not_scanned 1, not_on_list 1.
    if (row.booklets.size() >= 2) {
      row.status = RollStatus::scanned_twice;
      ++call.counts.scanned_twice;
    }
  }
  return call;
}

std::string roll_call_csv(const RollCall& call) {
  std::string text = "RollNumber,Name,Status,Booklets\n";
  for (const RollCallRow& row : call.rows) {
    std::string booklets;
    for (const std::string& b : row.booklets) {
      if (!booklets.empty()) booklets += ';';
      booklets += b;
    }
    text += log_field(row.roll_number) + "," + log_field(row.name) + "," +
            log_field(status_text(row.status)) + "," + log_field(booklets) + "\n";
  }
  return text;
}

}  // namespace qv::roster
