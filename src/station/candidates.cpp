/*
 * Joins a batch's stored candidate list to roll number matching while pages are read and to the
 * roll call once booklets are written. Attaching a list stores it, reads it back with its counts
 * and swaps both into the runtime state if that batch is still running; matchers made afterwards
 * take the new list. After a booklet is written, the roll call is worked out anew from the store,
 * its counts are published and a notice may follow. Store, file and matching work runs outside the
 * runtime lock, so each swap first checks that the batch is still the running one.
 */
#include "station/candidates.h"

#include <algorithm>

#include "core/ids.h"
#include "db/candidate_store.h"
#include "roster/candidate_list.h"

namespace qv {

namespace {

// The batch's finished booklets as the roll call takes them, in the order they were made.
Result<std::vector<roster::FinishedBooklet>> finished_of(db::Database& db,
                                                         const std::string& batch_id) {
  auto booklets = db::list_booklets(db, batch_id);
  if (!booklets) return booklets.error();
  return roster::finished_booklets(*booklets);
}

// Takes the candidates from the caller, who has already read them, so only the booklets are
// fetched here.
Result<roster::RollCall> roll_call_of(db::Database& db, const std::string& batch_id,
                                      const std::vector<Candidate>& candidates) {
  auto finished = finished_of(db, batch_id);
  if (!finished) return finished.error();
  return roster::roll_call(candidates, *finished);
}

// Makes `candidates` (none: no list) the running list with `counts`, when `batch_id` is
// still the running batch.
void install(const AppState& app, const std::string& batch_id,
             std::shared_ptr<const BatchCandidates> candidates,
             std::optional<RollCallCounts> counts) {
  auto state = app.runtime->lock();
  // The batch may have ended or given way to another while the file and store were read without
  // the lock; its list must not land on a different batch.
  if (!state->active_batch || state->active_batch->id != batch_id) return;
  state->candidates = std::move(candidates);
  state->roll_call = counts;
}

// The running batch's counts, when `batch_id` is still the running batch.
void set_counts(const AppState& app, const std::string& batch_id, RollCallCounts counts) {
  auto state = app.runtime->lock();
  // Counts are set only beside a list, so a batch running without one keeps showing none.
  if (!state->active_batch || state->active_batch->id != batch_id || !state->candidates) return;
  state->roll_call = counts;
}

}  // namespace

RollMatcher candidate_matcher(std::shared_ptr<const BatchCandidates> candidates) {
  if (!candidates) return {};
  // The matcher shares ownership of the list, so one already in use keeps working on its own list
  // after another is attached.
  return [candidates = std::move(candidates)](const RollNumberRead& read) {
    // Starts as the text read, uncertain and without candidates, which is also the answer when
    // nothing was read or nothing ranks.
    RollDecision decision{read.roll_number, true, {}};
    if (!read.roll_number) return decision;
    const roster::Match found =
        roster::match(candidates->index, {*read.roll_number, read.characters, read.uncertain});
    for (const roster::RankedCandidate& ranked : found.ranked) {
      // A ranked entry is a position in the same list the index was built from: ranked positions 4
      // and 1 give list[4], then list[1], and the roll number becomes that of list[4].
      decision.candidates.push_back(candidates->list[ranked.index]);
    }
    if (!decision.candidates.empty()) {
      decision.roll_number = decision.candidates.front().roll_number;
      decision.uncertain = !found.certain;
    }
    return decision;
  };
}

RollMatcher running_matcher(Runtime& runtime) {
  std::shared_ptr<const BatchCandidates> candidates;
  {
    // The lock covers only copying the pointer; the matcher is built after it is released.
    auto state = runtime.lock();
    candidates = state->candidates;
  }
  return candidate_matcher(std::move(candidates));
}

Result<void> store_candidate_list(db::Database& db, const Batch& batch,
                                  const std::string& file_path,
                                  const std::vector<Candidate>& list) {
  if (auto stored = db::replace_candidates(db, {batch.id, file_path, now_rfc3339()}, list);
      !stored) {
    return stored.error().wrap("failed to store the candidate list of batch " + batch.name);
  }
  return {};
}

Result<RunningCandidates> stored_candidates(db::Database& db, const std::string& batch_id) {
  auto list = db::list_candidates(db, batch_id);
  if (!list) return list.error();
  if (list->empty()) return RunningCandidates{};
  // Must come before the list is moved into BatchCandidates below, since the roll call reads it.
  auto call = roll_call_of(db, batch_id, *list);
  if (!call) return call.error();
  return RunningCandidates{std::make_shared<const BatchCandidates>(batch_id, std::move(*list)),
                           call->counts};
}

Result<RollCallCounts> attach_candidate_list(const AppState& app, const std::string& batch_id,
                                             const std::string& file_path) {
  auto batch = get_batch(*app.db, batch_id);
  if (!batch) return batch.error();
  if (!*batch) return Error("batch " + batch_id + " not found");
  auto list = roster::read_candidate_list_file(file_path);
  if (!list) return list.error();
  if (auto stored = store_candidate_list(*app.db, **batch, file_path, *list); !stored) {
    return stored.error();
  }
  // Read back from the store, so the running list and counts come from the same path as for any
  // stored batch. An empty list gives a null list here, which leaves the running batch without a
  // matcher, and zero counts are returned.
  auto running = stored_candidates(*app.db, batch_id);
  if (!running) return running.error();
  const RollCallCounts counts = running->counts.value_or(RollCallCounts{});
  install(app, batch_id, std::move(running->list), running->counts);
  return counts;
}

Result<roster::RollCall> batch_roll_call(const AppState& app, const std::string& batch_id) {
  auto batch = get_batch(*app.db, batch_id);
  if (!batch) return batch.error();
  if (!*batch) return Error("batch " + batch_id + " not found");
  auto list = db::list_candidates(*app.db, batch_id);
  if (!list) return list.error();
  return roll_call_of(*app.db, batch_id, *list);
}

void check_written_booklet(const AppState& app, const Batch& batch, const WrittenName& booklet,
                           const NoticeSink& notice) {
  auto list = db::list_candidates(*app.db, batch.id);
  if (!list || list->empty()) return;
  auto finished = finished_of(*app.db, batch.id);
  if (!finished) return;
  const roster::RollCall call = roster::roll_call(*list, *finished);
  // Comes before the checks on this booklet, so that one no longer counted, such as one set aside,
  // still brings the counts up to date.
  set_counts(app, batch.id, call.counts);
  const auto roll = roster::booklet_roll(booklet.id_type, booklet.identifier, booklet.roll_number);
  if (!roll || !notice || !booklet.counted) return;
  const auto row = std::find_if(call.rows.begin(), call.rows.end(), [&](const auto& r) {
    return r.roll_number == *roll;
  });
  if (row == call.rows.end()) return;
  if (row->status == roster::RollStatus::not_on_list) {
    notice(make_notice("warning", "candidate_not_on_list",
                       "Booklet " + booklet.identifier + " names roll number " + *roll +
                           ", which is not on the candidate list of batch " + batch.name +
                           ". Check the roll number on its cover.",
                       std::nullopt, booklet.id));
  } else if (row->status == roster::RollStatus::scanned_twice) {
    // Names every file that matches the roll number, this booklet's included, as in "a.pdf,
    // b.pdf".
    std::string files;
    for (const roster::FinishedBooklet& f : *finished) {
      if (roster::booklet_roll_matches(f, *roll)) files += (files.empty() ? "" : ", ") + f.file_name;
    }
    const std::string who = row->name.empty() ? *roll : *roll + " (" + row->name + ")";
    notice(make_notice("warning", "candidate_scanned_twice",
                       "Candidate " + who + " has " + std::to_string(row->booklets.size()) +
                           " booklets in batch " + batch.name + ": " + files +
                           ". Check whether a booklet was scanned twice or named wrongly.",
                       std::nullopt, booklet.id));
  }
}

}  // namespace qv
