// BookletCommits: where every closed booklet is handed to commit_booklet, in the order the
// booklets were closed, and where a booklet whose commit failed waits with all its pages.
//
// A failed booklet is kept in RuntimeState::unsaved (the snapshot lists it as not saved, with
// the reason) and the operator hears of it once, as a "commit_failed" notice. Each later
// commit first tries the waiting booklets again, oldest first, and retry() tries them on the
// operator's word; a booklet that is written at last is announced as "booklet_saved", and its
// "commit_failed" notice is dismissed.
// Every change of the running batch's Splitter is recorded (capture_open_state, then record()
// or commit()), so that its open booklet survives a restart; a closed booklet enters the
// commit journal together with the record that no longer holds it.
// Attempts never overlap: one mutex keeps the order across the page handlers and the command
// thread. The `runtime` lock is taken only for short in-memory steps, never during a write.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/recovery_store.h"
#include "station/app_state.h"
#include "splitter/booklet_commands.h"

namespace qv {

// The record of the running batch's Splitter after a change, with the next version; taken
// under the `runtime` lock, written after it is released. None without a running Splitter.
std::optional<db::OpenState> capture_open_state(RuntimeState& state);

// Keeps a booklet that could not be written in `state.unsaved` with the reason, or updates the
// reason of one already kept. True when it was not kept yet.
bool keep_waiting(RuntimeState& state, const Batch& batch, const BookletToCommit& item,
                  const std::string& reason);

// The "commit_failed" notice of a booklet that could not be written.
Notice commit_failed_notice(const Batch& batch, const FinishedBooklet& booklet,
                            const std::string& reason);

class BookletCommits {
 public:
  BookletCommits(AppState app, NoticeSink notice);
  BookletCommits(const BookletCommits&) = delete;
  BookletCommits& operator=(const BookletCommits&) = delete;

  // Records `state` (when given) and enters `closed` in the commit journal, in one
  // transaction; then tries the waiting booklets and commits `closed` in order; each one that
  // fails joins the waiting ones. Returns the first failure among `closed`, for a command to
  // answer with.
  Result<void> commit(const Batch& batch, std::vector<BookletToCommit> closed,
                      const std::optional<db::OpenState>& state = std::nullopt);

  // Records the running batch's state after a change that closed nothing. A record that
  // cannot be written is told to the operator ("open_booklet_not_recorded"), once until a
  // record succeeds again; scanning goes on.
  void record(const std::optional<db::OpenState>& state);

  // Tries the waiting booklets up to and including `booklet_id`, oldest first, so booklets
  // are still written in their order. Fails with that booklet's error when it is not
  // written, or with "booklet {id} is not waiting to be saved" when no such booklet waits.
  Result<void> retry(std::string_view booklet_id);

 private:
  // Commits one booklet; on failure keeps it waiting (or updates the reason it is waiting
  // for) and tells the operator the first time.
  Result<void> attempt(const Batch& batch, const BookletToCommit& item, bool waiting);
  // Tries the waiting booklets, oldest first, up to and including `last_id` (all when empty).
  // Returns the error of `last_id` when it is still waiting afterwards.
  Result<void> retry_waiting(std::string_view last_id);

  void tell(const Notice& notice) const;
  // Writes the record and the journal entries; tells the operator of a failure.
  void save(const std::optional<db::OpenState>& state, const std::vector<db::JournalEntry>& closed);

  const AppState app_;
  const NoticeSink notice_;
  std::mutex order_;
  std::mutex record_;       // guards record_failing_
  bool record_failing_ = false;
};

}  // namespace qv
