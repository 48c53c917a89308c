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
// The writing itself happens on the commit worker, the thread "commits", in the order the
// booklets were handed over: the page handler hands a booklet over and goes on with the next
// page (commit_later), an operator's command waits for its booklets (commit). After each
// booklet handed over by commit_later the worker sends a snapshot, so every listener learns of
// the new file (a command sends its own). Each page's booklet image is prepared meanwhile
// (PagePreparer), and a commit takes the ones ready.
// Attempts never overlap: one mutex keeps the order across the worker and the command thread's
// retries. The `runtime` lock is taken only for short in-memory steps, never during a write.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "db/recovery_store.h"
#include "splitter/booklet_commands.h"
#include "station/app_state.h"
#include "station/page_preparer.h"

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
  // Starts the commit worker. `emit` gets a snapshot after each commit_later it handled.
  BookletCommits(AppState app, NoticeSink notice, SnapshotSink emit = {});
  BookletCommits(const BookletCommits&) = delete;
  BookletCommits& operator=(const BookletCommits&) = delete;
  ~BookletCommits();  // shutdown()

  // Records `state` (when given) and enters `closed` in the commit journal, in one
  // transaction; then the worker tries the waiting booklets and commits `closed` in order;
  // each one that fails joins the waiting ones. Waits for the worker and returns the first
  // failure among `closed`, for a command to answer with.
  Result<void> commit(const Batch& batch, std::vector<BookletToCommit> closed,
                      const std::optional<db::OpenState>& state = std::nullopt);

  // As commit(), but returns once the booklets are in the journal; a failure keeps the
  // booklet waiting and tells the operator, as always.
  void commit_later(const Batch& batch, std::vector<BookletToCommit> closed,
                    const std::optional<db::OpenState>& state = std::nullopt);

  // Runs `fn` on the calling thread while no commit or retry is under way, so that it may
  // choose names in a batch folder as a commit does; for changes to written booklets.
  template <class Fn>
  auto exclusive(Fn&& fn) {
    std::lock_guard order(order_);
    return fn();
  }

  // Where each page's booklet image is made ahead of its commit.
  PagePreparer& preparer() { return preparer_; }

  // Blocks until every booklet handed over so far has been handled; for tests and shutdown.
  void wait_idle();

  // Handles the booklets already handed over, then ends the worker; later booklets are only
  // entered in the journal (start-up writes them). Idempotent.
  void shutdown();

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

  struct Job {
    Batch batch;
    std::vector<BookletToCommit> closed;
    bool announce = false;  // send a snapshot when done: nobody waits for the result
    std::promise<Result<void>> done;
  };
  // Enters the booklets in the journal and queues them; the future is ready once written or
  // kept waiting.
  std::future<Result<void>> hand_over(const Batch& batch, std::vector<BookletToCommit> closed,
                                      const std::optional<db::OpenState>& state, bool announce);
  Result<void> run(const Job& job);
  void work();

  const AppState app_;
  const NoticeSink notice_;
  const SnapshotSink emit_;
  PagePreparer preparer_;
  std::mutex order_;
  std::mutex record_;       // guards record_failing_
  bool record_failing_ = false;

  std::mutex jobs_mutex_;   // guards jobs_, running_, closing_
  std::condition_variable jobs_changed_;
  std::deque<Job> jobs_;
  bool running_ = false;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace qv
