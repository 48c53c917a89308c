// The batch CSV logs: exact bytes, ordering, IST times, and the two files staying identical.

#include "output/batch_logs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

// Column names stand bare while text values in the rows are quoted. The closing line break belongs
// to the constant, so it is also the complete file for a batch without booklets.
constexpr const char* kHeader =
    "ScanMode,BookletNumber,Identifier,MainBookletCount,MainPages,SupplementaryCount,"
    "SupplementaryPages,TotalPages,OutputFormat,EncryptionKeyId,Status,FileSizeBytes,SHA256,"
    "DigitizedAtIST,FilePath\n";

// The conversion adds five and a half hours to UTC before choosing am or pm: 09:05:07Z becomes
// 14:35:07, shown as 02:35:07 pm. An offset in the text is taken off first, so 14:35:07+05:30 and
// 03:35:07-05:30 name that same moment. Fractions of a second are cut, not rounded, or
// 06:29:59.999999999 would turn into noon.
TEST(IstTime, ShowsIndiaStandardTimeOnATwelveHourClock) {
  const struct {
    const char* in;
    // An empty optional means the text has to be refused; it compares unequal to every string,
    // even an empty one.
    std::optional<std::string> out;
  } cases[] = {
      {"2025-01-15T09:05:07Z", "15/01/2025 02:35:07 pm"},
      {"2025-01-15T09:05:07+00:00", "15/01/2025 02:35:07 pm"},
      {"2025-01-15T18:45:00Z", "16/01/2025 12:15:00 am"},  // the day rolls over
      {"2025-01-15T06:30:00Z", "15/01/2025 12:00:00 pm"},  // noon is pm, shown as 12
      {"2025-01-15T06:29:59.999999999+00:00", "15/01/2025 11:59:59 am"},
      {"2024-12-31T18:30:00Z", "01/01/2025 12:00:00 am"},  // the year rolls over
      {"2025-01-15T14:35:07+05:30", "15/01/2025 02:35:07 pm"},
      {"2025-01-15T03:35:07-05:30", "15/01/2025 02:35:07 pm"},
      {"2024-02-29T00:00:00Z", "29/02/2024 05:30:00 am"},
      {"2025-02-29T00:00:00Z", std::nullopt},  // no such day
      {"2025-01-15 09:05:07Z", "15/01/2025 02:35:07 pm"},
      {"2025-01-15T09:05:07", std::nullopt},  // no offset
      {"2025-01-15T24:00:00Z", std::nullopt},
      {"15/01/2025", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ist_display_time(c.in), c.out) << c.in;
}

// Four pages per supplement are set here but no supplement count, so rows built from these
// defaults show 0 supplements and 0 supplementary pages. The time is stored unchecked, which lets
// a test pass text that is no time at all.
Booklet booklet(const std::string& id, const std::string& created_at) {
  Booklet b;
  b.id = id;
  b.batch_id = "batch";
  b.identifier = id;
  b.main_pages = 32;
  b.supplementary_pages = 4;
  b.expected_pages = 32;
  b.actual_pages = 32;
  b.status = "ready";
  b.created_at = created_at;
  return b;
}

TEST(BatchLogs, ExactBytesOfAFixtureList) {
  Batch batch;
  batch.scan_mode = "with_count";

  // The quote in the identifier has to come out doubled inside the quoted field, here and again in
  // the file path.
  Booklet quoted_name = booklet("A\"B", "2025-01-15T09:05:07Z");
  quoted_name.main_pages = 8;
  quoted_name.supplementary_count = 2;
  quoted_name.supplementary_pages = 4;
  // Two supplements of 4 pages on 8 main pages would make 16. The expected total of 15 shows that
  // TotalPages is the actual count and not that sum.
  quoted_name.actual_pages = 15;
  quoted_name.status = "quarantine";
  quoted_name.output_format = "qvenc";
  quoted_name.encryption_key_id = "key,\"1\"";
  quoted_name.file_size_bytes = 123456;
  quoted_name.sha256 = std::string(64, 'a');
  quoted_name.pdf_path = "/out/Batch 1/A\"B.qvenc";

  // No path, digest or size is set, so the row ends in empty quoted fields and a size of 0. The
  // unreadable time is printed as stored instead of failing the whole log.
  Booklet nulls = booklet("no-file", "not a time");

  Booklet late = booklet("late", "2025-01-15T18:45:00Z");
  late.pdf_path = "/out/Batch 1/late.pdf";
  late.file_size_bytes = 0;

  // Given newest first, as the store lists them; "not a time" sorts after the digits.
  const std::string text = batch_log_text(batch, {nulls, late, quoted_name});
  // BookletNumber is the place after sorting by creation time, not the place in the argument: the
  // booklet passed last gets number 1. Numbers stay unquoted and text is quoted even when empty.
  EXPECT_EQ(text, std::string(kHeader) +
                      "\"with_count\",1,\"A\"\"B\",1,8,2,8,15,\"qvenc\",\"key,\"\"1\"\"\","
                      "\"quarantine\",123456,\"" +
                      std::string(64, 'a') +
                      "\",\"15/01/2025 02:35:07 pm\",\"/out/Batch 1/A\"\"B.qvenc\"\n"
                      "\"with_count\",2,\"late\",1,32,0,0,32,\"pdf\",\"\",\"ready\",0,\"\","
                      "\"16/01/2025 12:15:00 am\",\"/out/Batch 1/late.pdf\"\n"
                      "\"with_count\",3,\"no-file\",1,32,0,0,32,\"pdf\",\"\",\"ready\",0,\"\","
                      "\"not a time\",\"\"\n");
}

// Ties must keep the caller's order, which takes a stable sort; both booklets here share one time
// and the one named second is passed first.
TEST(BatchLogs, EqualTimesKeepTheGivenOrderAndProductsDoNotWrap) {
  Batch batch;
  batch.scan_mode = "without_count";
  Booklet first = booklet("first", "2025-01-15T09:00:00Z");
  Booklet second = booklet("second", "2025-01-15T09:00:00Z");
  // 65536 times 65536 is 4294967296, one more than 32 bits hold, and would wrap to 0. The log is
  // expected to stop at 4294967295 instead.
  second.supplementary_count = 65536;
  second.supplementary_pages = 65536;
  const std::string text = batch_log_text(batch, {second, first});
  const auto second_at = text.find("\"second\""), first_at = text.find("\"first\"");
  ASSERT_NE(second_at, std::string::npos);
  EXPECT_LT(second_at, first_at);
  // The commas on both sides tie the count and its capped product to neighbouring whole columns,
  // so a longer number cannot match.
  EXPECT_NE(text.find(",65536,4294967295,"), std::string::npos) << text;
  EXPECT_EQ(batch_log_text(batch, {}), kHeader);
}

// The first call writes one booklet and one page, the second writes none into the same folder.
// Only replacing whole files gives the expected bytes; appending would leave the first rows
// behind.
TEST(BatchLogs, WritesTwoIdenticalFilesAndReplacesThem) {
  test::TempDir dir;
  Batch batch;
  const std::vector<db::PageCustody> pages = {
      {"b1", 1, "p001.jpg", std::string(64, 'a'), "2025-01-15T09:05:07Z"}};
  auto written =
      write_batch_logs(dir.path(), batch, {booklet("b1", "2025-01-15T09:05:07Z")}, pages);
  ASSERT_TRUE(written.ok()) << written.error().full_text();
  // On success the caller gets the path of the scan log, not of the manifest that holds the same
  // bytes.
  EXPECT_EQ(*written, dir / "scan-log.csv");
  const std::string first = read_bytes(dir / "scan-log.csv");
  EXPECT_EQ(first, read_bytes(dir / "batch-manifest.csv"));
  EXPECT_NE(first.find("\"b1\""), std::string::npos);
  EXPECT_EQ(read_bytes(dir / "page-manifest.csv"), page_manifest_text(pages));

  // Empty lists are no error: each file shrinks to its header line.
  ASSERT_TRUE(write_batch_logs(dir.path(), batch, {}, {}).ok());
  EXPECT_EQ(read_bytes(dir / "scan-log.csv"), kHeader);
  EXPECT_EQ(read_bytes(dir / "batch-manifest.csv"), kHeader);
  EXPECT_EQ(read_bytes(dir / "page-manifest.csv"), page_manifest_text({}));
  // Nothing else is left in the folder: no temporary files.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The three are the scan log, the batch manifest and the page manifest.
  EXPECT_EQ(entries, 3u);
}

// One line per page, in the order given: the identifier quoted with its quotes doubled, the
// file name likewise, the digest as it is, the capture time in India Standard Time (or as
// stored, when it does not parse).
TEST(BatchLogs, PageManifestLines) {
  const std::string sha(64, 'f');
  // The second page has no digest and an unreadable time. It still gets its line, with an empty
  // quoted digest, so a page is not dropped for lacking either.
  const std::vector<db::PageCustody> pages = {
      {"ROLL \"7\"", 1, "p 001.jpg", sha, "2025-01-15T09:05:07+00:00"},
      {"ROLL \"7\"", 2, "we\"ird,name.jpg", "", "not a time"},
  };
  // The comma in the second file name needs no escape because the field is quoted.
  EXPECT_EQ(page_manifest_text(pages),
            "BookletIdentifier,PageNumber,SourceFile,SHA256,CapturedAtIST\n"
            "\"ROLL \"\"7\"\"\",1,\"p 001.jpg\",\"" +
                sha +
                "\",\"15/01/2025 02:35:07 pm\"\n"
                "\"ROLL \"\"7\"\"\",2,\"we\"\"ird,name.jpg\",\"\",\"not a time\"\n");
}

// A folder cannot be replaced by a file, so writing the scan log fails. Both other files must then
// keep their old bytes, which holds only if neither is replaced before the scan log has succeeded.
TEST(BatchLogs, FailureOnTheScanLogLeavesTheManifestAlone) {
  test::TempDir dir;
  Batch batch;
  // The stream is a temporary that closes at the end of the statement, so the old text is on disk
  // before the logs are written.
  std::ofstream(dir / "batch-manifest.csv") << "old manifest";
  fs::create_directory(dir / "scan-log.csv");  // a folder where the log should go
  std::ofstream(dir / "page-manifest.csv") << "old pages";
  auto written = write_batch_logs(dir.path(), batch, {}, {});
  ASSERT_FALSE(written.ok());
  // The message has to name the file that failed, since one call writes several.
  EXPECT_NE(written.error().message.find("scan-log.csv"), std::string::npos);
  EXPECT_EQ(read_bytes(dir / "batch-manifest.csv"), "old manifest");
  EXPECT_EQ(read_bytes(dir / "page-manifest.csv"), "old pages");

  // Missing parent folders are reported as a failure.
  auto missing = write_batch_logs(dir / "no" / "such" / "folder", batch, {}, {});
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace qv
