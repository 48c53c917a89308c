// Checks of what the station leaves in its data and output folders, made with tools of their
// own: SQLite's integrity check, SHA-256 by OpenSSL, qpdf for PDF files, the `qvenc` tool for
// encrypted booklets, and a CSV reader that knows the logs' quoting.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qv::test {

// SHA-256 of a file's bytes as 64 lower-case hexadecimal characters.
std::string file_sha256(const std::filesystem::path& path);

// "" when the file is a whole PDF (header, "%%EOF" at its end, and `qpdf --check` accepts
// it); otherwise what is wrong with it.
std::string pdf_fault(const std::filesystem::path& path);

// The records of a CSV text, quoted fields unquoted; a record must end with a line feed.
// Sets `fault` (and stops) on an unterminated quote or a last line without its line feed.
std::vector<std::vector<std::string>> parse_csv(const std::string& text, std::string& fault);

// The header line of both batch logs, without its line feed.
inline constexpr const char* kBatchLogHeader =
    "ScanMode,BookletNumber,Identifier,MainBookletCount,MainPages,SupplementaryCount,"
    "SupplementaryPages,TotalPages,OutputFormat,EncryptionKeyId,Status,FileSizeBytes,SHA256,"
    "DigitizedAtIST,FilePath";

// The header line of the page manifest, without its line feed.
inline constexpr const char* kPageManifestHeader =
    "BookletIdentifier,PageNumber,SourceFile,SHA256,CapturedAtIST";

// Looks at a data folder and the output folder of the station's batches after a crash or a
// fault. Every fault found is returned as one line; none means the store is whole:
// - the database passes PRAGMA integrity_check;
// - every booklet row names an existing file whose size and SHA-256 match the row;
// - every file under a booklet name (.pdf, .qvenc) in a batch folder is whole: a PDF passes
//   pdf_fault(), a .qvenc opens with `qvenc decrypt` and `private_key` into a whole PDF;
// - both CSV logs, where present, have the header and complete lines of 15 fields, each
//   naming a booklet of the database with its hash, no booklet twice;
// - the page manifest, where present, has its header and complete lines of 5 fields, each
//   naming a page row of the database with its file name and digest;
// - "roll-call.csv", where present, has its header;
// - no other file is in a batch folder, apart from the writer's temporary files
//   (".qv-*.tmp"), which are counted into `temp_files`, and its "set-aside" folder, which holds
//   booklet files (checked as above) and temporary files only.
// Files already found whole, unchanged since, are not opened again (`checked` remembers them).
class OutputCheck {
 public:
  OutputCheck(std::filesystem::path data_dir, std::filesystem::path output_dir,
              std::filesystem::path private_key = {});

  std::vector<std::string> faults();
  std::size_t temp_files() const { return temp_files_; }
  std::size_t booklet_rows() const { return booklet_rows_; }
  // What the last faults() found, counted apart (the faults name each case):
  // Whole booklet files that no row names (the station stopped between file and row).
  std::size_t unrecorded_files() const { return unrecorded_files_; }
  // Booklet rows whose file is missing or differs from the row in size or SHA-256.
  std::size_t rows_without_whole_file() const { return rows_without_whole_file_; }
  // Files under a booklet name in a batch folder that are not whole (cut short, unreadable).
  // A row's file cut short counts here and in rows_without_whole_file().
  std::size_t partial_files() const { return partial_files_; }
  // Not a fault, as a full disk may hold the logs back: booklet rows that scan-log.csv and
  // batch-manifest.csv of their batch folder do not both list. The logs hold one batch's
  // booklets, so only rows of the batch that last wrote a booklet row into the folder count
  // (a later batch of the same name takes the folder's logs over).
  std::size_t unlogged_rows() const { return unlogged_rows_; }

 private:
  std::string booklet_file_fault(const std::filesystem::path& path);
  void page_manifest_faults(const std::filesystem::path& path, std::vector<std::string>& found);

  std::filesystem::path data_dir_, output_dir_, private_key_;
  std::map<std::string, std::string> checked_;  // path -> SHA-256 found whole
  std::size_t temp_files_ = 0;
  std::size_t booklet_rows_ = 0;
  std::size_t unrecorded_files_ = 0;
  std::size_t rows_without_whole_file_ = 0;
  std::size_t partial_files_ = 0;
  std::size_t unlogged_rows_ = 0;
};

// The faults as one text, one indented line each, for a failed expectation's message.
std::string joined(const std::vector<std::string>& faults);

}  // namespace qv::test
