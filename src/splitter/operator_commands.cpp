#include "splitter/operator_commands.h"

#include <optional>
#include <utility>
#include <vector>

#include "output/commit.h"
#include "splitter/booklet_commands.h"

namespace qv::commands {

namespace {

// Runs `change` on the Splitter, if there is one, under one `runtime` lock.
template <class Change>
void with_splitter(const AppState& app, Change&& change) {
  auto state = app.runtime->lock();
  if (state->splitter) change(*state);
}

// Commits in order; the first failure ends the command with its error.
Result<RuntimeSnapshot> commit_then_publish(const AppState& app, const SnapshotSink& emit,
                                            const std::optional<Batch>& batch,
                                            std::vector<BookletToCommit> closed) {
  if (batch) {
    for (auto& item : closed) {
      auto committed =
          commit_booklet(*app.db, *batch, std::move(item.booklet), item.quarantine_reason);
      if (!committed) return committed.error();
    }
  }
  return publish_snapshot(app, emit);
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
    const auto& open = splitter.open_booklet();
    if (open && !open->pages.empty()) {
      state.latest_preview_page = open->pages.back();
    } else {
      state.latest_preview_page.reset();
    }
  });
  return publish_snapshot(app, emit);
}

Result<RuntimeSnapshot> force_close_booklet(const AppState& app, const SnapshotSink& emit) {
  std::optional<Batch> batch;
  std::vector<BookletToCommit> closed;
  with_splitter(app, [&](RuntimeState& state) {
    batch = state.active_batch;
    if (auto booklet = qv::force_close_booklet(*state.splitter)) {
      closed.push_back(std::move(*booklet));
    }
  });
  return commit_then_publish(app, emit, batch, std::move(closed));
}

Result<RuntimeSnapshot> resolve_drift(const AppState& app, const SnapshotSink& emit,
                                      std::string_view action) {
  std::optional<Batch> batch;
  std::vector<BookletToCommit> closed;
  with_splitter(app, [&](RuntimeState& state) {
    batch = state.active_batch;
    closed = qv::resolve_drift(*state.splitter, action);
  });
  return commit_then_publish(app, emit, batch, std::move(closed));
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
