// Starting and stopping a batch: the rules as stored, the encrypted-output checks, the watch
// folder, and what a restart or a stop keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "db/store.h"
#include "support/files.h"
#include "support/sqlite_probe.h"
#include "support/station_harness.h"

namespace qv {
namespace {

using nlohmann::json;
using Status = CommandReply::Status;

// The order of these columns is the order of the fields in every expected row below, which the
// probe joins with "|". `coalesce` turns a NULL key id into the text NULL, so a missing key can be
// told from an empty one. There is no WHERE, so a test that uses this query must have started
// exactly one batch in its database.
constexpr const char* kBatchColumns =
    "SELECT scan_mode, naming_mode, sequence_prefix, sequence_next, main_pages, "
    "supplementary_pages, jpeg_dpi, jpeg_quality, output_format, "
    "coalesce(encryption_key_id, 'NULL'), status FROM batches";

// Each case changes a few start arguments and compares the whole stored row, so a rule that
// altered a neighbouring column by mistake would show up as well.
TEST(StartBatch, NormalisesTheRulesBeforeStoringThem) {
  struct Case {
    std::string name;
    // Laid over the harness's usual arguments by `batch_args`; an empty object starts the batch
    // with those alone.
    json overrides;
    // The one row expected in `batches`, in the order of kBatchColumns.
    std::string row;
  };
  // The cases pin down limits as well as fallbacks. A DPI of 90 is raised to 120 and 600 lowered
  // to 300; a quality of 10 becomes 55 and 99 becomes 92. A sequence start of 0 becomes 1, while
  // 4294967295, the largest 32-bit value, is kept. Zero page counts become 1, but "without_count"
  // stores both as 0 even when 32 and 4 were given. Trimming the prefix covers the ideographic
  // space U+3000 too, and mode and format names must match exactly.
  const std::vector<Case> cases = {
      {"defaults", json::object(),
       "with_count|auto_barcode|BOOKLET-|1|2|1|150|70|pdf|NULL|active"},
      {"modes kept", {{"scanMode", "without_count"}, {"namingMode", "roll_number"}, {"mainPages", 32}, {"supplementaryPages", 4}},
       "without_count|roll_number|BOOKLET-|1|0|0|150|70|pdf|NULL|active"},
      {"capitals are not a mode", {{"scanMode", "WITHOUT_COUNT"}, {"namingMode", ""}},
       "with_count|auto_barcode|BOOKLET-|1|2|1|150|70|pdf|NULL|active"},
      {"other naming modes", {{"namingMode", "manual_roll"}},
       "with_count|manual_roll|BOOKLET-|1|2|1|150|70|pdf|NULL|active"},
      {"prefix trimmed", {{"sequencePrefix", " \u3000EXAM-\t"}, {"namingMode", "auto_sequence"}},
       "with_count|auto_sequence|EXAM-|1|2|1|150|70|pdf|NULL|active"},
      {"blank prefix", {{"sequencePrefix", "   "}, {"sequenceNext", 0}},
       "with_count|auto_barcode|BOOKLET-|1|2|1|150|70|pdf|NULL|active"},
      {"sequence kept", {{"sequenceNext", 4294967295u}},
       "with_count|auto_barcode|BOOKLET-|4294967295|2|1|150|70|pdf|NULL|active"},
      {"zero pages", {{"mainPages", 0}, {"supplementaryPages", 0}},
       "with_count|auto_barcode|BOOKLET-|1|1|1|150|70|pdf|NULL|active"},
      {"low JPEG settings", {{"jpegDpi", 90}, {"jpegQuality", 10}},
       "with_count|auto_barcode|BOOKLET-|1|2|1|120|55|pdf|NULL|active"},
      {"high JPEG settings", {{"jpegDpi", 600}, {"jpegQuality", 99}},
       "with_count|auto_barcode|BOOKLET-|1|2|1|300|92|pdf|NULL|active"},
      {"pdf drops the key id", {{"outputFormat", "pdf"}, {"encryptionKeyId", "k1"}},
       "with_count|auto_barcode|BOOKLET-|1|2|1|150|70|pdf|NULL|active"},
      {"qvenc with a blank is pdf", {{"outputFormat", "qvenc "}, {"encryptionKeyId", "k1"}},
       "with_count|auto_barcode|BOOKLET-|1|2|1|150|70|pdf|NULL|active"},
      {"nulls take defaults", {{"scanMode", json()}, {"outputFormat", json()}},
       "with_count|auto_barcode|BOOKLET-|1|2|1|150|70|pdf|NULL|active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A harness for each case keeps the table to one row and the count of sent snapshots at zero
    // before the start.
    test::StationHarness h;
    json args = h.batch_args(c.overrides);
    // A null override removes the member in batch_args; send explicit nulls as given.
    for (const auto& [key, value] : c.overrides.items()) {
      if (value.is_null()) args[key] = nullptr;
    }
    json snap = h.call("start_batch_watch", {{"args", args}});
    // Comparing the full list, not just its first line, also proves that the start wrote a single
    // row.
    EXPECT_EQ(test::probe_lines(h.db_path().string(), kBatchColumns),
              std::vector<std::string>{c.row});
    EXPECT_EQ(snap["watching"], true);
    EXPECT_EQ(snap["activeBatch"]["name"], "Batch A");
    EXPECT_EQ(snap["activeBatch"]["watchDir"], h.watch_dir().string());
    // The snapshot carries the naming mode twice, at the top and inside the batch; both must show
    // the normalised value, not the one sent.
    EXPECT_EQ(snap["namingMode"], snap["activeBatch"]["namingMode"]);
    EXPECT_EQ(h.sent_count(), 0u) << "start answers with its snapshot but sends none";
  }
}

// Refusals come first, while no profile is stored; the same key id is then accepted once its
// profile is in the database.
TEST(StartBatch, EncryptedOutputNeedsAStoredProfile) {
  test::StationHarness h;
  struct Case {
    // Null here means that the argument is left out altogether, not sent as null.
    json key_id;
    std::string error;
  };
  // A blank key id is answered like a missing one. The third message names 'board-2026' without
  // the blanks around it, so the id is trimmed before it is looked up and reported.
  const std::vector<Case> refusals = {
      {json(), "Please select an imported Encryption Profile before starting an encrypted (.qvenc) batch."},
      {"   ", "Please select an imported Encryption Profile before starting an encrypted (.qvenc) batch."},
      {"  board-2026 ", "Selected encryption profile 'board-2026' was not found in local storage."},
  };
  for (const auto& c : refusals) {
    json args = h.batch_args({{"outputFormat", "qvenc"}});
    if (!c.key_id.is_null()) args["encryptionKeyId"] = c.key_id;
    // `invoke` gives the raw reply with its status, which a command expected to fail needs; `call`
    // gives the decoded answer.
    CommandReply reply = h.invoke("start_batch_watch", {{"args", args}});
    EXPECT_EQ(reply.status, Status::kFailed);
    EXPECT_EQ(reply.body, c.error);
  }
  // Checked after all three refusals: the profile is tested before the batch row is written, so a
  // refused start leaves no row and no watch.
  EXPECT_TRUE(test::probe(h.db_path().string(), "SELECT id FROM batches").empty());
  EXPECT_EQ(h.call("get_runtime_snapshot")["watching"], false);

  EncryptionKeyRecord profile;
  profile.key_id = "board-2026";
  profile.org_id = "org";
  profile.org_name = "Board";
  profile.label = "Board (board-2026)";
  // This text is not a PEM key, so the start below succeeds only as long as it asks for a stored
  // profile and does not parse the key.
  profile.public_key_pem = "stored as imported";
  profile.imported_at = "2026-12-13T00:00:00+00:00";
  ASSERT_TRUE(upsert_encryption_key(*h.app().db, profile).ok());
  // The tab and the blank around the id must be gone both for the lookup and in the batch that is
  // answered.
  json snap = h.call("start_batch_watch",
                     {{"args", h.batch_args({{"outputFormat", "qvenc"},
                                             {"encryptionKeyId", "\tboard-2026 "}})}});
  EXPECT_EQ(snap["activeBatch"]["outputFormat"], "qvenc");
  EXPECT_EQ(snap["activeBatch"]["encryptionKeyId"], "board-2026");
}

TEST(StartBatch, CreatesTheWatchFolderWithItsParents) {
  test::StationHarness h;
  // Three levels deep, so creating only the last folder would not be enough.
  const auto deep = h.dir() / "a" / "b" / "raw";
  json snap = h.call("start_batch_watch", {{"args", h.batch_args({{"watchDir", deep.string()}})}});
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(std::filesystem::is_directory(h.out_dir())) << "made when checked, at the start";
  EXPECT_TRUE(std::filesystem::is_empty(h.out_dir())) << "the write check leaves nothing behind";
  EXPECT_EQ(snap["watching"], true);
}

TEST(StartBatch, AWatchFolderThatCannotBeWatchedLeavesTheRunningBatch) {
  test::StationHarness h;
  json first = h.call("start_batch_watch", {{"args", h.batch_args()}});
  // A regular file stands where a parent folder is needed, so the folder "raw" below it cannot be
  // created.
  test::write_bytes(h.dir() / "plain-file", "not a folder");
  CommandReply reply = h.invoke(
      "start_batch_watch",
      {{"args", h.batch_args({{"name", "Batch B"}, {"watchDir", (h.dir() / "plain-file" / "raw").string()}})}});
  EXPECT_EQ(reply.status, Status::kFailed);
  EXPECT_TRUE(reply.body.starts_with("failed to create watch dir ")) << reply.body;
  json now = h.call("get_runtime_snapshot");
  // The watch folder is prepared before the running batch is let go; in the other order this
  // failed start would leave the station watching nothing.
  EXPECT_EQ(now["activeBatch"]["id"], first["activeBatch"]["id"]);
  EXPECT_EQ(now["watching"], true);
  // The row of the failed start stays, as nothing is rolled back after it is written.
  EXPECT_EQ(test::probe_lines(h.db_path().string(), "SELECT name FROM batches ORDER BY name"),
            (std::vector<std::string>{"Batch A", "Batch B"}));
}

// With four main pages expected, a single page leaves the booklet open, which is the state the
// second start has to discard.
TEST(StartBatch, RestartingReplacesTheRunAndDiscardsItsOpenBooklet) {
  test::StationHarness h;
  h.call("start_batch_watch", {{"args", h.batch_args({{"mainPages", 4}})}});
  h.drop_page("p1.png", "BK-100");
  // The start sends no snapshot, so the first one sent is the page's.
  ASSERT_TRUE(h.wait_for_sent(1, std::chrono::seconds(60)));
  ASSERT_EQ(h.last_sent()["activeBooklet"]["identifier"], "BK-100");

  json second = h.call("start_batch_watch", {{"args", h.batch_args({{"name", "Batch B"}})}});
  EXPECT_EQ(second["activeBatch"]["name"], "Batch B");
  EXPECT_EQ(second["activeBooklet"], nullptr);
  EXPECT_EQ(second["latestPreviewPage"], nullptr);
  EXPECT_EQ(second["watching"], true);
  // Both rows stay "active": the stored status does not tell which batch is being watched.
  EXPECT_EQ(test::probe_lines(h.db_path().string(), "SELECT name, status FROM batches ORDER BY name"),
            (std::vector<std::string>{"Batch A|active", "Batch B|active"}));
  // An open booklet has no row in `booklets`, and discarding it must not write one.
  EXPECT_TRUE(test::probe(h.db_path().string(), "SELECT id FROM booklets").empty());
}

TEST(StopBatch, KeepsTheBatchAndItsOpenBookletAndAlwaysAnswers) {
  test::StationHarness h;
  json idle = h.call("stop_batch_watch");
  EXPECT_EQ(idle["watching"], false);
  EXPECT_EQ(idle["activeBatch"], nullptr);
  // Even a stop with nothing to stop sends its snapshot, and the wait below counts on this one.
  EXPECT_EQ(h.sent_count(), 1u);

  h.call("start_batch_watch", {{"args", h.batch_args({{"mainPages", 3}})}});
  h.drop_page("p1.png", "BK-7");
  // Two in total: one from the idle stop above and one from the page, as the start adds none.
  ASSERT_TRUE(h.wait_for_sent(2, std::chrono::seconds(60)));

  json stopped = h.call("stop_batch_watch");
  EXPECT_EQ(stopped["watching"], false);
  EXPECT_EQ(stopped["activeBatch"]["name"], "Batch A");
  EXPECT_EQ(stopped["activeBooklet"]["identifier"], "BK-7");
  // The snapshot answered and the one sent must be equal in every member.
  EXPECT_EQ(h.last_sent(), stopped);
  // A second stop changes nothing, so the whole snapshot must compare equal again, open booklet
  // included.
  EXPECT_EQ(h.call("stop_batch_watch"), stopped);
}

// The batch of `list_batches` with this id.
json listed_batch(test::StationHarness& h, const json& id) {
  for (const json& batch : h.call("list_batches")) {
    if (batch["id"] == id) return batch;
  }
  // A null answer makes the callers' checks of "resumable" or "pagesWaiting" fail as plain
  // mismatches, since looking up a member of a null value gives null.
  return nullptr;
}

// Batch A is replaced before it gets a page and Batch B is the one watched, which sets up both the
// "no open booklet" and the "watched already" refusal.
TEST(ResumeBatch, RefusesWhatCannotBeResumedAndSaysWhy) {
  test::StationHarness h;
  const json running = h.call("start_batch_watch", {{"args", h.batch_args({{"mainPages", 4}})}});
  const json id = running["activeBatch"]["id"];
  json idle = h.call("start_batch_watch", {{"args", h.batch_args({{"name", "Batch B"}})}});
  // Despite the name, this is the id of the batch being watched.
  const json idle_id = idle["activeBatch"]["id"];
  h.drop_page("p1.png", "BK-1");
  ASSERT_TRUE(h.wait_for_sent(1, std::chrono::seconds(60)));

  const struct {
    json args;
    Status status;
    std::string answer;
  } cases[] = {
      {json::object(), Status::kInvalidArgs, "batchId"},
      {{{"batchId", "no-such-batch"}}, Status::kFailed, "batch no-such-batch not found"},
      {{{"batchId", id}}, Status::kFailed, "batch Batch A has no open booklet to resume"},
      {{{"batchId", idle_id}}, Status::kFailed, "batch Batch B is being watched already"},
  };
  // The loop runs on one harness, so each refusal must also leave the state that the next case
  // relies on.
  for (const auto& c : cases) {
    CommandReply reply = h.invoke("resume_batch_watch", c.args);
    EXPECT_EQ(reply.status, c.status) << c.args;
    EXPECT_NE(reply.body.find(c.answer), std::string::npos) << reply.body;
  }
  EXPECT_EQ(listed_batch(h, idle_id)["resumable"], false);  // watched
  EXPECT_EQ(listed_batch(h, id)["resumable"], false);       // given up when B started
  // After four refusals Batch B is still the active one.
  EXPECT_EQ(h.call("get_runtime_snapshot")["activeBatch"]["id"], idle_id);
}

// The record follows the operator's commands too, and a resume brings back what is still
// there: previews made again, a page whose file went left out and told, the others numbered
// again, the batch watched again with its rules.
TEST(ResumeBatch, BringsBackTheRecordedPagesWhoseFilesAreStillThere) {
  test::StationHarness h;
  const json started =
      h.call("start_batch_watch", {{"args", h.batch_args({{"mainPages", 5},
                                                          {"namingMode", "auto_sequence"},
                                                          {"sequencePrefix", "BK-"},
                                                          {"sequenceNext", 9}})}});
  const json id = started["activeBatch"]["id"];
  // Pages of different content (a batch takes each content once), each with its own code.
  for (int i = 1; i <= 4; ++i) h.drop_page("p" + std::to_string(i) + ".png", "C" + std::to_string(i));
  // All four pages must be in before the undo; otherwise it would take back a different page than
  // p4.
  ASSERT_TRUE(h.wait_for_sent(4, std::chrono::seconds(120)));
  ASSERT_EQ(h.last_sent()["activeBooklet"]["pages"].size(), 4u);
  // Takes p4 out of the booklet but leaves its file in the watch folder, where the resume finds it
  // again.
  h.call("undo_last_page");
  // Raises the booklet's closing count from 5 + 1 to 5 + 2 pages; the resume must bring this back
  // too.
  h.call("set_supplementary_count", {{"count", 2}});
  h.call("stop_batch_watch");

  json listed = listed_batch(h, id);
  EXPECT_EQ(listed["resumable"], true);
  // Four pages dropped less the one undone.
  EXPECT_EQ(listed["pagesWaiting"], 3);
  // Still a Batch as before, with the two fields added.
  EXPECT_EQ(listed["name"], "Batch A");
  EXPECT_EQ(listed["mainPages"], 5);

  // Of the recorded p1, p2 and p3, only p1 and p3 can now be brought back.
  std::filesystem::remove(h.watch_dir() / "p2.png");
  // Saved while nothing watched, and a file from long before the batch.
  h.drop_page("p10.png", "C10");
  // Its time is set back 30 days below, so that it counts as older than the batch and is not
  // reported as a page left out.
  test::make_page_file(h.watch_dir() / "old.png", "OLD");
  std::filesystem::last_write_time(h.watch_dir() / "old.png",
                                   std::filesystem::file_time_type::clock::now() -
                                       std::chrono::hours(24 * 30));
  json resumed = h.call("resume_batch_watch", {{"batchId", id}});
  EXPECT_EQ(resumed["watching"], true);
  EXPECT_EQ(resumed["activeBatch"]["id"], id);
  const json& booklet = resumed["activeBooklet"];
  // Sequence number 9 padded to three digits; the resumed booklet keeps it instead of drawing the
  // next one.
  EXPECT_EQ(booklet["identifier"], "BK-009");
  EXPECT_EQ(booklet["supplementaryCount"], 2);
  ASSERT_EQ(booklet["pages"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Indexes start at 1 and close the gap: p3, recorded as page 3, is now page 2.
    EXPECT_EQ(booklet["pages"][i]["pageIndex"], i + 1);
    EXPECT_TRUE(booklet["pages"][i]["previewDataUrl"].is_string());
  }
  EXPECT_EQ(booklet["pages"][1]["sourcePath"], (h.watch_dir() / "p3.png").string());
  EXPECT_EQ(resumed["latestPreviewPage"], booklet["pages"][1]);
  json missing = h.wait_for_notice("page_missing", std::chrono::seconds(5));
  ASSERT_TRUE(missing.is_object());
  EXPECT_EQ(missing["level"], "warning");
  EXPECT_NE(missing["message"].get<std::string>().find("p2.png"), std::string::npos);
  EXPECT_EQ(listed_batch(h, id)["resumable"], false);  // watched now
  // In none of the batch's booklets: the undone page and the page saved while stopped.
  json not_taken = h.wait_for_notice("pages_not_taken", std::chrono::seconds(5));
  ASSERT_TRUE(not_taken.is_object());
  const std::string told = not_taken["message"];
  EXPECT_NE(told.find("2 page files"), std::string::npos) << told;
  // p4 must come before p10, where plain text order would put p10 first.
  EXPECT_NE(told.find("p4.png, p10.png"), std::string::npos) << told;
  for (const char* not_told : {"p1.png", "p2.png", "p3.png", "old.png"}) {
    // The names are searched with their extension, so "p1.png" does not match inside "p10.png".
    EXPECT_EQ(told.find(not_told), std::string::npos) << not_told << ": " << told;
  }

  // The resumed booklet goes on: it closes at its count (5 + 2 x 1 = 7) with new pages.
  for (int i = 5; i <= 9; ++i) h.drop_page("p" + std::to_string(i) + ".png", "C" + std::to_string(i));
  // Two pages kept and p5 to p9 make the seven that close the booklet. Its row is written only on
  // closing, so the loop polls for it, about a minute at most (600 waits of 100 ms).
  bool written = false;
  for (int i = 0; i < 600 && !written; ++i) {
    written = !test::probe(h.db_path().string(), "SELECT id FROM booklets").empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(test::probe_lines(h.db_path().string(), "SELECT identifier, actual_pages FROM booklets"),
            (std::vector<std::string>{"BK-009|7"}));
}

}  // namespace
}  // namespace qv
