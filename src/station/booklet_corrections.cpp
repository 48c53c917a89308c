#include "station/booklet_corrections.h"

#include <filesystem>
#include <string>

#include "core/ids.h"
#include "output/commit.h"
#include "output/correction.h"
#include "roster/roll_call.h"
#include "station/candidates.h"

namespace qv::commands {

namespace {

// The notices about a booklet's name in the roll call: settled by a change of the booklet, and
// raised again by check_written_booklet when they still hold.
constexpr const char* kNameNotices[] = {"candidate_scanned_twice", "candidate_not_on_list"};

struct Found {
  Booklet booklet;
  Batch batch;
};

Result<Found> find(const AppState& app, std::string_view booklet_id) {
  const std::string id(booklet_id);
  auto booklet = db::get_booklet(*app.db, id);
  if (!booklet) return booklet.error();
  if (!*booklet) return Error("booklet " + id + " not found");
  auto batch = db::get_batch(*app.db, (*booklet)->batch_id);
  if (!batch) return batch.error();
  if (!*batch) return Error("batch " + (*booklet)->batch_id + " not found");
  return Found{std::move(**booklet), std::move(**batch)};
}

std::string file_name(const OptText& path) {
  return path ? std::filesystem::path(*path).filename().string() : std::string();
}

// After a correction: the booklet's name notices settled, raised again when they still hold,
// the roll call's counts brought up to date and a snapshot sent.
void after_correction(const AppState& app, const SnapshotSink& emit, const NoticeSink& notice,
                      const Batch& batch, const Booklet& booklet) {
  for (const char* code : kNameNotices) {
    (void)db::dismiss_booklet_notices(*app.db, booklet.id, code, now_rfc3339());
  }
  check_written_booklet(app, batch,
                        {booklet.id, booklet.identifier, booklet.id_type, booklet.roll_number,
                         roster::in_roll_call(booklet.status)},
                        notice);
  publish_snapshot(app, emit);
}

// Runs `correction` (db, batch, booklet) on the booklet while no commit is under way; a
// changed identifier is announced as "booklet_renamed", naming the old and the new file.
template <class Fn>
Result<Booklet> correct(const AppState& app, const SnapshotSink& emit, const NoticeSink& notice,
                        BookletCommits& commits, std::string_view booklet_id, Fn&& correction) {
  auto found = find(app, booklet_id);
  if (!found) return found.error();
  const Booklet& before = found->booklet;
  auto corrected = commits.exclusive([&] { return correction(*app.db, found->batch, before); });
  if (!corrected) return corrected.error();
  if (*corrected == before) return corrected;  // nothing to change
  if (corrected->identifier != before.identifier && notice) {
    notice(make_notice("info", "booklet_renamed",
                       "Booklet " + before.identifier + " is renamed " + corrected->identifier +
                           ": " + file_name(before.pdf_path) + " is now " +
                           file_name(corrected->pdf_path) + ".",
                       corrected->pdf_path, corrected->id));
  }
  after_correction(app, emit, notice, found->batch, *corrected);
  return corrected;
}

}  // namespace

Result<Booklet> rename_booklet(const AppState& app, const SnapshotSink& emit,
                               const NoticeSink& notice, BookletCommits& commits,
                               std::string_view booklet_id, std::string_view identifier) {
  return correct(app, emit, notice, commits, booklet_id,
                 [&](db::Database& db, const Batch& batch, const Booklet& booklet) {
                   return rename_written_booklet(db, batch, booklet, std::string(identifier));
                 });
}

Result<Booklet> set_aside_booklet(const AppState& app, const SnapshotSink& emit,
                                  const NoticeSink& notice, BookletCommits& commits,
                                  std::string_view booklet_id) {
  return correct(app, emit, notice, commits, booklet_id, set_booklet_aside);
}

Result<Booklet> restore_booklet(const AppState& app, const SnapshotSink& emit,
                                const NoticeSink& notice, BookletCommits& commits,
                                std::string_view booklet_id) {
  return correct(app, emit, notice, commits, booklet_id, restore_set_aside_booklet);
}

Result<std::string> booklet_file_path(const AppState& app, std::string_view booklet_id) {
  const std::string id(booklet_id);
  auto booklet = db::get_booklet(*app.db, id);
  if (!booklet) return booklet.error();
  if (!*booklet) return Error("booklet " + id + " not found");
  if (!(*booklet)->pdf_path) return Error("booklet " + id + " has no file");
  return *(*booklet)->pdf_path;
}

}  // namespace qv::commands
