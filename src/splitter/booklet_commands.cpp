/*
 * Turns the result of each Splitter operation into the list of booklets to commit, in the order
 * they were closed. Page outcomes all go through finished_booklet, which keeps a finished booklet
 * and drops every other outcome. Nothing here takes a lock or writes a file, so a caller can hold
 * its lock around the call and commit the list later.
 */
#include "splitter/booklet_commands.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/text.h"

namespace qv {

namespace {

std::uint32_t captured(const FinishedBooklet& booklet) {
  return static_cast<std::uint32_t>(booklet.pages.size());
}

std::string counts_text(std::uint32_t captured_count, std::uint32_t expected_count) {
  return std::to_string(captured_count) + " of " + std::to_string(expected_count);
}

bool roll_number_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<BookletToCommit> finished_booklet(PageOutcome outcome) {
  auto* finished = std::get_if<PageFinished>(&outcome);
  if (!finished) return std::nullopt;
  // Copied out first: the next line moves the booklet away, and the braces are evaluated left to
  // right.
  OptText reason = finished->booklet.quarantine_reason;
  return BookletToCommit{std::move(finished->booklet), std::move(reason)};
}

std::optional<BookletToCommit> force_close_booklet(Splitter& splitter) {
  auto closed = splitter.force_close();
  if (!closed) return std::nullopt;
  FinishedBooklet& booklet = closed->booklet;
  OptText reason = booklet.quarantine_reason;
  if (!closed->complete) {
    // Replaces any reason the booklet already had; 12 pages captured out of 32 read "12 of 32".
    reason = "Force-closed with " + counts_text(captured(booklet), expected_pages(booklet)) +
             " expected pages";
  }
  return BookletToCommit{std::move(booklet), std::move(reason)};
}

std::vector<BookletToCommit> resolve_drift(Splitter& splitter, std::string_view action) {
  std::vector<BookletToCommit> commits;
  if (action == "split_here") {
    auto split = splitter.split_here();
    if (!split) return commits;
    FinishedBooklet& closed = split->closed;
    // The text must be built while `closed` still has its pages, because the count is taken from
    // them and the push below moves them away.
    std::string reason = "Early cover barcode detected at page " +
                         counts_text(captured(closed), expected_pages(closed));
    commits.push_back({std::move(closed), std::move(reason)});
    if (auto next = finished_booklet(std::move(split->held_outcome))) {
      commits.push_back(std::move(*next));
    }
  } else if (auto outcome = splitter.continue_current()) {
    if (auto done = finished_booklet(std::move(*outcome))) commits.push_back(std::move(*done));
  }
  return commits;
}

Result<std::vector<BookletToCommit>> confirm_roll_number(Splitter& splitter,
                                                         std::string_view typed) {
  if (!splitter.roll_number_held()) return Error(kNoRollNumberWaiting);
  std::string roll = trim_white_space(typed);
  if (roll.empty()) return Error("Type the roll number shown on the cover, then press Enter.");
  // Only ASCII passes, so an accented letter or an inner space is refused; " ab-12 " is trimmed,
  // passes and becomes "AB-12".
  if (!std::all_of(roll.begin(), roll.end(), roll_number_character)) {
    return Error("A roll number has only letters, digits and hyphens. Correct '" + roll +
                 "' and press Enter again.");
  }
  for (char& c : roll) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');  // as the OCR reads them
  }
  auto outcomes = splitter.confirm_roll_number(std::move(roll));
  std::vector<BookletToCommit> commits;
  // Needs no test for an empty answer: roll_number_held() was true above, and nothing has changed
  // the Splitter since.
  for (PageOutcome& outcome : *outcomes) {
    if (auto done = finished_booklet(std::move(outcome))) commits.push_back(std::move(*done));
  }
  return commits;
}

}  // namespace qv
