// BookletCommits: where every closed booklet is handed to commit_booklet, in the order the
// booklets were closed, and where a booklet whose commit failed waits with all its pages.
//
// A failed booklet is kept in RuntimeState::unsaved (the snapshot lists it as not saved, with
// the reason) and the operator hears of it once, as a "commit_failed" notice. Each later
// commit first tries the waiting booklets again, oldest first, and retry() tries them on the
// operator's word; a booklet that is written at last is announced as "booklet_saved", and its
// "commit_failed" notice is dismissed.
// Attempts never overlap: one mutex keeps the order across the page handlers and the command
// thread. The `runtime` lock is taken only for short in-memory steps, never during a write.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "main/app_state.h"
#include "splitter/booklet_commands.h"

namespace qv {

class BookletCommits {
 public:
  BookletCommits(AppState app, NoticeSink notice);
  BookletCommits(const BookletCommits&) = delete;
  BookletCommits& operator=(const BookletCommits&) = delete;

  // Tries the waiting booklets, then commits `closed` in order; each one that fails joins the
  // waiting ones. Returns the first failure among `closed`, for a command to answer with.
  Result<void> commit(const Batch& batch, std::vector<BookletToCommit> closed);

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

  const AppState app_;
  const NoticeSink notice_;
  std::mutex order_;
};

}  // namespace qv
