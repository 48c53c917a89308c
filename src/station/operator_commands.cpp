/*
 * Turns each operator action into a change of the running batch's Splitter and answers with the
 * snapshot that follows. Apart from a retry, the commands share one path: with_splitter makes the
 * change and captures the resulting state under one `runtime` lock, then record_then_publish or
 * commit_then_publish works with the lock released. Data needed after the lock, such as the batch
 * and the closed booklets, is therefore moved or copied out by the lambda. Recording or committing
 * comes before publishing in both paths.
 */
#include "station/operator_commands.h"

#include <optional>
#include <utility>
#include <vector>

#include "splitter/booklet_commands.h"
#include "station/late_roll_number.h"

namespace qv::commands {

namespace {

// Runs `change` on the Splitter, if there is one, under one `runtime` lock, and returns the
// record of the state it left. A roll number still being read joins its booklet first.
template <class Change>
std::optional<db::OpenState> with_splitter(const AppState& app, Change&& change) {
  // Must come before the lock below: settling may wait for the read and must not run under
  // `runtime`. Its result can be ignored because the record captured after the change includes the
  // settled roll number too.
  settle_roll_number(app);
  auto state = app.runtime->lock();
  // Without a Splitter the lambda never runs, so whatever the caller meant it to fill keeps its
  // initial value.
  if (!state->splitter) return std::nullopt;
  change(*state);
  // Captured under the same lock as the change, so no page placed by the page handler can slip in
  // between the two.
  return capture_open_state(*state);
}

// Records the change, then sends the snapshot.
Result<RuntimeSnapshot> record_then_publish(const AppState& app, const SnapshotSink& emit,
                                            BookletCommits& commits,
                                            const std::optional<db::OpenState>& record) {
  // The record is nullopt when there was no Splitter; the snapshot is still sent.
  commits.record(record);
  return publish_snapshot(app, emit);
}

// Commits in order; the snapshot goes out either way (a booklet that failed is listed as not
// saved), and the first failure is the command's answer.
Result<RuntimeSnapshot> commit_then_publish(const AppState& app, const SnapshotSink& emit,
                                            BookletCommits& commits,
                                            const std::optional<Batch>& batch,
                                            std::vector<BookletToCommit> closed,
                                            const std::optional<db::OpenState>& record) {
  Result<void> committed;
  // With nothing closed there is only a state to record, and `committed` keeps its initial
  // success. Otherwise the record travels with the booklets into the commit instead of being
  // recorded separately here.
  if (batch && !closed.empty()) {
    committed = commits.commit(*batch, std::move(closed), record);
  } else {
    commits.record(record);
  }
  // Published before the result is checked, so a failed commit still reaches the screen.
  RuntimeSnapshot snap = publish_snapshot(app, emit);
  if (!committed) return committed.error();
  return snap;
}

}  // namespace

Result<RuntimeSnapshot> set_supplementary_count(const AppState& app, const SnapshotSink& emit,
                                                BookletCommits& commits, std::uint32_t count) {
  auto record = with_splitter(
      app, [&](RuntimeState& state) { state.splitter->set_supplementary_count(count); });
  return record_then_publish(app, emit, commits, record);
}

Result<RuntimeSnapshot> adjust_supplementary_count(const AppState& app, const SnapshotSink& emit,
                                                   BookletCommits& commits, std::int32_t delta) {
  auto record = with_splitter(
      app, [&](RuntimeState& state) { state.splitter->adjust_supplementary_count(delta); });
  return record_then_publish(app, emit, commits, record);
}

Result<RuntimeSnapshot> undo_last_page(const AppState& app, const SnapshotSink& emit,
                                       BookletCommits& commits) {
  OptText taken_back;
  auto record = with_splitter(app, [&](RuntimeState& state) {
    Splitter& splitter = *state.splitter;
    taken_back = splitter.undo_last_page();
    const auto& open = splitter.open_booklet();
    const auto& waiting = splitter.waiting_pages();
    // The preview falls back in order: last page of the open booklet, last waiting page, nothing.
    // If the open booklet holds A and B and the undo takes B, A becomes the preview.
    if (open && !open->pages.empty()) {
      state.latest_preview_page = open->pages.back();
    } else if (!waiting.empty()) {
      state.latest_preview_page = waiting.back();
    } else {
      state.latest_preview_page.reset();
    }
  });
  // The page is gone from the booklet, and so is the image prepared for it.
  if (taken_back) commits.preparer().drop(*taken_back);
  return record_then_publish(app, emit, commits, record);
}

Result<RuntimeSnapshot> force_close_booklet(const AppState& app, const SnapshotSink& emit,
                                            BookletCommits& commits) {
  std::optional<Batch> batch;
  std::vector<BookletToCommit> closed;
  auto record = with_splitter(app, [&](RuntimeState& state) {
    // Copied under the lock that closes the booklet, so the commit uses the batch that was active
    // then, even if another starts once the lock is released.
    batch = state.active_batch;
    if (auto booklet = qv::force_close_booklet(*state.splitter)) {
      closed.push_back(std::move(*booklet));
    }
  });
  return commit_then_publish(app, emit, commits, batch, std::move(closed), record);
}

Result<RuntimeSnapshot> resolve_drift(const AppState& app, const SnapshotSink& emit,
                                      BookletCommits& commits, std::string_view action) {
  std::optional<Batch> batch;
  std::vector<BookletToCommit> closed;
  bool refused = false;
  auto record = with_splitter(app, [&](RuntimeState& state) {
    batch = state.active_batch;
    // Tested under the same lock as the change, so a cover cannot become held between the test and
    // the split.
    refused = state.splitter->roll_number_held();
    if (!refused) closed = qv::resolve_drift(*state.splitter, action);
  });
  if (refused) return Error(kConfirmRollNumberFirst);
  return commit_then_publish(app, emit, commits, batch, std::move(closed), record);
}

Result<RuntimeSnapshot> confirm_roll_number(const AppState& app, const SnapshotSink& emit,
                                            BookletCommits& commits, std::string_view roll) {
  std::optional<Batch> batch;
  // Starts as the refusal, so with no Splitter, when the lambda never runs, the operator is told
  // that no roll number is waiting.
  Result<std::vector<BookletToCommit>> closed = Error(kNoRollNumberWaiting);
  auto record = with_splitter(app, [&](RuntimeState& state) {
    batch = state.active_batch;
    closed = qv::confirm_roll_number(*state.splitter, roll);
  });
  if (!closed) return closed.error();
  return commit_then_publish(app, emit, commits, batch, std::move(*closed), record);
}

Result<RuntimeSnapshot> retry_commit(const AppState& app, const SnapshotSink& emit,
                                     BookletCommits& commits, std::string_view booklet_id) {
  // Goes straight to the commits without with_splitter: the booklet has already left the Splitter,
  // so no state is captured and a pending roll number read is not waited for.
  Result<void> committed = commits.retry(booklet_id);
  RuntimeSnapshot snap = publish_snapshot(app, emit);
  if (!committed) return committed.error();
  return snap;
}

Result<RuntimeSnapshot> set_active_roll_number(const AppState& app, const SnapshotSink& emit,
                                               BookletCommits& commits, std::string_view roll) {
  // Capturing `roll` by reference works because with_splitter runs the lambda before it returns.
  auto record = with_splitter(
      app, [&](RuntimeState& state) { state.splitter->set_active_roll_number(roll); });
  return record_then_publish(app, emit, commits, record);
}

Result<RuntimeSnapshot> update_active_identifier(const AppState& app, const SnapshotSink& emit,
                                                 BookletCommits& commits,
                                                 std::string_view identifier,
                                                 std::string_view id_type) {
  auto record = with_splitter(app, [&](RuntimeState& state) {
    state.splitter->update_active_identifier(identifier, id_type);
  });
  return record_then_publish(app, emit, commits, record);
}

}  // namespace qv::commands
