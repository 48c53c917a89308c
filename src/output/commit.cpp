#include "output/commit.h"

#include <limits>
#include <set>

#include "core/ids.h"
#include "output/atomic_file.h"
#include "output/batch_logs.h"
#include "output/encryption.h"
#include "output/file_stem.h"
#include "output/pdf_writer.h"

namespace qv {

namespace {

Result<BookletFile> write_output(db::Database& db, const Batch& batch,
                                 const std::vector<std::filesystem::path>& pages,
                                 const std::filesystem::path& folder,
                                 const std::string& identifier) {
  if (batch.output_format != "qvenc") {
    return write_booklet_pdf(pages, folder, identifier, batch.jpeg_dpi, batch.jpeg_quality);
  }
  if (!batch.encryption_key_id) return Error("encrypted batch is missing encryption_key_id");
  auto profile = db::get_encryption_key(db, *batch.encryption_key_id);
  if (!profile) return profile.error();
  if (!*profile) {
    return Error("encryption profile '" + *batch.encryption_key_id + "' not found");
  }
  return write_encrypted_booklet(pages, folder, identifier, batch.jpeg_dpi, batch.jpeg_quality,
                                 **profile);
}

}  // namespace

std::filesystem::path batch_output_folder(const Batch& batch) {
  return std::filesystem::path(batch.output_dir) / sanitize_file_stem(batch.name);
}

std::size_t remove_interrupted_booklet_writes(db::Database& db) {
  auto batches = db::list_batches(db);
  if (!batches) return 0;
  std::set<std::filesystem::path> folders;
  for (const Batch& batch : *batches) folders.insert(batch_output_folder(batch));
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += remove_interrupted_writes(folder);
  return removed;
}

Result<CommitOutcome> commit_booklet(db::Database& db, const Batch& batch, FinishedBooklet booklet,
                                     const OptText& quarantine_reason) {
  const std::filesystem::path folder = batch_output_folder(batch);
  std::vector<std::filesystem::path> sources;
  for (const auto& page : booklet.pages) sources.emplace_back(page.source_path);

  auto file = write_output(db, batch, sources, folder, booklet.identifier);
  if (!file) return file.error();

  Booklet row;
  row.id = booklet.id;
  row.batch_id = batch.id;
  row.identifier = booklet.identifier;
  row.id_type = booklet.id_type;
  row.roll_number = booklet.roll_number;
  row.barcode_data = booklet.barcode_data;
  row.main_pages = booklet.main_pages;
  row.supplementary_count = booklet.supplementary_count;
  row.supplementary_pages = booklet.supplementary_pages;
  row.expected_pages = expected_pages(booklet);
  row.actual_pages = static_cast<std::uint32_t>(
      std::min<std::size_t>(booklet.pages.size(), std::numeric_limits<std::uint32_t>::max()));
  row.output_format = batch.output_format;
  row.encryption_key_id = batch.encryption_key_id;
  row.status = quarantine_reason ? "quarantine" : "ready";
  row.quarantine_reason = quarantine_reason;
  row.pdf_path = file->path.string();
  row.sha256 = file->sha256;
  row.file_size_bytes = file->size;
  row.sync_attempts = 0;
  row.created_at = booklet.created_at;
  row.updated_at = now_rfc3339();
  if (auto r = db::upsert_booklet(db, row); !r) {
    std::error_code ignored;
    std::filesystem::remove(file->path, ignored);
    return r.error();
  }

  CommitOutcome outcome{file->path, std::nullopt, std::nullopt, 0};
  for (const auto& page : booklet.pages) {
    const db::PageRow page_row{page.id,
                               booklet.id,
                               page.page_index,
                               page.source_path,
                               page.detected_barcode,
                               page.detected_barcode_type,
                               page.is_blank,
                               0,
                               page.captured_at};
    if (auto inserted = db::insert_page(db, page_row); !inserted) {
      if (!outcome.page_rows_failed) outcome.page_rows_failed = inserted.error();
      ++outcome.page_rows_missing;
    }
  }

  auto listed = db::list_booklets(db, batch.id);
  if (!listed) {
    outcome.logs_failed = listed.error();
  } else if (auto logs = write_batch_logs(folder, batch, *listed); !logs) {
    outcome.logs_failed = logs.error();
  }
  return outcome;
}

}  // namespace qv
