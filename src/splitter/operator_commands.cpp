/*
 * Runs the operator's commands against the shared runtime state. A command changes the Splitter
 * through with_splitter, which holds the `runtime` lock only for that change, and then publishes a
 * snapshot. Commands that close booklets carry them out of the lock in local variables and go
 * through commit_then_publish, so writing never happens under with_splitter's lock.
 */
#include "splitter/operator_commands.h"

#include <optional>
#include <utility>
#include <vector>

#include "splitter/booklet_commands.h"

namespace qv::commands {

namespace {

// Runs `change` on the Splitter, if there is one, under one `runtime` lock.
template <class Change>
void with_splitter(const AppState& app, Change&& change) {
  // Held until `change` returns, so `change` should do short in-memory work only and leave commits
  // and snapshots to the caller.
  auto state = app.runtime->lock();
  if (state->splitter) change(*state);
}

// Commits in order; the snapshot goes out either way (a booklet that failed is listed as not
// saved), and the first failure is the command's answer.
Result<RuntimeSnapshot> commit_then_publish(const AppState& app, const SnapshotSink& emit,
                                            BookletCommits& commits,
                                            const std::optional<Batch>& batch,
                                            std::vector<BookletToCommit> closed) {
  // Starts as success, which is the answer when there was nothing to commit.
  Result<void> committed;
  if (batch && !closed.empty()) committed = commits.commit(*batch, std::move(closed));
  // Built before the result is checked, so that a failed commit still reaches the operator's
  // screen as an unsaved booklet.
  RuntimeSnapshot snap = publish_snapshot(app, emit);
  if (!committed) return committed.error();
  return snap;
}

}  // namespace

Result<RuntimeSnapshot> set_supplementary_count(const AppState& app, const SnapshotSink& emit,
                                                std::uint32_t count) {
  with_splitter(app, [&](RuntimeState& state) { state.splitter->set_supplementary_count(count); });
  return publish_snapshot(app, emit);
}

Result<RuntimeSnapshot> undo_last_page(const AppState& app, const SnapshotSink& emit) {
  with_splitter(app, [](RuntimeState& state) {
    Splitter& splitter = *state.splitter;
    if (splitter.open_booklet()) splitter.undo_last_page();
    // Read again after the undo, because removing a booklet's only page also removes the booklet;
    // the preview is then cleared.
    const auto& open = splitter.open_booklet();
    if (open && !open->pages.empty()) {
      state.latest_preview_page = open->pages.back();
    } else {
      state.latest_preview_page.reset();
    }
  });
  return publish_snapshot(app, emit);
}

Result<RuntimeSnapshot> force_close_booklet(const AppState& app, const SnapshotSink& emit,
                                            BookletCommits& commits) {
  std::optional<Batch> batch;
  std::vector<BookletToCommit> closed;
  with_splitter(app, [&](RuntimeState& state) {
    // Copied under the same lock that closes the booklet, so the booklet is committed to the batch
    // it was closed in even if the active batch changes before the commit.
    batch = state.active_batch;
    // The qv:: prefix is needed: inside this namespace the plain name finds the command itself,
    // not the in-memory function.
    if (auto booklet = qv::force_close_booklet(*state.splitter)) {
      closed.push_back(std::move(*booklet));
    }
  });
  return commit_then_publish(app, emit, commits, batch, std::move(closed));
}

Result<RuntimeSnapshot> resolve_drift(const AppState& app, const SnapshotSink& emit,
                                      BookletCommits& commits, std::string_view action) {
  std::optional<Batch> batch;
  std::vector<BookletToCommit> closed;
  with_splitter(app, [&](RuntimeState& state) {
    batch = state.active_batch;
    closed = qv::resolve_drift(*state.splitter, action);
  });
  return commit_then_publish(app, emit, commits, batch, std::move(closed));
}

Result<RuntimeSnapshot> retry_commit(const AppState& app, const SnapshotSink& emit,
                                     BookletCommits& commits, std::string_view booklet_id) {
  // Runs with no `runtime` lock held, and before the snapshot, so that the snapshot shows the
  // outcome of this attempt.
  Result<void> committed = commits.retry(booklet_id);
  RuntimeSnapshot snap = publish_snapshot(app, emit);
  if (!committed) return committed.error();
  return snap;
}

Result<RuntimeSnapshot> set_active_roll_number(const AppState& app, const SnapshotSink& emit,
                                               std::string_view roll) {
  with_splitter(app, [&](RuntimeState& state) { state.splitter->set_active_roll_number(roll); });
  return publish_snapshot(app, emit);
}

Result<RuntimeSnapshot> update_active_identifier(const AppState& app, const SnapshotSink& emit,
                                                 std::string_view identifier,
                                                 std::string_view id_type) {
  with_splitter(app, [&](RuntimeState& state) {
    state.splitter->update_active_identifier(identifier, id_type);
  });
  return publish_snapshot(app, emit);
}

}  // namespace qv::commands
