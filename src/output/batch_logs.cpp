/*
 * Turns a batch's rows into CSV text and puts the files into the batch's folder. The text
 * functions build each file whole in memory, passing times through ist_display_time(), and
 * write_batch_logs() then replaces the files one after another. Nothing is kept between calls, so
 * a rewrite from the same rows repairs a set of logs that was only partly replaced.
 */
#include "output/batch_logs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/crash_point.h"
#include "core/text.h"
#include "core/ids.h"
#include "output/atomic_file.h"

namespace qv {

namespace {

// The columns must stay in the order in which batch_log_text() appends its values; nothing checks
// the two against each other.
constexpr const char* kHeader =
    "ScanMode,BookletNumber,Identifier,MainBookletCount,MainPages,SupplementaryCount,"
    "SupplementaryPages,TotalPages,OutputFormat,EncryptionKeyId,Status,FileSizeBytes,SHA256,"
    "DigitizedAtIST,FilePath\n";
constexpr const char* kPageManifestHeader =
    "BookletIdentifier,PageNumber,SourceFile,SHA256,CapturedAtIST\n";
constexpr std::int64_t kIstOffsetSeconds = 19800;  // UTC+05:30

std::string escaped_field(std::string_view text) {
  return "\"" + csv_quote_escape(text) + "\"";
}
std::string raw_field(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

std::optional<std::string> ist_display_time(std::string_view rfc3339) {
  const auto utc = rfc3339_seconds(rfc3339);
  if (!utc) return std::nullopt;
  using namespace std::chrono;
  // The offset is added before the date is split off, so the day rolls over by itself:
  // 2025-01-15T20:00:00Z becomes 01:30 am on 16/01/2025.
  const sys_seconds local{seconds{*utc + kIstOffsetSeconds}};
  // floor rounds towards the past, also for times before 1970, which keeps of_day within 0 to
  // 86399.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const std::int64_t of_day = (local - day).count();
  const int hour24 = static_cast<int>(of_day / 3600);
  // For 09:05:07 UTC of_day is 52507, which gives hour24 14, hour12 2, minute 35, second 7 and
  // "pm". Hours 0 and 12 both leave remainder 0 and are shown as 12.
  const int hour12 = hour24 % 12 == 0 ? 12 : hour24 % 12;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d %02d:%02d:%02d %s", unsigned(ymd.day()),
                unsigned(ymd.month()), int(ymd.year()), hour12, int(of_day / 60 % 60),
                int(of_day % 60), of_day < 43200 ? "am" : "pm");
  return std::string(buf);
}

std::string batch_log_text(const Batch& batch, const std::vector<Booklet>& booklets) {
  std::vector<const Booklet*> order;
  for (const auto& b : booklets) order.push_back(&b);
  std::stable_sort(order.begin(), order.end(), [](const Booklet* a, const Booklet* b) {
    return a->created_at < b->created_at;
  });

  std::string text = kHeader;
  std::size_t number = 0;
  for (const Booklet* b : order) {
    // Sheets times pages per sheet, saturating rather than wrapping past 32 bits.
    const std::uint64_t supplementary =
        std::min<std::uint64_t>(std::uint64_t{b->supplementary_count} * b->supplementary_pages,
                                std::numeric_limits<std::uint32_t>::max());
    // A time that does not parse is shown as it is stored, so the booklet still gets its line.
    const std::string digitized = ist_display_time(b->created_at).value_or(b->created_at);
    // BookletNumber is the place in the sorted list, counted anew on each call, so leaving a
    // booklet out renumbers those after it. The literal 1 is MainBookletCount. Two sheets of 4
    // pages print 2 and then 8.
    text += escaped_field(batch.scan_mode) + "," + std::to_string(++number) + "," +
            escaped_field(b->identifier) + ",1," + std::to_string(b->main_pages) + "," +
            std::to_string(b->supplementary_count) + "," + std::to_string(supplementary) + "," +
            std::to_string(b->actual_pages) + "," + escaped_field(b->output_format) + "," +
            escaped_field(b->encryption_key_id.value_or("")) + "," + escaped_field(b->status) +
            "," + std::to_string(b->file_size_bytes.value_or(0)) + "," +
            raw_field(b->sha256.value_or("")) + "," + raw_field(digitized) + "," +
            escaped_field(b->pdf_path.value_or("")) + "\n";
  }
  return text;
}

std::string page_manifest_text(const std::vector<db::PageCustody>& pages) {
  std::string text = kPageManifestHeader;
  for (const auto& p : pages) {
    text += escaped_field(p.identifier) + "," + std::to_string(p.page_index) + "," +
            escaped_field(p.source_file) + "," + raw_field(p.source_sha256) + "," +
            raw_field(ist_display_time(p.captured_at).value_or(p.captured_at)) + "\n";
  }
  return text;
}

Result<std::filesystem::path> write_batch_logs(const std::filesystem::path& folder,
                                               const Batch& batch,
                                               const std::vector<Booklet>& booklets,
                                               const std::vector<db::PageCustody>& pages,
                                               const std::optional<std::string>& roll_call) {
  const std::string text = batch_log_text(batch, booklets);
  const auto scan_log = folder / "scan-log.csv";
  // The folder must exist by now, since write_file_atomically() creates its temporary file there
  // but no directories.
  std::vector<std::pair<std::filesystem::path, std::string>> files = {
      {scan_log, text},
      {folder / "batch-manifest.csv", text},
      {folder / "page-manifest.csv", page_manifest_text(pages)},
  };
  // Without a roll call the file is not touched, so one from an earlier call stays.
  if (roll_call) files.emplace_back(folder / "roll-call.csv", *roll_call);
  for (const auto& [path, content] : files) {
    if (auto r = write_file_atomically(path, content); !r) {
      return Error("failed to write " + path.string(), r.error().message);
    }
    // Here scan-log.csv is already new while the files after it are still as they were.
    if (path == scan_log) crash_point("during_logs");
  }
  return scan_log;
}

}  // namespace qv
