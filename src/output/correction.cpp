/*
 * Changes a booklet that has already been written by putting a new file in place, pointing the row
 * at it and then removing the old file. The three public operations check that the change is
 * allowed, fill a journal entry with the row's new values and hand apply_correction a callback
 * that produces the file. That function runs the fixed order: enter, note the chosen path, write,
 * record the row, finish. finish_recorded does the last part for live corrections and for those
 * settle_corrections picks up at start-up, which must run before new corrections or commits.
 */
#include "output/correction.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "core/crash_point.h"
#include "core/digest.h"
#include "core/ids.h"
#include "core/read_file.h"
#include "core/text.h"
#include "db/recovery_store.h"
#include "output/commit.h"
#include "output/file_stem.h"
#include "output/pdf_writer.h"
#include "splitter/naming.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOnTheServer =
    "This booklet is already on the organisation's server, so it can no longer be renamed or "
    "set aside here.";

// What every correction needs: the booklet is not on the server and its batch folder is there.
Result<void> check_correctable(const Batch& batch, const Booklet& booklet) {
  // Either sign is enough: a remote sheet id refuses the booklet even when its status is not
  // "synced".
  if (booklet.status == "synced" || booklet.remote_sheet_id) return Error(kOnTheServer);
  const fs::path folder = batch_output_folder(batch);
  std::error_code ec;
  // With the error code overload a folder that cannot be examined does not throw; it counts as
  // gone and the correction is refused.
  if (!fs::is_directory(folder, ec)) {
    return Error("The output folder " + folder.string() + " of batch " + batch.name +
                 " is gone, so booklet " + booklet.identifier +
                 " cannot be changed. Put the folder back first.");
  }
  return {};
}

// The entry of a correction of `booklet` that keeps every value the row has.
db::CorrectionEntry entry_for(const Booklet& booklet, std::string action) {
  // Starts from the row's present values, so a caller overwrites just what its correction changes.
  // The new file's path, digest and size stay unset until a file has been chosen.
  db::CorrectionEntry entry;
  entry.booklet_id = booklet.id;
  entry.batch_id = booklet.batch_id;
  entry.action = std::move(action);
  // Empty for a booklet without a file, which remove_old_file takes as nothing to remove.
  entry.old_path = booklet.pdf_path.value_or("");
  entry.identifier = booklet.identifier;
  entry.id_type = booklet.id_type;
  entry.roll_number = booklet.roll_number;
  entry.status = booklet.status;
  entry.quarantine_reason = booklet.quarantine_reason;
  entry.created_at = now_rfc3339();
  return entry;
}

// The old file is gone once the new one is named by the row; a path that is the new file's
// (a correction that kept the file) stays.
void remove_old_file(const db::CorrectionEntry& entry) {
  if (entry.old_path.empty() || (entry.file_path && *entry.file_path == entry.old_path)) return;
  std::error_code ec;
  fs::remove(entry.old_path, ec);
  // A file that cannot be removed does not undo the correction, because the row already names the
  // new one.
  if (ec) spdlog::warn("correction: could not remove {}: {}", entry.old_path, ec.message());
}

// The row names the new file: the logs follow it, then the old file goes.
void finish_recorded(db::Database& db, const Batch& batch, const db::CorrectionEntry& entry) {
  // A failure here is a warning and the steps go on: the logs are derived from the rows, so a
  // later rewrite for the batch brings them up to date.
  if (auto failed = rewrite_batch_logs(db, batch)) {
    spdlog::warn("correction: the logs of batch {} were not rewritten: {}", batch.name,
                 failed->full_text());
  }
  crash_point("correction_after_logs");
  // Must come after the row names the new file; removed earlier, a crash could leave a row naming
  // a file that no longer exists.
  remove_old_file(entry);
  crash_point("correction_after_old_file");
  (void)db::correction_done(db, entry.booklet_id);
}

using MakeFile = std::function<Result<BookletFile>(const BeforeBookletWrite&)>;

// Runs one correction through the journal: `make` writes the new file (or gives the old one
// back, unchanged, writing nothing).
Result<Booklet> apply_correction(db::Database& db, const Batch& batch,
                                 db::CorrectionEntry entry, const MakeFile& make) {
  // Entered before anything is written, so a failure here leaves nothing to undo.
  if (auto begun = db::begin_correction(db, entry); !begun) return begun.error();
  // The callback given to `make` stores path, digest and size before the file appears, which lets
  // settle_corrections recognise a whole file after a crash. It updates the journal in the
  // database, not the local `entry`.
  auto file = make([&](const BookletFile& chosen) -> Result<void> {
    auto noted = db::correction_file_chosen(db, entry.booklet_id, chosen.path.string(),
                                            chosen.sha256, chosen.size);
    if (!noted) return noted;
    crash_point("correction_before_file");
    return {};
  });
  // The row has not been touched, so dropping the entry leaves the booklet with its old file and
  // values.
  if (!file) {
    (void)db::correction_done(db, entry.booklet_id);
    return file.error();
  }
  crash_point("correction_after_file");
  // Copied from the result because the local entry still lacks them; recording the row and the
  // old-path comparison in remove_old_file both depend on these fields.
  entry.file_path = file->path.string();
  entry.sha256 = file->sha256;
  entry.file_size_bytes = file->size;
  if (auto recorded = db::record_corrected_booklet(db, entry, now_rfc3339()); !recorded) {
    // No row names the new file.
    if (*entry.file_path != entry.old_path) {
      // Reached only when the paths differ: for a kept file the "new" path is the booklet's sole
      // file, and removing it would lose the booklet.
      std::error_code ignored;
      fs::remove(file->path, ignored);
    }
    (void)db::correction_done(db, entry.booklet_id);
    return recorded.error();
  }
  crash_point("correction_after_row");
  finish_recorded(db, batch, entry);
  // Read back so the caller gets the row as stored. The result has two layers: a store error, then
  // an empty value when the row does not exist.
  auto updated = db::get_booklet(db, entry.booklet_id);
  if (!updated) return updated.error();
  if (!*updated) return Error("booklet " + entry.booklet_id + " not found");
  return std::move(**updated);
}

// The booklet's own file, checked to be the one written: its bytes, or why not.
Result<std::string> written_file_bytes(const Booklet& booklet) {
  if (!booklet.pdf_path) return Error("Booklet " + booklet.identifier + " has no file.");
  const std::string& path = *booklet.pdf_path;
  auto bytes = read_whole_file(path);
  if (!bytes) {
    return Error("The file " + path + " of booklet " + booklet.identifier + " cannot be read",
                 bytes.error().full_text());
  }
  // The comparison is made only when the row has a digest; without one, being readable is enough.
  if (booklet.sha256 && sha256_hex(*bytes) != *booklet.sha256) {
    return Error("The file " + path + " of booklet " + booklet.identifier +
                 " no longer holds what the station wrote, so it is left where it is.");
  }
  return bytes;
}

// Moves the booklet's file into `folder` under its own name (the clash suffix when taken).
Result<Booklet> move_file(db::Database& db, const Batch& batch, const Booklet& booklet,
                          db::CorrectionEntry entry, const fs::path& folder) {
  // Read and checked before the journal is entered, so a refused move leaves no entry behind.
  auto bytes = written_file_bytes(booklet);
  if (!bytes) return bytes.error();
  const fs::path old_path(*booklet.pdf_path);
  return apply_correction(
      db, batch, std::move(entry),
      [&](const BeforeBookletWrite& before_write) -> Result<BookletFile> {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return Error("failed to create output dir " + folder.string(), ec.message());
        // Writes the same bytes under the same stem and extension, so an encrypted booklet moves
        // without being encrypted again. The original stays until the row names the copy, which a
        // plain rename on disk could not offer.
        return store_booklet_file(folder, old_path.stem().string(),
                                  old_path.extension().string(), *bytes,
                                  std::chrono::system_clock::now(), "failed to move booklet to",
                                  before_write);
      });
}

// The photographs of the booklet's pages, in order, each checked against the digest recorded
// when the booklet was written.
Result<std::vector<fs::path>> checked_sources(db::Database& db, const Booklet& booklet) {
  auto pages = db::list_booklet_pages(db, booklet.id);
  if (!pages) return pages.error();
  if (pages->empty()) {
    return Error("Booklet " + booklet.identifier +
                 " has no pages recorded, so it cannot be written again.");
  }
  // Every page must pass before the list is returned; one bad photograph refuses the whole rename
  // while the old file is still in place.
  std::vector<fs::path> sources;
  for (const db::PageRow& page : *pages) {
    const std::string& path = page.source_path;
    if (!page.source_sha256) {
      return Error("No digest was recorded for the photograph " + path + " of booklet " +
                   booklet.identifier + ", so it cannot be written again from it.");
    }
    auto bytes = read_whole_file(path);
    if (!bytes) {
      return Error("The photograph " + path + " of booklet " + booklet.identifier +
                       " cannot be read, so the booklet cannot be written again.",
                   bytes.error().full_text());
    }
    if (sha256_hex(*bytes) != *page.source_sha256) {
      return Error("The photograph " + path + " has changed since booklet " +
                   booklet.identifier + " was written, so it cannot be written again from it.");
    }
    sources.emplace_back(path);
  }
  return sources;
}

}  // namespace

Result<Booklet> rename_written_booklet(db::Database& db, const Batch& batch,
                                       const Booklet& booklet, const std::string& identifier) {
  const std::string name = trim_white_space(identifier);
  if (name.empty()) return Error("Type the booklet's new name.");
  if (auto ok = check_correctable(batch, booklet); !ok) return ok.error();
  if (booklet.status == kSetAsideStatus) {
    return Error("Booklet " + booklet.identifier + " is set aside. Restore it first.");
  }
  // Compared after trimming, so " A12 " for booklet A12 returns the row unchanged with no journal
  // entry.
  if (name == booklet.identifier) return booklet;

  db::CorrectionEntry entry = entry_for(booklet, "rename");
  entry.identifier = name;
  entry.id_type = "manual";
  if (batch.naming_mode == "roll_number") entry.roll_number = name;
  // Only a reason about missing identity is answered by a name. A booklet in quarantine for that
  // reason becomes "ready"; one there for another reason keeps both reason and status.
  if (booklet.quarantine_reason && is_missing_identity_reason(*booklet.quarantine_reason)) {
    entry.quarantine_reason.reset();
    if (entry.status == "quarantine") entry.status = "ready";
  }

  // A name whose file stem is the file's own: the file stays as it is.
  const fs::path old_path(booklet.pdf_path.value_or(""));
  const auto now = std::chrono::system_clock::now();
  // The file must also lie in the batch folder and match its recorded size and digest; otherwise
  // it is written again from the photographs.
  if (!old_path.empty() && old_path.stem().string() == booklet_file_stem(name, now) &&
      old_path.parent_path() == batch_output_folder(batch) && booklet.sha256 &&
      booklet.file_size_bytes &&
      file_is_whole(old_path.string(), *booklet.file_size_bytes, *booklet.sha256)) {
    const BookletFile kept{old_path, *booklet.sha256, *booklet.file_size_bytes};
    // Nothing is written, so the callback is ignored and no path is noted. A crash before the row
    // is recorded therefore drops the entry at start-up, and the old name stands.
    return apply_correction(db, batch, std::move(entry),
                            [&](const BeforeBookletWrite&) -> Result<BookletFile> { return kept; });
  }

  auto sources = checked_sources(db, booklet);
  if (!sources) return sources.error();
  return apply_correction(db, batch, std::move(entry),
                          [&](const BeforeBookletWrite& before_write) {
                            return write_booklet_output(db, batch, *sources, name, before_write);
                          });
}

Result<Booklet> set_booklet_aside(db::Database& db, const Batch& batch, const Booklet& booklet) {
  if (auto ok = check_correctable(batch, booklet); !ok) return ok.error();
  if (booklet.status == kSetAsideStatus) {
    return Error("Booklet " + booklet.identifier + " is set aside already.");
  }
  db::CorrectionEntry entry = entry_for(booklet, "set_aside");
  // The quarantine reason stays in the entry, since restoring relies on it to choose the status.
  entry.status = std::string(kSetAsideStatus);
  return move_file(db, batch, booklet, std::move(entry), set_aside_folder(batch));
}

Result<Booklet> restore_set_aside_booklet(db::Database& db, const Batch& batch,
                                          const Booklet& booklet) {
  if (auto ok = check_correctable(batch, booklet); !ok) return ok.error();
  if (booklet.status != kSetAsideStatus) {
    return Error("Booklet " + booklet.identifier + " is not set aside.");
  }
  db::CorrectionEntry entry = entry_for(booklet, "restore");
  // The earlier status is not stored, so it is worked out from the reason: with one the booklet
  // returns to "quarantine", without one to "ready".
  entry.status = booklet.quarantine_reason ? "quarantine" : "ready";
  return move_file(db, batch, booklet, std::move(entry), batch_output_folder(batch));
}

std::vector<Error> settle_corrections(db::Database& db) {
  std::vector<Error> failures;
  auto entries = db::list_corrections(db);
  if (!entries) return {entries.error()};
  for (const db::CorrectionEntry& entry : *entries) {
    auto batch = db::get_batch(db, entry.batch_id);
    // A store error keeps the entry for the next start, unlike a batch that is found to be gone,
    // whose entry is dropped.
    if (!batch) {
      failures.push_back(batch.error());
      continue;
    }
    if (!*batch) {  // the batch is gone, and its booklets with it
      (void)db::correction_done(db, entry.booklet_id);
      continue;
    }
    // The row already names the new file, so only the logs and the old file remain. Repeating this
    // is harmless: removing a file that is already gone is not an error.
    if (entry.stage == "recorded") {
      finish_recorded(db, **batch, entry);
      continue;
    }
    // The field checks come first because the last call dereferences them. A crash after noting
    // the path but before the file appeared fails at file_is_whole.
    const bool whole = entry.stage == "writing" && entry.file_path && entry.sha256 &&
                       entry.file_size_bytes &&
                       file_is_whole(*entry.file_path, *entry.file_size_bytes, *entry.sha256);
    if (!whole) {  // nothing new is in place: the booklet stays as it was
      (void)db::correction_done(db, entry.booklet_id);
      continue;
    }
    // Here a failure keeps both the entry and the new file, so the next start can try again;
    // apply_correction instead discards both and reports the error to its caller.
    if (auto recorded = db::record_corrected_booklet(db, entry, now_rfc3339()); !recorded) {
      failures.push_back(recorded.error());
      continue;
    }
    finish_recorded(db, **batch, entry);
  }
  return failures;
}

}  // namespace qv
