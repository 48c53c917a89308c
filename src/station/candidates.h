// A batch's candidate list in the running station: attached from a CSV file and kept in the
// store, matched against every roll number read while the batch runs, and its roll call
// brought up to date after every booklet written, with a notice for a candidate scanned twice
// and for a booklet that names no candidate.
//
// The running batch's list is held in RuntimeState as an immutable BatchCandidates shared by
// the page pipeline's matchers; it is replaced whole, never changed. Reading the file, the
// store and the matching happen with no lock held; the `runtime` lock only swaps the list and
// the counts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "barcode/page_analysis.h"
#include "core/records.h"
#include "core/result.h"
#include "roster/match.h"
#include "roster/roll_call.h"
#include "station/app_state.h"

namespace qv {

// One batch's candidates, arranged for matching.
struct BatchCandidates {
  BatchCandidates(std::string batch, std::vector<Candidate> candidates)
      : batch_id(std::move(batch)), list(std::move(candidates)), index(list) {}

  std::string batch_id;
  std::vector<Candidate> list;
  roster::CandidateIndex index;
};

// Decides reads against `candidates`: the best candidate's roll number, certain only when the
// match is, and the closest three candidates; a read close to no candidate keeps its text,
// uncertain. Safe on any thread.
RollMatcher candidate_matcher(std::shared_ptr<const BatchCandidates> candidates);

// The running batch's matcher, or none when it has no list (one short `runtime` lock).
RollMatcher running_matcher(Runtime& runtime);

// Reads the list at `file_path`, stores it as the batch's (replacing any) and, when the batch
// is the running one, makes it the running list and brings the roll call up to date. Returns
// the roll call's counts. Fails with "batch {id} not found", the reader's error (naming the
// file and the line) or the store's.
Result<RollCallCounts> attach_candidate_list(const AppState& app, const std::string& batch_id,
                                             const std::string& file_path);

// A batch's stored list arranged for matching, with its roll call's counts; both none when the
// batch has no list. What a batch being started or resumed runs with.
struct RunningCandidates {
  std::shared_ptr<const BatchCandidates> list;
  std::optional<RollCallCounts> counts;
};
Result<RunningCandidates> stored_candidates(db::Database& db, const std::string& batch_id);

// Stores `list`, read from `file_path`, as the batch's list, replacing any.
Result<void> store_candidate_list(db::Database& db, const Batch& batch,
                                  const std::string& file_path,
                                  const std::vector<Candidate>& list);

// The roll call of a batch: its candidates and the booklets written for it. Without a list,
// only the booklets, every one "not on list".
Result<roster::RollCall> batch_roll_call(const AppState& app, const std::string& batch_id);

// How a written booklet is named, as the roll call sees it.
struct WrittenName {
  std::string id;
  std::string identifier;
  std::string id_type;
  std::string roll_number;
  bool counted = true;  // in the roll call: written, not quarantined nor set aside
};

// After `booklet` of `batch` was written or changed: the running counts brought up to date,
// and a "candidate_scanned_twice" (naming every file of the candidate) or
// "candidate_not_on_list" notice when it is one. Nothing without a list, nor for a booklet
// named with no roll number or not counted; a store error only leaves the counts as they were.
void check_written_booklet(const AppState& app, const Batch& batch, const WrittenName& booklet,
                           const NoticeSink& notice);

}  // namespace qv
