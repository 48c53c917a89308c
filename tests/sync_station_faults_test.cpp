// Faults around the sync runs of a paired station: a pairing attempt whose bootstrap fails
// in every way keeps the pairing the runs use, and the real station records faults at each
// step of a run and heals them on the next, never sending a booklet where a redirect points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/closing_server.h"
#include "support/files.h"
#include "support/org_server.h"
#include "support/secret_service.h"
#include "support/sqlite_probe.h"
#include "support/station_process.h"
#include "support/sync_rows.h"
#include "support/temp_dir.h"
#include "support/upload_server.h"
#include "sync/credential_store.h"
#include "sync/http_client.h"
#include "sync/pairing.h"
#include "sync/sync_run.h"

namespace qv::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::add_booklet;
using test::ClosingServer;
using test::expect_summary;
using test::file_bytes;
using test::open_sync_station;
using test::summary;
using test::UploadServer;

constexpr const char* kKey = "qv_live_sync-faults-key";
using test::kFaultBody;
// kSlow has to be longer than kLimit, or the slow and stalled replies would arrive in time and
// cause no fault.
constexpr auto kLimit = test::kFaultLimit;
constexpr auto kSlow = test::kFaultSlow;

// The keyring outlives each test, so it is cleared again after the suite, even when a failed
// assertion ended a test before its own clean-up.
class StationSyncFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::SecretService::instance(); }
  static void TearDownTestSuite() { test::SecretService::instance().clear_api_key(); }
};

// The settings and both cached lists, as rows.
std::vector<std::string> pairing_rows(const std::string& db_path) {
  auto rows = test::probe_lines(db_path, "SELECT key || '=' || value FROM settings ORDER BY key");
  for (const char* table : {"cached_papers", "cached_centers"}) {
    for (auto& line : test::probe_lines(db_path, std::string("SELECT * FROM ") + table)) {
      // The parentheses make a std::string first; two plain character pointers cannot be added.
      // The table name keeps a paper from passing for a centre.
      rows.push_back(table + (": " + line));
    }
  }
  return rows;
}

// Pairing again with a server whose bootstrap fails leaves the pairing in use as it was: the
// key, the server address, the organisation and its lists; the next sync run goes where it
// went before, with the key it had.
TEST_F(StationSyncFaults, AFailedBootstrapKeepsThePairingTheRunsUse) {
  test::SecretService& keyring = test::SecretService::instance();
  // Differs from kKey, so a key replaced by the failed attempt would show.
  constexpr const char* kNewKey = "qv_live_other-station-key";
  // The healthy server of the first pairing. Its answers are set once here and serve every case of
  // the loop.
  test::OrgServer home;
  home.start();
  home.answer("GET", "/v1/scanner/bootstrap",
              {.status = 200, .body = test::bootstrap_reply("Home").dump()});
  home.answer("POST", UploadServer::kPreparePath,
              {.status = 200,
               .body = UploadServer::prepare_reply(
                   "UPLOAD", "sheet-1", home.url("/storage/ROLL-1.pdf?X-Goog-Signature=1"))});
  home.answer("PUT", "/storage/ROLL-1.pdf", {.status = 200, .body = ""});
  home.answer("POST", UploadServer::kCommitPath, {.status = 200, .body = "{}"});

  test::OrgServer faulty;
  faulty.start();
  // Three servers that close the connection at different points: before any reply, within the
  // status line and within the headers. The client gets no complete reply head from any of them.
  ClosingServer closes;
  ClosingServer cuts_status([](const std::string&) { return ClosingServer::status_line_cut(); });
  ClosingServer cuts_headers([](const std::string&) { return ClosingServer::headers_cut(); });
  // A complete reply that names another organisation, so anything kept from a slow or cut-off
  // bootstrap would differ from the rows of "Home".
  const std::string valid = test::bootstrap_reply("Elsewhere").dump();
  const std::string invalid = "invalid bootstrap JSON from Quorvane";
  // Builds the message for an error status, such as "failed (503 Service Unavailable): " followed
  // by the body.
  auto failed = [](int code) {
    return "Quorvane bootstrap failed (" + status_text(code) + "): " + kFaultBody;
  };
  // Where the fault falls decides the message. Before the headers are complete it is a network
  // error. After them the status rules: a 200 with a cut or stalled body is invalid JSON, and a
  // 503 with a cut body is still reported as a 503, with nothing after the colon.
  const struct {
    std::string kind;
    std::string base;  // the faulty stand-in's when empty
    test::OrgServer::Reply reply;
    std::string message;  // "network error calling" and the URL when empty
  } cases[] = {
      {"500", "", {.status = 500, .body = kFaultBody}, failed(500)},
      {"502", "", {.status = 502, .body = kFaultBody}, failed(502)},
      {"503", "", {.status = 503, .body = kFaultBody}, failed(503)},
      {"slow", "", {.status = 200, .body = valid, .delay = kSlow}, ""},
      {"closed before any reply", closes.url(""), {}, ""},
      {"closed in the status line", cuts_status.url(""), {}, ""},
      {"closed mid-headers", cuts_headers.url(""), {}, ""},
      {"200 closed mid-body", "", {.status = 200, .body = valid, .drop_mid_body = true}, invalid},
      {"503 closed mid-body",
       "",
       {.status = 503, .body = kFaultBody, .drop_mid_body = true},
       "Quorvane bootstrap failed (503 Service Unavailable): "},
      {"200 stalled mid-body",
       "",
       {.status = 200, .body = valid, .stall_mid_body = kSlow},
       invalid},
      {"malformed JSON", "", {.status = 200, .body = valid.substr(0, valid.size() / 2)}, invalid},
      {"HTML page", "", {.status = 200, .body = "<html>maintenance</html>"}, invalid},
      {"empty body", "", {.status = 200, .body = ""}, invalid},
      {"org not an object",
       "",
       {.status = 200,
        .body = R"({"ok":true,"org":"Elsewhere","scanningCenters":[],)"
                R"("questionPapers":[],"maxPdfBytes":1,"maxBatchSize":1})"},
       invalid},
      {"lists missing",
       "",
       {.status = 200,
        .body = R"({"ok":true,"org":{"orgId":"o","name":"E","isBoard":false,)"
                R"("studentNameSource":"s"},"maxPdfBytes":1,"maxBatchSize":1})"},
       invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("bootstrap: " + c.kind);
    // Each case starts with no key, a new folder and a new database, so it cannot pass on the
    // pairing of an earlier one. The servers are shared and keep their records.
    keyring.clear_api_key();
    test::TempDir dir;
    auto db = open_sync_station(dir.path());
    // Gives the sync run at the end of the case something to send.
    add_booklet(*db, dir.path(), 1, "ready");
    const std::string db_path = (dir / "scanner.db").string();
    auto paired = pair_station(*db, home.url(""), kKey);
    ASSERT_TRUE(paired.ok()) << paired.error().full_text();
    // Taken after the good pairing and before the failing one, so any setting or list the second
    // attempt wrote would show as a difference.
    const auto pairing_before = pairing_rows(db_path);
    const auto booklet_before = test::probe_lines(db_path, "SELECT * FROM booklets");

    const std::string base = c.base.empty() ? faulty.url("") : c.base;
    // Set just for cases that call the faulty server; the others go to a closing server that needs
    // no answer.
    if (c.base.empty()) faulty.answer("GET", "/v1/scanner/bootstrap", c.reply);
    // The short limit ends the slow and stalled cases. The first pairing above runs with the
    // default limits.
    auto again = pair_station(*db, base, kNewKey, {.total = kLimit});
    ASSERT_FALSE(again.ok());
    // The network error names the full URL, which depends on the server's port, so it is put
    // together here and not in the table.
    EXPECT_EQ(again.error().message, c.message.empty()
                                         ? "network error calling " + base + "/v1/scanner/bootstrap"
                                         : c.message);
    EXPECT_EQ(keyring.lookup_api_key(), kKey);
    EXPECT_EQ(pairing_rows(db_path), pairing_before);
    EXPECT_EQ(test::probe_lines(db_path, "SELECT * FROM booklets"), booklet_before);

    // The home server's record grows over all the cases, so this case's requests are found by
    // counting from here.
    const std::size_t home_before = home.received().size();
    expect_summary(trigger_sync_now(*db, {.total = kLimit}), summary(1, 1, 0, 0));
    EXPECT_EQ(test::probe_lines(db_path,
                                "SELECT status, sync_attempts, last_sync_error, "
                                "remote_sheet_id FROM booklets"),
              std::vector<std::string>{"synced|0|NULL|sheet-1"});
    const auto received = home.received();
    // One booklet takes three requests in this order: prepare, PUT, commit.
    ASSERT_EQ(received.size(), home_before + 3);
    // The prepare went to the old address with the old key, although the failed attempt was given
    // a new one of each.
    EXPECT_EQ(received[home_before].header("Authorization"), std::string("Bearer ") + kKey);
    // The second of the three is the PUT, whose body must be the whole file.
    EXPECT_EQ(received[home_before + 1].body, file_bytes(1));
  }
  std::printf("sync faults injected at bootstrap: %zu\n", std::size(cases));
  keyring.clear_api_key();
}

// The real station: a signed URL that redirects elsewhere fails that booklet's upload and
// sends nothing there; another booklet's refused commit and a third's storage reply cut off
// in its headers are recorded; the next run, with the server healthy, uploads all three, and
// a third run finds nothing to send.
TEST_F(StationSyncFaults, TheStationRecordsFaultsAndHealsThemOnTheNextRun) {
  // The station must start without a key, so the one it uses comes from the pair_station call
  // below.
  test::SecretService::instance().clear_api_key();
  test::TempDir dir;
  // The station owns this subfolder; the booklet files and the log are placed outside it.
  const fs::path data = dir / "data";
  {
    // The inner block drops this process's hold on the database before the station opens the same
    // folder.
    auto db = open_sync_station(data);
    add_booklet(*db, dir.path(), 1, "ready");
    add_booklet(*db, dir.path(), 2, "ready");
    add_booklet(*db, dir.path(), 3, "ready");
  }
  ClosingServer cut_storage([](const std::string&) { return ClosingServer::headers_cut(); });
  test::OrgServer elsewhere;
  elsewhere.start();
  // Would accept the PUT with a 200, so a client that followed the redirect would go on to the
  // commit and leave a request in this server's record.
  elsewhere.answer("PUT", "/storage/taken.pdf", {.status = 200, .body = ""});
  test::OrgServer org;
  org.start();
  // Builds the prepare reply for booklet n; with cut set, the signed URL points at the server that
  // closes within its headers.
  const auto prepare = [&](int n, bool cut = false) {
    const std::string path = "/storage/ROLL-" + std::to_string(n) + ".pdf?X-Goog-Signature=s";
    return test::OrgServer::Reply{
        .status = 200,
        .body = UploadServer::prepare_reply("UPLOAD", "sheet-" + std::to_string(n),
                                            cut ? cut_storage.url(path) : org.url(path))};
  };
  org.answer("GET", "/v1/scanner/bootstrap",
             {.status = 200, .body = test::bootstrap_reply("Home").dump()});
  // First run: booklet 1's signed URL redirects, booklet 2's commit is refused, booklet 3's
  // storage closes the connection in the middle of its reply's headers.
  org.answer("POST", UploadServer::kPreparePath, prepare(1));
  org.answer("POST", UploadServer::kPreparePath, prepare(2));
  org.answer("POST", UploadServer::kPreparePath, prepare(3, true));
  org.answer(
      "PUT", "/storage/ROLL-1.pdf",
      {.status = 302, .body = "", .headers = {{"Location", elsewhere.url("/storage/taken.pdf")}}});
  // Set once and used by both runs: booklet 2's file is accepted each time, and just its commit is
  // refused at first.
  org.answer("PUT", "/storage/ROLL-2.pdf", {.status = 200, .body = ""});
  // Booklet 2 is the one that gets as far as a commit in the first run, since the uploads of 1 and
  // 3 fail.
  org.answer("POST", UploadServer::kCommitPath, {.status = 503, .body = "read only"});

  const fs::path log = dir / "station.log";
  test::StationProcess station(data, log, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(station.running()) << test::read_bytes(log);
  const auto call = [&](const std::string& name, const json& args = json::object()) {
    const auto answer = station.invoke(name, args);
    EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
    // Another status gives a null value, so the caller's comparison fails instead of the parser
    // throwing on an error text.
    return answer.status == 200 ? json::parse(answer.body) : json();
  };
  const std::string db_path = (data / "scanner.db").string();
  // Reads the database file while the station is running, so the rows show what it has already
  // written.
  const auto rows = [&] {
    return test::probe_lines(db_path,
                             "SELECT id, status, sync_attempts, last_sync_error, remote_sheet_id "
                             "FROM booklets ORDER BY id");
  };
  // Gives the station both the address and the key; the runs below depend on it.
  EXPECT_EQ(call("pair_station", {{"apiBaseUrl", org.url()}, {"apiKey", kKey}})["paired"], true);

  EXPECT_EQ(call("trigger_sync_now"),
            (json{{"attempted", 3}, {"synced", 0}, {"skipped", 0}, {"failed", 3}}));
  // Each fault leaves one attempt, its own message and no sheet id. The redirect counts as a
  // failed upload, and its empty body leaves nothing after the colon.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "bk-1|failed|1|GCS upload failed (302 Found): |NULL",
                        "bk-2|failed|1|commit failed (503 Service Unavailable): read only|NULL",
                        "bk-3|failed|1|network error uploading PDF to GCS signed URL|NULL"}));
  // One connection for booklet 3, so the broken upload was not repeated within the run.
  EXPECT_EQ(cut_storage.closed(), 1);
  EXPECT_TRUE(elsewhere.received().empty()) << "the PUT followed the redirect";

  // Healthy: oldest first, so booklet 1 comes before booklet 2 again.
  org.answer("POST", UploadServer::kPreparePath, prepare(1));
  org.answer("POST", UploadServer::kPreparePath, prepare(2));
  // Booklet 3 now gets an address on the healthy server in place of the one that cuts its replies.
  org.answer("POST", UploadServer::kPreparePath, prepare(3));
  // Takes over from the redirect that this path answered with in the first run.
  org.answer("PUT", "/storage/ROLL-1.pdf", {.status = 200, .body = ""});
  org.answer("PUT", "/storage/ROLL-3.pdf", {.status = 200, .body = ""});
  org.answer("POST", UploadServer::kCommitPath, {.status = 200, .body = "{}"});
  EXPECT_EQ(call("trigger_sync_now"),
            (json{{"attempted", 3}, {"synced", 3}, {"skipped", 0}, {"failed", 0}}));
  // The errors are gone and the sheet ids are set, but the attempt count keeps the one failure.
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"bk-1|synced|1|NULL|sheet-1", "bk-2|synced|1|NULL|sheet-2",
                                      "bk-3|synced|1|NULL|sheet-3"}));
  // The third run must add no request at all, not even a prepare.
  const std::size_t requests = org.received().size();
  EXPECT_EQ(call("trigger_sync_now"),
            (json{{"attempted", 0}, {"synced", 0}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_EQ(org.received().size(), requests);

  // Every PUT carried the whole file; none went elsewhere.
  std::map<std::string, int> puts;
  for (const auto& request : org.received()) {
    if (request.method != "PUT") continue;
    ++puts[request.path];
    // The path ends in a digit and ".pdf", so the digit is the fifth character from the end: for
    // "/storage/ROLL-1.pdf", 19 characters long, index 14 holds '1', and '1' - '0' is 1. This
    // works for single-digit booklets.
    EXPECT_EQ(request.body, file_bytes(request.path[request.path.size() - 5] - '0'));
  }
  // Booklet 1 was sent once into the redirect and once for good. Booklet 2 was sent again because
  // its commit had been refused. Booklet 3's first upload went to the closing server, so one is
  // counted here.
  EXPECT_EQ(puts, (std::map<std::string, int>{{"/storage/ROLL-1.pdf", 2},
                                              {"/storage/ROLL-2.pdf", 2},
                                              {"/storage/ROLL-3.pdf", 1}}));
  EXPECT_TRUE(elsewhere.received().empty());
  // Stopped after the last check, so the exit code also covers a station that has been through the
  // faults.
  const auto finished = station.stop();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  test::SecretService::instance().clear_api_key();
}

}  // namespace
}  // namespace qv::sync
