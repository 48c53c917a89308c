/*
 * Writes closed booklets on one worker thread and keeps those that fail for another attempt.
 * Booklets are journalled on the caller's thread, queued, and taken in order by the worker, which
 * first tries the waiting ones again. A failed booklet goes into RuntimeState::unsaved and leaves
 * it once a later attempt succeeds. `jobs_mutex_` guards the queue and its flags, `order_` lets
 * one run or retry proceed at a time, and `record_` guards the flag that limits repeated warnings.
 * The `runtime` lock is taken only for short steps between writes.
 */
#include "station/booklet_commits.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/ids.h"
#include "output/commit.h"
#include "core/recorded_state.h"
#include "station/candidates.h"

namespace qv {

namespace {

std::string pages_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " page" : " pages");
}

// The caller must hold the `runtime` lock for as long as it uses the iterator; an insert or erase
// in `unsaved` can invalidate it.
std::vector<WaitingBooklet>::iterator find_waiting(RuntimeState& state, std::string_view id) {
  return std::find_if(state.unsaved.begin(), state.unsaved.end(),
                      [id](const WaitingBooklet& w) { return w.summary.id == id; });
}

}  // namespace

// Call it with `runtime` locked. Copying the state and raising the version then form one step, so
// of two records the higher version holds the later state, even when another thread stores them in
// the opposite order. With no splitter or no batch the version is not used up.
std::optional<db::OpenState> capture_open_state(RuntimeState& state) {
  if (!state.splitter || !state.active_batch) return std::nullopt;
  const SplitterState now = state.splitter->state();
  return db::OpenState{state.active_batch->id, ++state.record_version, splitter_state_text(now),
                       pages_waiting(now), now_rfc3339()};
}

// Needs the `runtime` lock. Returns true only when the booklet was not waiting yet, which attempt
// uses to send one failure notice per booklet. A repeated failure changes just the reason and the
// time, so the booklet keeps its place in the list.
bool keep_waiting(RuntimeState& state, const Batch& batch, const BookletToCommit& item,
                  const std::string& reason) {
  const FinishedBooklet& booklet = item.booklet;
  auto it = find_waiting(state, booklet.id);
  const bool first = it == state.unsaved.end();
  if (first) {
    // The batch is copied along because another batch may be running by the time the booklet is
    // tried again.
    WaitingBooklet kept{batch, item, {}};
    // The previews are for the screen, which shows a waiting booklet by its summary.
    for (Page& page : kept.booklet.booklet.pages) page.preview_data_url.reset();
    kept.summary.id = booklet.id;
    kept.summary.batch_id = batch.id;
    kept.summary.identifier = booklet.identifier;
    kept.summary.id_type = booklet.id_type;
    kept.summary.page_count = static_cast<std::uint32_t>(booklet.pages.size());
    // Appending keeps the oldest failure first. The iterator is taken from insert because growing
    // the vector invalidates the earlier one.
    it = state.unsaved.insert(state.unsaved.end(), std::move(kept));
  }
  it->summary.reason = reason;
  it->summary.failed_at = now_rfc3339();
  return first;
}

// attempt dismisses this notice by the code "commit_failed" and the booklet id, so both must stay
// the same in the two places.
Notice commit_failed_notice(const Batch& batch, const FinishedBooklet& booklet,
                            const std::string& reason) {
  return make_notice("error", "commit_failed",
                     "Booklet " + booklet.identifier + " (" + pages_text(booklet.pages.size()) +
                         ") was not saved: " + reason +
                         ". Its pages are kept. Fix the cause (for example free disk space "
                         "or restore the output folder " +
                         batch_output_folder(batch).string() + ") and choose Retry.",
                     std::nullopt, booklet.id);
}

BookletCommits::BookletCommits(AppState app, NoticeSink notice, SnapshotSink emit)
    : app_(std::move(app)), notice_(std::move(notice)), emit_(std::move(emit)) {
  // Started in the body, when every member is already constructed, because the thread uses them at
  // once.
  worker_ = std::thread([this] { work(); });
  pthread_setname_np(worker_.native_handle(), "commits");
}

BookletCommits::~BookletCommits() { shutdown(); }

// Jobs already queued are still finished before the join returns. The preparer is shut down last
// because those jobs take pages from it. A later call, such as the destructor's, finds nothing
// left to join.
void BookletCommits::shutdown() {
  {
    std::lock_guard lock(jobs_mutex_);
    // Set under the mutex so that the worker cannot miss the change between testing its condition
    // and going to sleep.
    closing_ = true;
  }
  jobs_changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  preparer_.shutdown();
}

void BookletCommits::wait_idle() {
  std::unique_lock lock(jobs_mutex_);
  // An empty queue is not enough: the worker removes a job before running it, and `running_`
  // covers that time.
  jobs_changed_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void BookletCommits::work() {
  std::unique_lock lock(jobs_mutex_);
  for (;;) {
    jobs_changed_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // closing, with every booklet handed over so far handled
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    lock.unlock();
    {
      // Preparing pages waits while a booklet is written: the commit needs every core.
      PagePreparer::Busy busy(preparer_);
      job.done.set_value(run(job));
    }
    // Sent while `running_` is still true, so wait_idle returns only after this snapshot has gone
    // out.
    if (job.announce) publish_snapshot(app_, emit_);
    lock.lock();
    running_ = false;
    jobs_changed_.notify_all();
  }
}

void BookletCommits::tell(const Notice& notice) const {
  if (notice_) notice_(notice);
}

// Warns once per run of failures: fail, fail, success, fail gives two warnings, as only a success
// clears the flag. The store write itself happens before `record_` is taken.
void BookletCommits::save(const std::optional<db::OpenState>& state,
                          const std::vector<db::JournalEntry>& closed) {
  auto saved = db::record_open_state(*app_.db, state ? &*state : nullptr, closed);
  std::lock_guard lock(record_);
  if (saved) {
    record_failing_ = false;
    return;
  }
  if (record_failing_) return;
  record_failing_ = true;
  tell(make_notice("warning", "open_booklet_not_recorded",
                   "The open booklet could not be recorded in the station's database: " +
                       saved.error().full_text() +
                       ". Scanning goes on, but if the station stops before this is fixed, "
                       "the latest pages of the open booklet must be shot again."));
}

void BookletCommits::record(const std::optional<db::OpenState>& state) {
  if (state) save(state, {});
}

std::future<Result<void>> BookletCommits::hand_over(const Batch& batch,
                                                    std::vector<BookletToCommit> closed,
                                                    const std::optional<db::OpenState>& state,
                                                    bool announce) {
  // Recorded before waiting for the order: a later record (written meanwhile by another
  // thread) must never find these booklets in neither the record nor the journal.
  std::vector<db::JournalEntry> entries;
  for (const BookletToCommit& item : closed) entries.push_back(journal_entry(batch, item));
  if (state || !entries.empty()) save(state, entries);
  Job job{batch, std::move(closed), announce, {}};
  // The future must be taken before the job, and its promise with it, is moved into the queue.
  auto done = job.done.get_future();
  {
    std::lock_guard lock(jobs_mutex_);
    // Tested under the mutex that shutdown sets it with, so a job is either queued while the
    // worker will still take it or refused here; none is left in a queue nobody reads.
    if (closing_) {
      // The station is stopping: the journal holds the booklets, start-up writes them.
      job.done.set_value(Error("the station is shutting down"));
      return done;
    }
    jobs_.push_back(std::move(job));
  }
  jobs_changed_.notify_all();
  return done;
}

// Blocks until the worker has handled this job and those queued before it. Calling it on the
// worker thread, or with `runtime` locked, would wait forever, since attempt needs both.
Result<void> BookletCommits::commit(const Batch& batch, std::vector<BookletToCommit> closed,
                                    const std::optional<db::OpenState>& state) {
  return hand_over(batch, std::move(closed), state, false).get();
}

// Returns once the journal write is done; dropping a promise's future does not block. Failures
// reach the operator through the notices attempt sends.
void BookletCommits::commit_later(const Batch& batch, std::vector<BookletToCommit> closed,
                                  const std::optional<db::OpenState>& state) {
  (void)hand_over(batch, std::move(closed), state, true);
}

// One failure does not stop the rest: if the second of three booklets fails, the third is still
// attempted and the second's error is returned. Waiting booklets go first to keep the older ones
// ahead, and their failures do not count against this job.
Result<void> BookletCommits::run(const Job& job) {
  std::lock_guard order(order_);
  (void)retry_waiting({});
  std::optional<Error> first_failure;
  for (const BookletToCommit& item : job.closed) {
    auto committed = attempt(job.batch, item, false);
    if (!committed && !first_failure) first_failure = committed.error();
  }
  if (first_failure) return *first_failure;
  return {};
}

// Runs on the caller's thread, after any job in progress. The check comes after taking `order_`
// because that job may have just written the booklet. The `runtime` lock must be released before
// retry_waiting takes it again.
Result<void> BookletCommits::retry(std::string_view booklet_id) {
  std::lock_guard order(order_);
  {
    auto state = app_.runtime->lock();
    if (find_waiting(*state, booklet_id) == state->unsaved.end()) {
      return Error("booklet " + std::string(booklet_id) + " is not waiting to be saved");
    }
  }
  return retry_waiting(booklet_id);
}

// The caller holds `order_`. Tries the waiting booklets, oldest first, up to and including
// `last_id`: with A, B and C waiting and B asked for, A and B are tried, and only B's failure is
// returned. run names no booklet, so it goes through the whole list.
Result<void> BookletCommits::retry_waiting(std::string_view last_id) {
  // Copies, so the snapshot keeps listing each booklet until it is written.
  std::vector<std::pair<Batch, BookletToCommit>> waiting;
  {
    auto state = app_.runtime->lock();
    for (const WaitingBooklet& w : state->unsaved) {
      waiting.emplace_back(w.batch, w.booklet);
      if (w.summary.id == last_id) break;
    }
  }
  std::optional<Error> last_failure;
  for (const auto& [batch, item] : waiting) {
    auto committed = attempt(batch, item, true);
    if (!committed && item.booklet.id == last_id) last_failure = committed.error();
  }
  if (last_failure) return *last_failure;
  return {};
}

Result<void> BookletCommits::attempt(const Batch& batch, const BookletToCommit& item,
                                     bool waiting) {
  // `waiting`: the booklet is one of RuntimeState::unsaved, tried again.
  const FinishedBooklet& booklet = item.booklet;
  auto committed = commit_booklet(*app_.db, batch, booklet, item.quarantine_reason,
                                  preparer_.take(booklet));
  if (committed) {
    if (waiting) {
      {
        auto state = app_.runtime->lock();
        // Searched for again because the lock was not held during the write and the list may have
        // grown since.
        if (auto it = find_waiting(*state, booklet.id); it != state->unsaved.end()) {
          state->unsaved.erase(it);
        }
      }
      // The failure is settled: its notice goes from the list with this one.
      (void)db::dismiss_booklet_notices(*app_.db, booklet.id, "commit_failed", now_rfc3339());
      tell(make_notice(
          "info", "booklet_saved",
          "Booklet " + booklet.identifier + " is saved now, as " + committed->file.string() + ".",
          std::nullopt, booklet.id));
    }
    check_written_booklet(app_, batch,
                          {booklet.id, booklet.identifier, booklet.id_type, booklet.roll_number},
                          [this](const Notice& n) { tell(n); });
    // The booklet's file is written at this point, so missing page rows or logs only give a
    // warning. Returning an error would report a saved booklet as failed.
    if (committed->page_rows_failed) {
      tell(make_notice("warning", "page_rows_not_written",
                       "Booklet " + booklet.identifier + " is saved, but " +
                           pages_text(committed->page_rows_missing) +
                           " of it could not be recorded in the station's database: " +
                           committed->page_rows_failed->full_text() +
                           ". The booklet file is complete; its page list in the database is "
                           "not.",
                       std::nullopt, booklet.id));
    }
    if (committed->logs_failed) {
      tell(make_notice(
          "warning", "logs_not_written",
          "The CSV logs of batch " + batch.name + " could not be written in " +
              batch_output_folder(batch).string() + ": " + committed->logs_failed->full_text() +
              ". The booklets themselves are saved; the logs are written again, complete, with "
              "the next booklet of this batch.",
          std::nullopt, booklet.id));
    }
    return {};
  }

  const std::string reason = committed.error().full_text();
  bool first_failure = false;
  {
    auto state = app_.runtime->lock();
    first_failure = keep_waiting(*state, batch, item, reason);
  }
  // Told after the lock is released. When a waiting booklet fails again, only its summary in the
  // snapshot changes.
  if (first_failure) tell(commit_failed_notice(batch, booklet, reason));
  return committed.error();
}

}  // namespace qv
