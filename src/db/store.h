// Store operations: every statement the station runs against its database.
//
// Each operation takes the Database (the one connection behind its own mutex), locks it for
// the duration of its statements and releases it before returning, so callers never hold the
// lock themselves and must not call a store operation while holding it. Errors are SQLite's
// own messages; a row whose value does not fit its record fails the whole read with a message
// naming the column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/records.h"
#include "core/result.h"
#include "db/sqlite.h"

namespace qv::db {

using Database = Guarded<Connection>;

// One `pages` row; written at commit and never read back.
struct PageRow {
  std::string id;
  std::string booklet_id;
  std::uint32_t page_index = 0;
  std::string source_path;
  OptText detected_barcode;
  OptText detected_barcode_type;
  bool is_blank = false;
  std::int32_t rotation_deg = 0;
  std::string captured_at;
  OptText source_file;    // the photograph's file name; none in rows from before it was kept
  OptText source_sha256;  // the SHA-256 of the photograph's bytes, likewise
};

// Which photograph made a page of a committed booklet, for the batch's page manifest.
struct PageCustody {
  std::string identifier;  // the booklet's
  std::uint32_t page_index = 0;
  std::string source_file;    // the file name, from the source path in older rows
  std::string source_sha256;  // empty in rows from before it was kept
  std::string captured_at;
};

// A booklet waiting for upload together with the batch it belongs to.
struct SyncCandidate {
  Booklet booklet;
  Batch batch;
};

// Settings: the value for `key`, or none when the key has no row.
Result<std::optional<std::string>> get_setting(Database& db, const std::string& key);
Result<void> set_setting(Database& db, const std::string& key, const std::string& value);

// Batches are written once; a duplicate id fails with SQLite's constraint error.
Result<void> insert_batch(Database& db, const Batch& batch);
// The 100 newest batches, newest first.
Result<std::vector<Batch>> list_batches(Database& db);
// The batch with this id; none when there is no such batch.
Result<std::optional<Batch>> get_batch(Database& db, const std::string& id);

// Inserts the booklet or rewrites an existing row whole, keeping its batch_id and created_at.
Result<void> upsert_booklet(Database& db, const Booklet& booklet);
// Fails with the foreign-key error when the booklet row does not exist.
Result<void> insert_page(Database& db, const PageRow& page);
// The source paths of the page rows of every booklet of the batch.
Result<std::vector<std::string>> list_batch_page_sources(Database& db,
                                                         const std::string& batch_id);
// The page rows of every booklet of the batch but those set aside, oldest booklet first
// (created_at, then id), each booklet's pages in order.
Result<std::vector<PageCustody>> list_page_custody(Database& db, const std::string& batch_id);
// The booklet with this id; none when there is no such booklet.
Result<std::optional<Booklet>> get_booklet(Database& db, const std::string& id);
// The page rows of one booklet, in page order.
Result<std::vector<PageRow>> list_booklet_pages(Database& db, const std::string& booklet_id);
// Every booklet of the batch, newest first; an unknown batch id gives an empty list.
Result<std::vector<Booklet>> list_booklets(Database& db, const std::string& batch_id);
// "ready" or "failed" booklets that have a file and a digest, longest-waiting first.
Result<std::vector<SyncCandidate>> list_sync_candidates(Database& db, std::uint32_t limit);

Result<std::optional<EncryptionKeyRecord>> get_encryption_key(Database& db,
                                                              const std::string& key_id);
// Newest import first.
Result<std::vector<EncryptionKeySummary>> list_encryption_keys(Database& db);
// Inserts the profile or replaces every column of the existing one, imported_at included.
Result<void> upsert_encryption_key(Database& db, const EncryptionKeyRecord& key);
// Deleting an id without a row is not an error.
Result<void> delete_encryption_key(Database& db, const std::string& key_id);

// Ordered by title.
Result<std::vector<CachedPaper>> list_cached_papers(Database& db);
// Ordered by name.
Result<std::vector<CachedCenter>> list_cached_centers(Database& db);
// Replaces both cached lists in one transaction, papers first. On the first failing statement
// the transaction is rolled back and both lists stay as they were.
// Notices: stored as they are raised; the undismissed ones are listed newest first (in the
// order they were stored), at most `limit`. Dismissing marks a notice with the time; false
// when no notice has that id (dismissing one twice is not an error).
Result<void> insert_notice(Database& db, const Notice& notice);
Result<std::vector<Notice>> list_notices(Database& db, std::uint32_t limit);
Result<bool> dismiss_notice(Database& db, const std::string& id, const std::string& at);
// Dismisses the undismissed notices of `code` about one booklet (a problem now settled).
Result<void> dismiss_booklet_notices(Database& db, const std::string& booklet_id,
                                     const std::string& code, const std::string& at);

Result<void> replace_cached_lists(Database& db, const std::vector<CachedPaper>& papers,
                                  const std::vector<CachedCenter>& centers);

}  // namespace qv::db
