// The organisation's API key lives in the Secret Service and nowhere else: the real station,
// logging at its widest level, pairs, scans a booklet and uploads it; afterwards the key is in
// none of its files, its log, its snapshots or its command answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "db/schema.h"
#include "support/bridge_harness.h"
#include "support/files.h"
#include "support/org_server.h"
#include "support/secret_service.h"
#include "support/station_harness.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "sync/pairing.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::OrgServer;

constexpr const char* kKey = "qv_live_Xq7Rk2Lm9Vt4Wc8Jp3Zs6Hd1Fb5Ny0Ge";
constexpr const char* kStoragePath = "/storage/sheet-77.pdf";

// The forms the key could take in what the station writes: as it is, in hexadecimal, and in
// Base64 at each of the three alignments it could have inside a longer encoded text (the
// characters that depend on the bytes around it left out).
std::vector<std::string> key_forms(const std::string& key) {
  std::vector<std::string> forms = {key};
  std::string hex;
  for (unsigned char c : key) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  forms.push_back(hex);
  for (std::size_t lead = 0; lead < 3; ++lead) {
    const std::string padded = std::string(lead, '\0') + key;
    const std::string encoded =
        base64_encode(reinterpret_cast<const std::uint8_t*>(padded.data()), padded.size());
    const std::size_t from = lead == 0 ? 0 : 4;
    forms.push_back(encoded.substr(from, encoded.size() - from - 4));
  }
  return forms;
}

// Fails the test for every form of the key found in `text`, naming `where`.
void expect_no_key(const std::string& text, const std::string& where) {
  for (const auto& form : key_forms(kKey)) {
    EXPECT_EQ(text.find(form), std::string::npos) << "the key (as " << form << ") is in " << where;
  }
}

// Searches every file below `root`; the names of those searched, relative to `root`.
std::set<std::string> expect_no_key_in_files(const fs::path& root, const std::string& when) {
  std::set<std::string> searched;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      expect_no_key(test::read_bytes(entry.path()), entry.path().string() + " " + when);
      searched.insert(fs::relative(entry.path(), root).string());
    }
  }
  return searched;
}

TEST(Secrets, TheApiKeyStaysInTheKeyringThroughPairingScanningAndUpload) {
  test::SecretService& keyring = test::SecretService::instance();
  keyring.clear_api_key();

  OrgServer org;
  org.start();
  org.answer(
      "GET", "/v1/scanner/bootstrap",
      {.status = 200,
       .body = test::bootstrap_reply(
                   "East Board", nlohmann::json::array({test::question_paper("p-1", "Chemistry")}))
                   .dump()});
  org.answer(
      "POST", "/v1/scanner/upload/prepare",
      {.status = 200,
       .body = json{{"results",
                     {{{"status", "UPLOAD"},
                       {"sheetId", "sheet-77"},
                       {"signedUploadUrl", org.url(kStoragePath) + "?X-Goog-Signature=5ig"}}}}}
                   .dump()});
  org.answer("PUT", kStoragePath, {.status = 200, .body = ""});
  org.answer("POST", "/v1/scanner/upload/commit", {.status = 200, .body = "{}"});

  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path log = dir / "station.log";  // beside the data folder, searched on its own
  test::StationProcess station(data, log, {{"SPDLOG_LEVEL", "trace"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(station.running()) << test::read_bytes(log);

  std::vector<std::string> answers;
  const auto call = [&](const std::string& name, const json& args = json::object()) {
    const auto answer = station.invoke(name, args);
    answers.push_back(name + ": " + answer.body);
    EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json();
  };
  test::EventStreamReader events(station.port(), "/api/events?token=" + station.token());
  ASSERT_EQ(events.wait_for_headers(), 200);

  const json paired = call("pair_station", {{"apiBaseUrl", org.url()}, {"apiKey", kKey}});
  EXPECT_EQ(paired["paired"], true);
  EXPECT_EQ(keyring.lookup_api_key(), kKey) << "the key is not in the keyring";
  call("get_pairing_status");

  const fs::path watch = dir / "watch";
  const json batch = call("start_batch_watch", {{"args",
                                                 {{"name", "Hall 3"},
                                                  {"watchDir", watch.string()},
                                                  {"outputDir", (dir / "out").string()},
                                                  {"questionPaperId", "p-1"},
                                                  {"scanningCenterId", "c1"},
                                                  {"mainPages", 2},
                                                  {"supplementaryPages", 1},
                                                  {"jpegDpi", 150},
                                                  {"jpegQuality", 70}}}});
  const std::string batch_id = batch["activeBatch"]["id"];
  fs::create_directories(dir / "stage");
  test::make_page_file(dir / "stage" / "p1.png", "HALL3-001");
  test::make_page_file(dir / "stage" / "p2.png", "");
  fs::rename(dir / "stage" / "p1.png", watch / "p1.png");
  fs::rename(dir / "stage" / "p2.png", watch / "p2.png");

  // The booklet is committed once both pages are handled: wait for it, up to a minute.
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    const auto listed = station.invoke("list_booklets", {{"batchId", batch_id}});
    ready = listed.status == 200 && listed.body.find("\"ready\"") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready) << test::read_bytes(log);

  EXPECT_EQ(call("trigger_sync_now"),
            (json{{"attempted", 1}, {"synced", 1}, {"skipped", 0}, {"failed", 0}}));
  call("list_booklets", {{"batchId", batch_id}});
  call("get_runtime_snapshot");

  // The key went to the organisation's API with each of its requests, and to nobody else.
  std::vector<std::string> paths;
  for (const auto& request : org.received()) {
    paths.push_back(request.method + " " + request.path);
    if (request.method == "PUT") {
      EXPECT_FALSE(request.header("Authorization")) << "the upload host got a key";
      expect_no_key(request.body, "the uploaded file");
    } else {
      EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey) << request.path;
    }
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "GET /v1/scanner/bootstrap", "POST /v1/scanner/upload/prepare",
                       std::string("PUT ") + kStoragePath, "POST /v1/scanner/upload/commit"}));

  // While the station runs: its database with the write-ahead log and shared memory as they
  // are, and everything else it wrote.
  const auto searched = expect_no_key_in_files(dir.path(), "while the station runs");
  for (const char* name : {"data/scanner.db", "data/scanner.db-wal", "data/scanner.db-shm",
                           "data/session.json", "station.log"}) {
    EXPECT_TRUE(searched.count(name)) << name << " was not there to search";
  }

  const auto finished = station.stop();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  ASSERT_TRUE(events.wait_for_end());

  expect_no_key_in_files(dir.path(), "after the station stopped");
  const std::string log_text = test::read_bytes(log);
  EXPECT_NE(log_text.find("bridge: POST /api/invoke/pair_station"), std::string::npos)
      << "the log is not at its widest level:\n"
      << log_text;
  expect_no_key(log_text, "the log");
  expect_no_key(finished.err, "the standard error");
  const std::string stream = events.text();
  EXPECT_NE(stream.find("event: scanner:snapshot"), std::string::npos);
  expect_no_key(stream, "the event stream");
  for (const auto& answer : answers) expect_no_key(answer, "the answer of " + answer);

  keyring.clear_api_key();
}

// A server that sends the station elsewhere must not pass the key on: the key is for the
// address the operator paired with. Another port of the same machine is another server.
TEST(Secrets, TheKeyDoesNotFollowARedirectToAnotherServer) {
  test::SecretService::instance().clear_api_key();
  const std::string path = "/v1/scanner/bootstrap";
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    OrgServer elsewhere;
    elsewhere.start();
    elsewhere.answer("GET", path,
                     {.status = 200,
                      .body = test::bootstrap_reply(
                                  "East Board",
                                  nlohmann::json::array({test::question_paper("p-1", "Chemistry")}))
                                  .dump()});
    OrgServer org;
    org.start();
    org.answer("GET", path,
               {.status = status, .body = "", .headers = {{"Location", elsewhere.url(path)}}});

    test::TempDir dir;
    auto conn = db::open_station_database((dir / "scanner.db").string());
    ASSERT_TRUE(conn) << conn.error().full_text();
    db::Database db(std::move(*conn));
    const auto paired = sync::pair_station(db, org.url(), kKey);
    if (!paired) expect_no_key(paired.error().full_text(), "the pairing error");

    ASSERT_EQ(org.received().size(), 1u);
    EXPECT_EQ(org.received()[0].header("Authorization"), std::string("Bearer ") + kKey);
    for (const auto& request : elsewhere.received()) {
      EXPECT_FALSE(request.header("Authorization")) << "the key went to " << elsewhere.url();
      for (const auto& [name, value] : request.headers) expect_no_key(value, "header " + name);
    }
    test::SecretService::instance().clear_api_key();
  }
}

}  // namespace
}  // namespace qv
