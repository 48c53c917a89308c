/*
 * Runs trigger_sync_now against a local upload server and a station database in a temporary
 * folder, then checks three records of the same run: the summary it returns, the requests the
 * server received and the booklet rows on disk. The fixture stores a key in the shared secret
 * service and writes the server's address into the settings before a test adds booklets and starts
 * a run. Tests bend the server's replies through prepare, put and commit handlers, which decide
 * how far each booklet gets. Rows are read from the database file by a probe and compared as
 * joined text, so a change of column order or error wording shows up here.
 */
#include "sync/sync_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/startup.h"
#include "support/closing_server.h"
#include "support/files.h"
#include "support/secret_service.h"
#include "support/sqlite_probe.h"
#include "support/sync_rows.h"
#include "support/temp_dir.h"
#include "support/upload_server.h"
#include "sync/credential_store.h"

namespace qv::sync {
namespace {

using test::UploadServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kKey = "qv_live_sync-run-key";

using test::hash_of;
using test::time_at;

// The contentHash of every prepare the server received, in order.
std::vector<std::string> prepared_hashes(const UploadServer& server) {
  std::vector<std::string> hashes;
  for (const auto& request : server.requests_to(UploadServer::kPreparePath)) {
    // Each prepare is read as carrying one booklet, in items[0]. If a request ever carried
    // several, the others would go unnoticed here.
    hashes.push_back(request.json()["items"][0]["contentHash"].get<std::string>());
  }
  return hashes;
}

// The same hash for a single request, so that a handler can tell which booklet it is answering.
std::string prepared_hash(const UploadServer::Exchange& prepare) {
  return prepare.json()["items"][0]["contentHash"].get<std::string>();
}

// Each test gets its own folder, server and database, but the secret service is one instance
// shared by all of them, which is why SetUp clears it first.
class SyncRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::SecretService::instance(); }

  void SetUp() override {
    // Whatever item an earlier test left, written by this station or by another program.
    test::SecretService::instance().clear_api_key();
    auto key = store_api_key(kKey);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a key
    // or an address.
    ASSERT_TRUE(key.ok()) << key.error().full_text();
    db_ = test::open_sync_station(dir_.path());
    ASSERT_TRUE(db::set_setting(*db_, "api_base_url", server_.base_url()).ok());
  }

  // Booklet n with a real file, `status` and updated_at time_at(n).
  Booklet add_booklet(int n, const std::string& status = "ready") {
    // The number goes into the file's bytes, so booklets differ in content and a contentHash
    // identifies one of them.
    const Booklet k =
        test::stored_booklet(dir_.path(), n, status, "%PDF booklet " + std::to_string(n));
    // EXPECT and not ASSERT, because the fatal macros return without a value and so compile only
    // in functions that return void.
    EXPECT_TRUE(db::upsert_booklet(*db_, k).ok());
    return k;
  }

  // "status|sync_attempts|last_sync_error|remote_sheet_id" of booklet n, NULL as "NULL".
  std::string row(int n) const {
    // Reads the file by its path and not through db_, so the test sees what was really written. A
    // missing booklet gives an empty string, which matches no expected row.
    const auto lines = test::probe_lines(
        (dir_ / "scanner.db").string(),
        "SELECT status, sync_attempts, last_sync_error, remote_sheet_id FROM booklets "
        "WHERE id = 'bk-" +
            std::to_string(n) + "'");
    return lines.empty() ? "" : lines.front();
  }

  std::vector<std::string> all_rows() const {
    // Every column is taken, so comparing two snapshots also catches a change in a column that
    // row() leaves out.
    return test::probe_lines((dir_ / "scanner.db").string(), "SELECT * FROM booklets ORDER BY id");
  }

  Result<SyncSummary> run(const HttpLimits& limits = {}) { return trigger_sync_now(*db_, limits); }

  // Members are destroyed in reverse order: the fixture lets go of the database first, then the
  // server goes, and the folder that holds the files goes last.
  test::TempDir dir_;
  UploadServer server_;
  std::shared_ptr<db::Database> db_;
};

using test::expect_summary;

// Three reasons not to be picked: already synced, still scanning, and ready but without a digest.
TEST_F(SyncRunTest, NothingWaitingAnswersZerosWithoutARequest) {
  add_booklet(1, "synced");
  add_booklet(2, "scanning");
  Booklet no_digest = add_booklet(3);
  no_digest.sha256.reset();
  ASSERT_TRUE(db::upsert_booklet(*db_, no_digest).ok());

  expect_summary(run(), R"({"attempted":0,"synced":0,"skipped":0,"failed":0})");
  EXPECT_TRUE(server_.requests().empty());
}

// A second run asked for while one is on its way is refused at once, and every booklet is
// uploaded once: two runs would have picked the same waiting booklets.
TEST_F(SyncRunTest, ARunAskedForDuringAnotherIsRefusedAndEachBookletGoesOnce) {
  for (int n = 1; n <= 3; ++n) add_booklet(n);
  // first_prepare tells the test that the first run has reached the server; release lets that run
  // go on.
  std::promise<void> first_prepare;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  server_.on_prepare([&](const UploadServer::Exchange& prepare) {
    // exchange returns the old value, so just the first prepare sees false and waits. Setting
    // first_prepare a second time would throw.
    if (!held.exchange(true)) {
      first_prepare.set_value();
      // The limit keeps a failing test from holding the server's handler for good.
      released.wait_for(std::chrono::seconds(30));
    }
    return server_.upload_reply(prepare);
  });
  // Empty until the thread assigns it. It is read after join, which orders that write before the
  // read.
  std::optional<Result<SyncSummary>> first;
  std::thread running([&] { first = run(); });
  ASSERT_EQ(first_prepare.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);

  // The first run is held inside its prepare at this point, so the two overlap by construction and
  // not by luck of timing.
  auto second = run();
  // Must come before join, or the join would wait until the handler's 30 seconds ran out.
  release.set_value();
  running.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, kSyncInProgress);
  ASSERT_TRUE(first && first->ok()) << (first ? first->error().full_text() : "no run");
  EXPECT_EQ((*first)->synced, 3u);
  // Three of each request for three booklets: the refused run added none.
  EXPECT_EQ(server_.requests_to(UploadServer::kPreparePath).size(), 3u);
  EXPECT_EQ(server_.puts().size(), 3u);
  EXPECT_EQ(server_.requests_to(UploadServer::kCommitPath).size(), 3u);
  // Once it is over, the next run may start: it finds nothing left to send.
  auto after = run();
  ASSERT_TRUE(after.ok()) << after.error().full_text();
  EXPECT_EQ(after->attempted, 0u);
}

TEST_F(SyncRunTest, QuarantinedBookletIsNeverSent) {
  add_booklet(1, "quarantine");
  add_booklet(2);
  // Taken before the run, so the later comparison shows that neither the status, the attempts nor
  // the error was touched.
  const auto quarantined_before = row(1);

  expect_summary(run(), R"({"attempted":1,"synced":1,"skipped":0,"failed":0})");
  EXPECT_THAT(prepared_hashes(server_), ElementsAre(hash_of(2)));
  EXPECT_EQ(row(1), quarantined_before);
  EXPECT_EQ(row(2), "synced|0|NULL|sheet-" + hash_of(2));
}

TEST_F(SyncRunTest, ThirtyWaitingTakeTwoRunsOldestFirst) {
  // Booklet 0 is the oldest. A run takes at most 25, so the first one covers 0 to 24 and leaves 25
  // to 29 untouched.
  for (int n = 0; n < 30; ++n) add_booklet(n);
  server_.on_prepare([](const UploadServer::Exchange&) {
    return UploadServer::Reply{503, "busy"};
  });

  expect_summary(run(), R"({"attempted":25,"synced":0,"skipped":0,"failed":25})");
  std::vector<std::string> first;
  for (int n = 0; n < 25; ++n) first.push_back(hash_of(n));
  EXPECT_THAT(prepared_hashes(server_), ElementsAreArray(first));
  EXPECT_EQ(row(24), "failed|1|prepare failed (503 Service Unavailable): busy|NULL");
  EXPECT_EQ(row(25), "ready|0|NULL|NULL");

  server_.on_prepare(
      [this](const UploadServer::Exchange& request) { return server_.upload_reply(request); });
  expect_summary(run(), R"({"attempted":25,"synced":25,"skipped":0,"failed":0})");
  // The server keeps the requests of both runs, so the expected list starts with the first 25. The
  // second run sends the five untried booklets before the ones that failed, then fills up with 0
  // to 19: 5 + 20 = 25, which leaves 20 to 24 as they were.
  std::vector<std::string> second = first;
  for (int n = 25; n < 30; ++n) second.push_back(hash_of(n));
  for (int n = 0; n < 20; ++n) second.push_back(hash_of(n));
  EXPECT_THAT(prepared_hashes(server_), ElementsAreArray(second));
  // The one attempt is the earlier failure. A success clears the error but does not add to or
  // reset the count, so booklet 29, which never failed, shows 0.
  EXPECT_EQ(row(19), "synced|1|NULL|sheet-" + hash_of(19));
  EXPECT_EQ(row(20), "failed|1|prepare failed (503 Service Unavailable): busy|NULL");
  EXPECT_EQ(row(29), "synced|0|NULL|sheet-" + hash_of(29));
}

TEST_F(SyncRunTest, FailuresCountAttemptsAndASuccessClearsTheError) {
  add_booklet(1);
  // The order of the cases matters: all of them run on the same booklet, and each expected row
  // builds on the one before. Attempts go 1, 2, 3 over the three failures, then stay at 3 once
  // SKIPPED marks the booklet synced with an empty sheet id, not NULL.
  const struct {
    UploadServer::Reply prepare;
    std::string summary;
    std::string row;
  } runs[] = {
      {{500, "boom"},
       R"({"attempted":1,"synced":0,"skipped":0,"failed":1})",
       "failed|1|prepare failed (500 Internal Server Error): boom|NULL"},
      {{200, "[]"},
       R"({"attempted":1,"synced":0,"skipped":0,"failed":1})",
       "failed|2|error decoding response body|NULL"},
      {{200, UploadServer::prepare_reply("DUPLICATE", "s", "", "already graded")},
       R"({"attempted":1,"synced":0,"skipped":0,"failed":1})",
       "failed|3|prepare rejected item (DUPLICATE): already graded|NULL"},
      {{200, UploadServer::prepare_reply("SKIPPED")},
       R"({"attempted":1,"synced":0,"skipped":1,"failed":0})",
       "synced|3|NULL|"},
      {{200, UploadServer::prepare_reply("SKIPPED")},
       R"({"attempted":0,"synced":0,"skipped":0,"failed":0})",
       "synced|3|NULL|"},
  };
  for (const auto& r : runs) {
    server_.on_prepare([reply = r.prepare](const UploadServer::Exchange&) { return reply; });
    expect_summary(run(), r.summary);
    EXPECT_EQ(row(1), r.row);
  }
  // Five runs but four requests, all of them prepares: the last run found the booklet already
  // synced and never asked the server.
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(SyncRunTest, UnconfiguredStationChangesNothing) {
  add_booklet(1);
  // A failed booklet waits for a run just as a ready one does, so both would be sent if the
  // station were configured.
  add_booklet(2, "failed");
  const auto before = all_rows();
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* message;
  } cases[] = {
      {"no key", [] { ASSERT_TRUE(clear_api_key().ok()); },
       "Station is not paired with an Quorvane Org API Key."},
      {"blank key", [] { test::SecretService::instance().store_api_key_raw("  \t "); },
       "Station is not paired with an Quorvane Org API Key."},
      {"empty URL",
       [this] {
         // The case before left a blank key, which would be reported in place of the address.
         // Storing a good key leaves the empty URL as the one thing missing.
         test::SecretService::instance().clear_api_key();
         ASSERT_TRUE(store_api_key(kKey).ok());
         ASSERT_TRUE(db::set_setting(*db_, "api_base_url", "").ok());
       },
       "Quorvane API URL is not configured."},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto summary = run();
    ASSERT_FALSE(summary.ok()) << c.name;
    EXPECT_EQ(summary.error().message, c.message) << c.name;
  }
  // One comparison after all three cases: a refused run counts no attempt and records no error on
  // a booklet.
  EXPECT_EQ(all_rows(), before);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SyncRunTest, DroppedAndSlowRequestsAreRecordedAndTheRunGoesOn) {
  // Each booklet has its own fate: 1 loses its upload connection, 2 waits too long for its
  // prepare, 3 goes through, 4 loses the body of its upload reply and 5 that of its commit reply.
  for (int n = 1; n <= 5; ++n) add_booklet(n);
  test::ClosingServer closing;
  server_.on_prepare([this, &closing](const UploadServer::Exchange& request) {
    UploadServer::Reply reply = server_.upload_reply(request);
    const std::string hash = prepared_hash(request);
    // The upload of booklet 1 goes where the connection closes before any reply.
    if (hash == hash_of(1)) {
      // Just the upload address changes; the prepare itself succeeds, so the failure belongs to
      // the upload step.
      reply.body = UploadServer::prepare_reply("UPLOAD", "sheet-1", closing.url("/storage/1"));
    }
    // Far past the run's total limit; the server cuts the wait short when it stops.
    if (hash == hash_of(2)) reply.delay = std::chrono::seconds(30);
    return reply;
  });
  // Replies whose bodies are cut off after their status: booklet 4's upload and booklet 5's
  // commit.
  server_.on_put([](const UploadServer::Exchange& request) {
    UploadServer::Reply reply{200, ""};
    // The status 200 still arrives, and that is enough: booklet 4 is committed and ends up synced
    // although the reply's body is lost.
    reply.drop = request.path == std::string(UploadServer::kStoragePrefix) + "ROLL-4.pdf";
    return reply;
  });
  server_.on_commit([](const UploadServer::Exchange& request) {
    // The default prepare reply names a sheet after the content hash, so the sheet id tells which
    // booklet is being committed.
    if (request.json()["sheetId"] == "sheet-" + hash_of(5)) {
      return UploadServer::Reply::dropped(500);
    }
    return UploadServer::Reply{200, "{}"};
  });

  HttpLimits limits;
  // Applies to the other requests too, so their local replies must arrive within half a second.
  limits.total = std::chrono::milliseconds(500);
  expect_summary(run(limits), R"({"attempted":5,"synced":2,"skipped":0,"failed":3})");
  EXPECT_EQ(row(1), "failed|1|network error uploading PDF to GCS signed URL|NULL");
  EXPECT_EQ(row(2), "failed|1|network error during upload/prepare|NULL");
  EXPECT_EQ(row(3), "synced|0|NULL|sheet-" + hash_of(3));
  EXPECT_EQ(row(4), "synced|0|NULL|sheet-" + hash_of(4));
  // Nothing follows the colon because the body was cut off; the status alone decides the failure.
  EXPECT_EQ(row(5), "failed|1|commit failed (500 Internal Server Error): |NULL");
  // Booklets 3, 4 and 5 reach the commit; 1 and 2 fail before it.
  EXPECT_EQ(server_.requests_to(UploadServer::kCommitPath).size(), 3u);
  // One connection means the failed upload was not tried again within the run.
  EXPECT_EQ(closing.closed(), 1);
}

TEST_F(SyncRunTest, ARowThatCannotBeWrittenDoesNotEndTheRun) {
  add_booklet(1);
  add_booklet(2);
  // Created after the booklets are stored. From here on every UPDATE of booklet 1 aborts, while
  // booklet 2 can still be written.
  test::probe((dir_ / "scanner.db").string(),
              "CREATE TRIGGER refuse_bk1 BEFORE UPDATE ON booklets WHEN OLD.id = 'bk-1' "
              "BEGIN SELECT RAISE(ABORT, 'row locked by test'); END");

  // The summary counts what the server accepted, so booklet 1 is counted as synced although its
  // row keeps the old status.
  expect_summary(run(), R"({"attempted":2,"synced":2,"skipped":0,"failed":0})");
  EXPECT_EQ(row(1), "ready|0|NULL|NULL");
  EXPECT_EQ(row(2), "synced|0|NULL|sheet-" + hash_of(2));
}

TEST_F(SyncRunTest, TheKeyIsInNoFileOfTheDataFolder) {
  add_booklet(1);
  server_.on_prepare([](const UploadServer::Exchange&) { return UploadServer::Reply{401, ""}; });
  // A booklet that fails, here with a 401, does not make the run itself an error.
  ASSERT_TRUE(run().ok());
  // Shows that the run did use the key, so its absence from the files below means something.
  EXPECT_EQ(server_.requests().front().header("Authorization"), std::string("Bearer ") + kKey);
  // The database, its write-ahead log and anything else the station left in its folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    // The iterator also yields directories, which have no bytes to search.
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::read_bytes(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace qv::sync
