#include "support/output_check.h"

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>

#include "support/files.h"
#include "support/process.h"
#include "support/sqlite_probe.h"

namespace qv::test {

namespace fs = std::filesystem;

// Gives lower-case hex, two digits a byte with the high half first: 0xAF becomes "af". The case
// matters because callers compare the result as text with the digests stored in the database.
std::string file_sha256(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Returns an empty string when the file passes. The cheap checks of header and ending come first,
// so a plainly cut-off file is reported without starting qpdf.
std::string pdf_fault(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  if (!bytes.starts_with("%PDF-")) return "no PDF header";
  const auto end = bytes.find_last_not_of("\r\n");
  // `end` is the index of the last character that is not a line ending, so "%%EOF" must fill end -
  // 4 to end. The test for end < 4 keeps that subtraction from wrapping round.
  if (end == std::string::npos || end < 4 || bytes.compare(end - 4, 5, "%%EOF") != 0) {
    return "does not end with %%EOF";
  }
  // 0: no problem; 3: warnings only. Anything else is an error.
  auto qpdf =
      run("/usr/bin/qpdf", ProcessOptions({"--check", path.string()}), std::chrono::seconds(60));
  if (qpdf.exit_code != 0 && qpdf.exit_code != 3) {
    return "qpdf --check exit " + std::to_string(qpdf.exit_code) + ": " + qpdf.out + qpdf.err;
  }
  return {};
}

// Splits text into records that end with a line feed; quoted fields may hold commas, line feeds
// and doubled quotes. The line a,"b ""x"", c" gives two fields: a, and b "x", c. A carriage return
// is kept as data. `fault` is written only when something is wrong, so callers pass it in empty.
std::vector<std::vector<std::string>> parse_csv(const std::string& text, std::string& fault) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  bool in_record = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    in_record = true;
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // collected.
      field.clear();
    } else if (c == '\n') {
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
      in_record = false;
    } else {
      field += c;
    }
  }
  // An unfinished last record is left out of the result and shows only through `fault`. The quote
  // is tested first because in_record is also true inside an open quote.
  if (quoted) {
    fault = "unterminated quoted field";
  } else if (in_record) {
    fault = "last line has no line feed";
  }
  return records;
}

OutputCheck::OutputCheck(fs::path data_dir, fs::path output_dir, fs::path private_key)
    : data_dir_(std::move(data_dir)),
      output_dir_(std::move(output_dir)),
      private_key_(std::move(private_key)) {}

std::string OutputCheck::booklet_file_fault(const fs::path& path) {
  const std::string sha = file_sha256(path);
  // Opening a booklet starts other programs, so a file that passed before is skipped while its
  // digest is unchanged. Failures are not remembered and are checked again on each call.
  if (auto known = checked_.find(path.string()); known != checked_.end() && known->second == sha) {
    return {};
  }
  std::string fault;
  if (path.extension() == ".pdf") {
    fault = pdf_fault(path);
  } else {
#ifdef QV_QVENC_BINARY
    const fs::path plain = data_dir_.parent_path() / "opened-by-check.pdf";
    auto opened = run(QV_QVENC_BINARY,
                      ProcessOptions({"decrypt", path.string(), "--key", private_key_.string(),
                                      "--out", plain.string()}),
                      std::chrono::seconds(60));
    if (opened.exit_code != 0) {
      fault = "qvenc decrypt exit " + std::to_string(opened.exit_code) + ": " + opened.err;
    } else {
      fault = pdf_fault(plain);
    }
    // Runs after a failed decrypt as well; fs::remove does not throw merely because the file is
    // missing.
    fs::remove(plain);
#else
    fault = "no qvenc tool to open it";
#endif
  }
  if (fault.empty()) checked_[path.string()] = sha;
  return fault;
}

// Appends its findings to `found`. The first four columns of each line, joined with '|', must
// equal the same key built from a page row. They are compared as text, so a page written "01"
// would not match "1". The fifth column is only counted.
void OutputCheck::page_manifest_faults(const fs::path& path, std::vector<std::string>& found) {
  const std::string text = read_bytes(path);
  std::string fault;
  const auto records = parse_csv(text, fault);
  if (!fault.empty()) found.push_back(path.string() + ": " + fault);
  // Including the line feed makes the header match as a whole line, not just as the start of a
  // longer one.
  if (!text.starts_with(std::string(kPageManifestHeader) + "\n")) {
    found.push_back(path.string() + ": header missing");
  }
  // identifier|page|file|digest of every page row
  std::set<std::string> page_rows;
  for (const auto& row :
       probe((data_dir_ / "scanner.db").string(),
             "SELECT b.identifier, p.page_index, p.source_file, p.source_sha256 FROM pages p "
             "JOIN booklets b ON b.id = p.booklet_id")) {
    page_rows.insert(row[0] + "|" + row[1] + "|" + row[2] + "|" + row[3]);
  }
  // Record 0 is the header. Record i is reported as line i + 1, which holds as long as no field
  // contains a line feed.
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto& r = records[i];
    if (r.size() != 5) {
      found.push_back(path.string() + ": line " + std::to_string(i + 1) + " has " +
                      std::to_string(r.size()) + " fields");
    } else if (!page_rows.contains(r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3])) {
      found.push_back(path.string() + ": line " + std::to_string(i + 1) +
                      " names no page row: " + r[0] + " page " + r[1]);
    }
  }
}

std::vector<std::string> OutputCheck::faults() {
  std::vector<std::string> found;
  const std::string db = (data_dir_ / "scanner.db").string();
  try {
    const auto integrity = probe_lines(db, "PRAGMA integrity_check");
    if (integrity != std::vector<std::string>{"ok"}) {
      found.push_back("integrity_check: " + (integrity.empty() ? "" : integrity[0]));
    }
  } catch (const std::exception& e) {
    found.push_back(std::string("database: ") + e.what());
    return found;
  }

  std::map<std::string, std::string> row_sha;  // pdf_path -> sha256 of every booklet row
  const auto rows =
      probe(db,
            "SELECT identifier, pdf_path, sha256, file_size_bytes, batch_id FROM booklets "
            "ORDER BY rowid");
  booklet_rows_ = rows.size();
  rows_without_whole_file_ = 0;
  for (const auto& row : rows) {
    const std::string& name = row[0];
    const fs::path path = row[1];
    row_sha[row[1]] = row[2];
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      found.push_back("row " + name + ": no file " + path.string());
      ++rows_without_whole_file_;
      continue;
    }
    const std::size_t before = found.size();
    if (std::to_string(fs::file_size(path)) != row[3]) {
      found.push_back("row " + name + ": size " + std::to_string(fs::file_size(path)) +
                      ", row says " + row[3]);
    }
    if (file_sha256(path) != row[2]) found.push_back("row " + name + ": SHA-256 differs");
    rows_without_whole_file_ += found.size() > before;
  }

  temp_files_ = 0;
  unrecorded_files_ = 0;
  partial_files_ = 0;
  unlogged_rows_ = 0;
  std::map<std::string, int> logged;  // pdf_path -> how many logs of its folder list it
  std::error_code ec;
  if (!fs::is_directory(output_dir_, ec)) return found;
  for (const auto& batch_dir : fs::directory_iterator(output_dir_)) {
    if (!batch_dir.is_directory()) continue;
    // Booklet files and the writer's temporary files, in the batch folder or set aside.
    const auto booklet_or_temp_file = [&](const fs::path& path) {
      const std::string name = path.filename().string();
      const std::string ext = path.extension().string();
      if (name.starts_with(".qv-") && ext == ".tmp") {
        ++temp_files_;
      } else if (ext == ".pdf" || ext == ".qvenc") {
        if (auto fault = booklet_file_fault(path); !fault.empty()) {
          found.push_back(path.string() + ": " + fault);
          ++partial_files_;
        } else if (!row_sha.contains(path.string())) {
          ++unrecorded_files_;
        }
      } else {
        return false;
      }
      return true;
    };
    for (const auto& entry : fs::directory_iterator(batch_dir.path())) {
      const fs::path& path = entry.path();
      const std::string name = path.filename().string();
      if (booklet_or_temp_file(path)) {
        continue;
      } else if (name == "set-aside" && entry.is_directory()) {
        for (const auto& aside : fs::directory_iterator(path)) {
          if (!booklet_or_temp_file(aside.path())) {
            found.push_back("unexpected file " + aside.path().string());
          }
        }
      } else if (name == "roll-call.csv") {
        if (!read_bytes(path).starts_with("RollNumber,Name,Status,Booklets\n")) {
          found.push_back(path.string() + ": header missing");
        }
      } else if (name == "scan-log.csv" || name == "batch-manifest.csv") {
        const std::string text = read_bytes(path);
        std::string fault;
        const auto records = parse_csv(text, fault);
        if (!fault.empty()) found.push_back(path.string() + ": " + fault);
        if (!text.starts_with(std::string(kBatchLogHeader) + "\n")) {
          found.push_back(path.string() + ": header missing");
        }
        std::set<std::string> listed;
        for (std::size_t i = 1; i < records.size(); ++i) {
          const auto& r = records[i];
          if (r.size() != 15) {
            found.push_back(path.string() + ": line " + std::to_string(i + 1) + " has " +
                            std::to_string(r.size()) + " fields");
            continue;
          }
          const auto booklet = row_sha.find(r[14]);
          if (booklet == row_sha.end() || booklet->second != r[12]) {
            found.push_back(path.string() + ": line " + std::to_string(i + 1) +
                            " names no booklet row: " + r[14]);
          } else if (!listed.insert(r[14]).second) {
            found.push_back(path.string() + ": line " + std::to_string(i + 1) + " repeats " +
                            r[14]);
          } else {
            ++logged[r[14]];
          }
        }
      } else if (name == "page-manifest.csv") {
        page_manifest_faults(path, found);
      } else {
        found.push_back("unexpected file " + path.string());
      }
    }
  }
  std::map<fs::path, std::string> last_batch;  // batch folder -> batch of its newest row
  for (const auto& row : rows) last_batch[fs::path(row[1]).parent_path()] = row[4];
  for (const auto& row : rows) {
    const fs::path path = row[1];
    if (path.parent_path().parent_path() == output_dir_ &&
        last_batch[path.parent_path()] == row[4] && logged[row[1]] < 2) {
      ++unlogged_rows_;
    }
  }
  return found;
}

// Each fault starts on a new, indented line, so the text can follow an assertion message; an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& faults) {
  std::string text;
  for (const auto& fault : faults) text += "\n  " + fault;
  return text;
}

}  // namespace qv::test
