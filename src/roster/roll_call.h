// The roll call of a batch: which candidates of its list have a finished booklet, which have
// none or more than one, and which booklets name no candidate on the list. Pure functions of
// the list and the booklets they are given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roster/candidate_list.h"

namespace qv::roster {

// A finished booklet of the batch, as the roll call needs it.
struct FinishedBooklet {
  std::string identifier;
  std::optional<std::string> roll_number;  // the roll number or typed name it was named with
  std::string file_name;
};

// True for the statuses of a written booklet the roll call counts: "ready", "synced" or
// "failed" to upload; not a quarantined booklet, one set aside, nor the one being scanned.
bool in_roll_call(std::string_view status);

// The booklets of `booklets` that were written ("ready", "synced" or "failed" to upload; not
// the quarantined nor the one being scanned), oldest first (by created_at; the store lists them
// newest first), each with the roll number it
// carries, else, when it was named by hand, its identifier (the typed roll number or name),
// else none; and the file name of its output file (empty when it has none).
std::vector<FinishedBooklet> finished_booklets(const std::vector<Booklet>& booklets);

// The roll number a booklet was named with, as the roll call matches it (trimmed, upper
// case): its `roll_number` when it has one, else its identifier when it was named by hand
// (id_type "manual"); none when that is empty.
std::optional<std::string> booklet_roll(std::string_view id_type, std::string_view identifier,
                                        std::string_view roll_number);

// True when `booklet`'s roll number, trimmed and upper-cased, is `roll`.
bool booklet_roll_matches(const FinishedBooklet& booklet, std::string_view roll);

enum class RollStatus { scanned, not_scanned, scanned_twice, not_on_list };

// "scanned", "not scanned", "scanned twice", "not on list".
std::string_view status_text(RollStatus status);

struct RollCallRow {
  std::string roll_number;
  std::string name;  // the candidate's; empty for a booklet not on the list
  RollStatus status = RollStatus::not_scanned;
  std::vector<std::string> booklets;  // identifiers, in batch order
};

// The counts as the snapshot shows them (core/records.h). `scanned` counts every candidate
// with at least one booklet, so a candidate scanned twice counts both there and in
// `scanned_twice`; scanned + not_scanned == expected. `not_on_list` counts the rows of that
// status.
using RollCallCounts = qv::RollCallCounts;

struct RollCall {
  std::vector<RollCallRow> rows;
  RollCallCounts counts;
};

// One row per candidate in list order: "scanned" with one booklet, "scanned twice" with two
// or more, "not scanned" with none. Then the booklets whose roll number is no candidate's,
// "not on list", in the order of their first booklet: one row per roll number (trimmed and
// upper-cased, as booklet_roll gives it), and one row per booklet named with nothing. A booklet
// belongs to the candidate whose roll number equals its own once both are trimmed and upper-cased;
// a roll number twice on `candidates` gives its booklets to the first.
RollCall roll_call(const std::vector<Candidate>& candidates,
                   const std::vector<FinishedBooklet>& booklets);

// The text of roll-call.csv: the header "RollNumber,Name,Status,Booklets" and one line per
// row, every field double-quoted as the batch's other logs are, booklets joined by ";".
std::string roll_call_csv(const RollCall& call);

}  // namespace qv::roster
