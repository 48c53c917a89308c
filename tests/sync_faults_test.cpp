// Faults at every step of a sync run, injected by stand-ins on 127.0.0.1: the organisation's
// server fails the bootstrap, the prepare or the commit, and the storage behind the signed URL
// fails the PUT, with 5xx replies, replies slower than the client's limit, connections closed
// before any reply, in the middle of the headers or of the body, JSON that does not parse or
// has the wrong shape, redirects and commit replies that do not confirm. Each case checks the
// booklet rows in the real database after the faulty run and after a healthy one: every
// outcome recorded with its text, nothing marked synced that the server has not stored and
// committed, nothing sent again once its commit was confirmed, and nothing left behind.
//
// QV_SYNC_FAULT_ROUNDS (default 1) repeats the random sweep that many times; scripts/soak.sh
// runs it long.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/startup.h"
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
#include "sync/pairing.h"
#include "sync/sync_run.h"

namespace qv::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ClosingServer;
using test::UploadServer;

constexpr const char* kKey = "qv_live_sync-faults-key";
constexpr const char* kFaultBody = "fault body";

// The client's total limit in these runs; a slow reply is held well past it (and cut short
// when the stand-in stops).
constexpr auto kLimit = std::chrono::milliseconds(1500);
constexpr auto kSlow = std::chrono::seconds(4);

using test::hash_of;
using test::time_at;

std::string file_bytes(int n) {
  return "%PDF-1.5 booklet " + std::to_string(n) + std::string(2000, 'x');
}

// A station database in `dir` with one batch, as open_app_state leaves it.
std::shared_ptr<db::Database> open_station(const fs::path& dir) {
  auto app = open_app_state(dir);
  if (!app) throw std::runtime_error(app.error().full_text());
  Batch batch;
  batch.id = "batch-1";
  batch.name = "Morning";
  batch.question_paper_id = "paper-9";
  batch.created_at = time_at(0);
  if (!db::insert_batch(*app->db, batch)) throw std::runtime_error("cannot insert the batch");
  return app->db;
}

// Booklet n of batch-1 with its file ROLL-n.pdf in `dir`, `status` and updated_at time_at(n).
void add_booklet(db::Database& db, const fs::path& dir, int n, const std::string& status) {
  const Booklet k = test::stored_booklet(dir, n, status, file_bytes(n));
  if (!db::upsert_booklet(db, k)) throw std::runtime_error("cannot write booklet " + k.id);
}

enum class Step { kPrepare, kPut, kCommit };

const char* step_name(Step step) {
  switch (step) {
    case Step::kPrepare:
      return "prepare";
    case Step::kPut:
      return "put";
    case Step::kCommit:
      return "commit";
  }
  return "";
}

// What the stand-in does wrong with one booklet's request at one step.
struct Fault {
  Step step;
  std::string kind;
  // The stand-in's reply in place of the healthy one.
  std::optional<UploadServer::Reply> reply;
  // Instead: the request goes through a relay that has the stand-in handle it as usual, then
  // sends these raw bytes in place of the stand-in's reply and closes the connection.
  std::optional<std::string> raw;
  // Booklet 2's row after the faulty run: failed with this message, or synced when empty.
  std::string message;
  // The signed URL redirects to another server, which must receive nothing.
  bool redirect = false;
};

// The healthy reply, held back past the client's limit.
UploadServer::Reply slow(UploadServer::Reply reply) {
  reply.delay = kSlow;
  return reply;
}

std::string status_line_cut() {
  return "HTTP/1.1 20";
}
std::string headers_cut() {
  return "HTTP/1.1 200 OK\r\nContent-Type: applica";
}

std::vector<Fault> fault_table(const std::string& elsewhere_url) {
  const std::string net[] = {"network error during upload/prepare",
                             "network error uploading PDF to GCS signed URL",
                             "network error during upload/commit"};
  const std::string what[] = {"prepare failed", "GCS upload failed", "commit failed"};
  std::vector<Fault> faults;
  for (Step step : {Step::kPrepare, Step::kPut, Step::kCommit}) {
    const int i = static_cast<int>(step);
    for (int code : {500, 502, 503}) {
      faults.push_back({step, std::to_string(code), UploadServer::Reply{code, kFaultBody},
                        std::nullopt, what[i] + " (" + status_text(code) + "): " + kFaultBody});
    }
    // The healthy reply held back past the limit: the server has done its part.
    faults.push_back({step, "slow", std::nullopt, std::nullopt, net[i]});
    // Through the relay: the server has done its part, its reply is lost on the way.
    faults.push_back({step, "closed before any reply", std::nullopt, "", net[i]});
    faults.push_back({step, "closed in the status line", std::nullopt, status_line_cut(), net[i]});
    faults.push_back({step, "closed mid-headers", std::nullopt, headers_cut(), net[i]});
  }
  // Bodies cut off after the status: a 2xx body is read only from prepare.
  faults.push_back({Step::kPrepare, "200 closed mid-body",
                    UploadServer::Reply::dropped(200, R"({"results":[{"status":"UPL)"),
                    std::nullopt, "error decoding response body"});
  faults.push_back({Step::kPrepare, "503 closed mid-body",
                    UploadServer::Reply::dropped(503, "Servi"), std::nullopt,
                    "prepare failed (503 Service Unavailable): "});
  faults.push_back({Step::kPut, "200 closed mid-body", UploadServer::Reply::dropped(200, "<ok"),
                    std::nullopt, ""});
  faults.push_back({Step::kPut, "503 closed mid-body", UploadServer::Reply::dropped(503, "<Err"),
                    std::nullopt, "GCS upload failed (503 Service Unavailable): "});
  faults.push_back({Step::kCommit, "200 closed mid-body",
                    UploadServer::Reply::dropped(200, R"({"ok":)"), std::nullopt, ""});
  faults.push_back({Step::kCommit, "500 closed mid-body", UploadServer::Reply::dropped(500, "db d"),
                    std::nullopt, "commit failed (500 Internal Server Error): "});
  // Prepare replies that do not parse or have the wrong shape.
  const std::pair<const char*, const char*> prepare_bodies[] = {
      {"malformed JSON", R"({"results":[{"status":"UPLOAD",)"},
      {"HTML page", "<html>502 Bad Gateway</html>"},
      {"empty body", ""},
      {"results not an array", R"({"results":{"status":"UPLOAD"}})"},
      {"array at the top", R"([{"status":"UPLOAD"}])"},
      {"status a number", R"({"results":[{"status":200}]})"},
      {"sheetId a number", R"({"results":[{"status":"UPLOAD","sheetId":7}]})"},
  };
  for (const auto& [kind, body] : prepare_bodies) {
    faults.push_back({Step::kPrepare, kind, UploadServer::Reply{200, body}, std::nullopt,
                      "error decoding response body"});
  }
  faults.push_back({Step::kPrepare, "empty results", UploadServer::Reply{200, R"({"results":[]})"},
                    std::nullopt, "empty results from prepare"});
  faults.push_back({Step::kPrepare, "no signed URL",
                    UploadServer::Reply{200, UploadServer::prepare_reply("UPLOAD", "sheet-x")},
                    std::nullopt, "missing signedUploadUrl from prepare"});
  faults.push_back({Step::kPrepare, "unknown status",
                    UploadServer::Reply{200, UploadServer::prepare_reply("HOLD", "", "", "later")},
                    std::nullopt, "prepare rejected item (HOLD): later"});
  // The signed URL sends the file elsewhere: the redirect is the PUT's reply.
  for (int code : {301, 302, 303, 307, 308}) {
    UploadServer::Reply moved{code, "moved"};
    moved.headers = {{"Location", elsewhere_url}};
    Fault fault{Step::kPut, std::to_string(code) + " redirect", moved, std::nullopt,
                "GCS upload failed (" + status_text(code) + "): moved"};
    fault.redirect = true;
    faults.push_back(fault);
  }
  // Commit replies that do not confirm. A 2xx confirms whatever its body says: it is not read.
  faults.push_back({Step::kCommit, "409", UploadServer::Reply{409, "sheet not prepared"},
                    std::nullopt, "commit failed (409 Conflict): sheet not prepared"});
  faults.push_back({Step::kCommit, "404", UploadServer::Reply{404, ""}, std::nullopt,
                    "commit failed (404 Not Found): "});
  faults.push_back({Step::kCommit, "200 saying false", UploadServer::Reply{200, R"({"ok":false})"},
                    std::nullopt, ""});
  faults.push_back(
      {Step::kCommit, "204 without a body", UploadServer::Reply{204, ""}, std::nullopt, ""});
  return faults;
}

// The request as the relay received it: method, target, headers and body.
struct RawRequest {
  std::string method;
  std::string target;
  httplib::Headers headers;
  std::string body;
};

RawRequest parse_raw(const std::string& text) {
  RawRequest request;
  const std::size_t head_end = text.find("\r\n\r\n");
  std::istringstream head(text.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> request.method >> request.target;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace(name, value);
  }
  if (head_end != std::string::npos) request.body = text.substr(head_end + 4);
  return request;
}

// A station database with booklets 1 to `booklets` waiting and one quarantined, paired with
// a healthy stand-in: prepare answers UPLOAD, or SKIPPED for a booklet it has already
// committed; storage keeps a PUT's bytes when it answers 2xx; commit counts every commit it
// confirms. Until heal(), each booklet named in `aims` meets its fault.
class FaultFixture {
 public:
  FaultFixture(std::map<int, Fault> aims, int booklets)
      : aims_(std::move(aims)), booklets_(booklets) {
    test::SecretService::instance().clear_api_key();
    auto key = store_api_key(kKey);
    if (!key) throw std::runtime_error(key.error().full_text());
    db_ = open_station(dir_.path());
    for (int n = 1; n <= booklets_; ++n) add_booklet(*db_, dir_.path(), n, "ready");
    add_booklet(*db_, dir_.path(), booklets_ + 1, "quarantine");

    bool via_relay = false;
    for (const auto& [n, fault] : aims_) via_relay = via_relay || fault.raw.has_value();
    if (via_relay) relay_.emplace([this](const std::string& text) { return relay(text); });
    entry_ = via_relay ? relay_->url("") : server_.base_url();
    if (!db::set_setting(*db_, "api_base_url", entry_)) throw std::runtime_error("setting");

    server_.on_prepare([this](const UploadServer::Exchange& request) {
      const json item = request.json()["items"][0];
      const std::string hash = item["contentHash"];
      {
        std::lock_guard lock(mu_);
        if (committed_[hash] > 0) {
          return UploadServer::Reply{200, UploadServer::prepare_reply("SKIPPED", "sheet-" + hash)};
        }
      }
      const std::string signed_url = entry_ + UploadServer::kStoragePrefix +
                                     item["fileName"].get<std::string>() +
                                     "?X-Goog-Expires=900&X-Goog-Signature=" + hash;
      UploadServer::Reply healthy{
          200, UploadServer::prepare_reply("UPLOAD", "sheet-" + hash, signed_url)};
      return faulty_reply(Step::kPrepare, request.body, healthy);
    });
    server_.on_put([this](const UploadServer::Exchange& request) {
      const std::size_t at = request.target.find("X-Goog-Signature=");
      const std::string hash = at == std::string::npos ? "" : request.target.substr(at + 17);
      const UploadServer::Reply reply =
          faulty_reply(Step::kPut, request.target, UploadServer::Reply{200, ""});
      std::lock_guard lock(mu_);
      if (reply.status / 100 == 2) stored_[hash] = request.body;
      return reply;
    });
    server_.on_commit([this](const UploadServer::Exchange& request) {
      const std::string sheet = request.json()["sheetId"];
      const UploadServer::Reply reply =
          faulty_reply(Step::kCommit, request.body, UploadServer::Reply{200, "{}"});
      std::lock_guard lock(mu_);
      if (reply.status / 100 == 2) ++committed_[sheet.substr(6)];
      return reply;
    });
  }

  void heal() { healthy_ = true; }
  int booklets() const { return booklets_; }

  Result<SyncSummary> run() { return trigger_sync_now(*db_, {.total = kLimit}); }

  std::string row(int n) const {
    const auto lines = test::probe_lines(
        db_path(),
        "SELECT status, sync_attempts, last_sync_error, remote_sheet_id FROM booklets "
        "WHERE id = 'bk-" +
            std::to_string(n) + "'");
    return lines.empty() ? "" : lines.front();
  }
  std::vector<std::string> statuses() const {
    return test::probe_lines(db_path(), "SELECT id || ':' || status FROM booklets ORDER BY id");
  }
  std::string db_path() const { return (dir_ / "scanner.db").string(); }

  // PUTs of booklet n that reached the storage stand-in, answered or not.
  int puts_of(int n) const {
    int count = 0;
    for (const auto& put : server_.puts()) {
      if (put.target.find(hash_of(n)) != std::string::npos) ++count;
    }
    return count;
  }
  // The bytes storage kept for booklet n (the last PUT it answered 2xx), or none.
  std::optional<std::string> stored(int n) const {
    std::lock_guard lock(mu_);
    const auto it = stored_.find(hash_of(n));
    if (it == stored_.end()) return std::nullopt;
    return it->second;
  }
  int commits_confirmed(int n) const {
    std::lock_guard lock(mu_);
    const auto it = committed_.find(hash_of(n));
    return it == committed_.end() ? 0 : it->second;
  }
  std::size_t request_count() const { return server_.requests().size(); }

 private:
  // The fault aimed at this request (which names its booklet's digest), or none.
  const Fault* aimed(Step step, const std::string& text) const {
    if (healthy_) return nullptr;
    for (const auto& [n, fault] : aims_) {
      if (fault.step == step && text.find(hash_of(n)) != std::string::npos) return &fault;
    }
    return nullptr;
  }

  UploadServer::Reply faulty_reply(Step step, const std::string& text,
                                   UploadServer::Reply healthy) const {
    const Fault* fault = aimed(step, text);
    if (fault == nullptr || fault->raw) return healthy;
    if (fault->kind == "slow") return slow(healthy);
    return *fault->reply;
  }

  // Has the stand-in handle the request, then answers its reply, or the fault's raw bytes
  // when the request is the one aimed at.
  std::string relay(const std::string& text) {
    RawRequest request = parse_raw(text);
    for (const char* name : {"Host", "Content-Length", "Connection", "Expect"}) {
      request.headers.erase(name);
    }
    httplib::Client client(server_.base_url());
    httplib::Request forwarded;
    forwarded.method = request.method;
    forwarded.path = request.target;
    forwarded.headers = request.headers;
    forwarded.body = request.body;
    const auto answered = client.send(forwarded);
    const Step step = request.method == "PUT"                              ? Step::kPut
                      : request.target.find("commit") != std::string::npos ? Step::kCommit
                                                                           : Step::kPrepare;
    if (const Fault* fault = aimed(step, text); fault != nullptr && fault->raw) return *fault->raw;
    if (!answered) return "";
    return "HTTP/1.1 " + std::to_string(answered->status) +
           " Relayed\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(answered->body.size()) + "\r\nConnection: close\r\n\r\n" + answered->body;
  }

  const std::map<int, Fault> aims_;
  const int booklets_;
  std::atomic<bool> healthy_{false};
  test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> stored_;
  std::map<std::string, int> committed_;
  std::string entry_;  // the base URL the station uses: the stand-in's or the relay's
  UploadServer server_;
  std::optional<ClosingServer> relay_;
};

void expect_summary(const Result<SyncSummary>& summary, const std::string& expected) {
  ASSERT_TRUE(summary.ok()) << summary.error().full_text();
  EXPECT_EQ(sync_summary_json(*summary), expected);
}

std::string summary(int attempted, int synced, int skipped, int failed) {
  return sync_summary_json({static_cast<std::uint32_t>(attempted),
                            static_cast<std::uint32_t>(synced), static_cast<std::uint32_t>(skipped),
                            static_cast<std::uint32_t>(failed)});
}

// Every booklet that waited is synced or failed, the quarantined one untouched; each synced
// one has its bytes in storage and its commit confirmed once.
void expect_settled(const FaultFixture& station) {
  for (const std::string& line : station.statuses()) {
    const std::string status = line.substr(line.find(':') + 1);
    const int n = std::stoi(line.substr(3, line.find(':') - 3));
    if (n > station.booklets()) {
      EXPECT_EQ(status, "quarantine") << line;
      continue;
    }
    EXPECT_TRUE(status == "synced" || status == "failed") << line;
    if (status == "synced") {
      EXPECT_EQ(station.stored(n), file_bytes(n)) << line << ": synced, not in storage";
      EXPECT_EQ(station.commits_confirmed(n), 1) << line << ": synced, not committed once";
    }
  }
}

// A run that meets the faults in `aims` (booklet -> fault), a healthy run after it, and a
// last run that finds nothing to do. `elsewhere` is where redirects point.
void sweep(const std::map<int, Fault>& aims, int booklets, const UploadServer& elsewhere) {
  FaultFixture station(aims, booklets);
  const std::size_t elsewhere_before = elsewhere.requests().size();

  std::set<int> failing;
  for (const auto& [n, fault] : aims) {
    if (!fault.message.empty()) failing.insert(n);
  }
  const int failed = static_cast<int>(failing.size());
  expect_summary(station.run(), summary(booklets, booklets - failed, 0, failed));
  for (int n = 1; n <= booklets; ++n) {
    if (failing.count(n)) {
      EXPECT_EQ(station.row(n), "failed|1|" + aims.at(n).message + "|NULL") << n;
    } else {
      EXPECT_EQ(station.row(n), "synced|0|NULL|sheet-" + hash_of(n)) << n;
    }
  }
  expect_settled(station);
  EXPECT_EQ(elsewhere.requests().size(), elsewhere_before) << "a PUT followed a redirect";

  // The server may have done its part although its reply never arrived: a commit it
  // confirmed too late or on a connection that then broke is answered SKIPPED next time.
  std::map<int, int> puts_before;
  std::set<int> committed_unseen;
  for (int n : failing) {
    puts_before[n] = station.puts_of(n);
    if (station.commits_confirmed(n) > 0) committed_unseen.insert(n);
  }
  const int skipped = static_cast<int>(committed_unseen.size());
  station.heal();
  if (failed > 0) {
    expect_summary(station.run(), summary(failed, failed - skipped, skipped, 0));
    for (int n : failing) {
      EXPECT_EQ(station.row(n), "synced|1|NULL|sheet-" + hash_of(n)) << n;
      // Sent again exactly when the server had not committed it.
      EXPECT_EQ(station.puts_of(n), puts_before[n] + (committed_unseen.count(n) ? 0 : 1)) << n;
    }
  }
  const std::size_t requests = station.request_count();
  expect_summary(station.run(), summary(0, 0, 0, 0));
  EXPECT_EQ(station.request_count(), requests);
  expect_settled(station);
  for (int n = 1; n <= booklets; ++n) {
    EXPECT_EQ(station.commits_confirmed(n), 1) << n;
    if (!failing.count(n)) {
      EXPECT_EQ(station.puts_of(n), 1) << n;
    }
  }
}

class SyncFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::SecretService::instance(); }
  static void TearDownTestSuite() { test::SecretService::instance().clear_api_key(); }
};

TEST_F(SyncFaultsTest, EveryFaultAtEveryStepIsRecordedAndHealsOnTheNextRun) {
  UploadServer elsewhere;
  std::map<std::string, int> injected;
  for (const Fault& fault : fault_table(elsewhere.storage_url("elsewhere.pdf"))) {
    SCOPED_TRACE(std::string(step_name(fault.step)) + ": " + fault.kind);
    // Booklet 2 of 3, so that the run has work before and after the fault.
    sweep({{2, fault}}, 3, elsewhere);
    ++injected[step_name(fault.step)];
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  for (const auto& [step, count] : injected) {
    std::printf("sync faults injected at %s: %d\n", step.c_str(), count);
  }
}

// Several faults in one run, at random booklets and steps. One round by default;
// QV_SYNC_FAULT_ROUNDS asks for more (scripts/soak.sh). QV_SYNC_FAULT_SEED repeats a sweep.
TEST_F(SyncFaultsTest, RandomFaultsInOneRunAllHeal) {
  const char* rounds_text = std::getenv("QV_SYNC_FAULT_ROUNDS");
  const int rounds = std::clamp(rounds_text ? std::atoi(rounds_text) : 1, 1, 100000);
  const char* seed_text = std::getenv("QV_SYNC_FAULT_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                                  : std::random_device{}();
  std::printf("QV_SYNC_FAULT_SEED=%u rounds=%d\n", seed, rounds);
  std::mt19937 random(seed);

  UploadServer elsewhere;
  const auto table = fault_table(elsewhere.storage_url("elsewhere.pdf"));
  int injected = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
    // A round's requests go through the relay (raw faults) or straight to the stand-in.
    // Behind the relay, which answers one connection at a time and passes on only a reply's
    // status and body, a slow reply would hold up the requests after it, and a cut-off body
    // or a redirect would not arrive as such.
    const bool relayed = random() % 2 == 0;
    std::vector<const Fault*> usable;
    for (const Fault& fault : table) {
      const bool relays =
          fault.kind != "slow" && !fault.redirect && !(fault.reply && fault.reply->drop);
      if (relayed ? relays : !fault.raw) usable.push_back(&fault);
    }
    const int booklets = 2 + static_cast<int>(random() % 5);
    std::map<int, Fault> aims;
    for (int n = 1; n <= booklets; ++n) {
      if (random() % 3 != 0) aims.emplace(n, *usable[random() % usable.size()]);
    }
    std::string plan;
    for (const auto& [n, fault] : aims) {
      plan += " " + std::to_string(n) + ":" + step_name(fault.step) + "/" + fault.kind;
    }
    SCOPED_TRACE(std::to_string(booklets) + " booklets," + plan);
    sweep(aims, booklets, elsewhere);
    injected += static_cast<int>(aims.size());
    if (HasFailure()) return;
  }
  std::printf("random sync faults injected: %d in %d rounds\n", injected, rounds);
}

std::string bootstrap_reply(const std::string& org_name) {
  return json{
      {"ok", true},
      {"org",
       {{"orgId", "o-1"}, {"name", org_name}, {"isBoard", true}, {"studentNameSource", "roster"}}},
      {"scanningCenters", {{{"id", "c-1"}, {"name", "Hall"}, {"code", "H"}}}},
      {"questionPapers",
       {{{"id", "paper-9"},
         {"title", "Physics"},
         {"subjectCode", "PHY"},
         {"subjectName", "Physics"},
         {"className", "12"},
         {"paperSet", "A"}}}},
      {"maxPdfBytes", 52428800},
      {"maxBatchSize", 25}}
      .dump();
}

// The settings and both cached lists, as rows.
std::vector<std::string> pairing_rows(const std::string& db_path) {
  auto rows = test::probe_lines(db_path, "SELECT key || '=' || value FROM settings ORDER BY key");
  for (const char* table : {"cached_papers", "cached_centers"}) {
    for (auto& line : test::probe_lines(db_path, std::string("SELECT * FROM ") + table)) {
      rows.push_back(table + (": " + line));
    }
  }
  return rows;
}

// Pairing again with a server whose bootstrap fails leaves the pairing in use as it was: the
// key, the server address, the organisation and its lists; the next sync run goes where it
// went before, with the key it had.
TEST_F(SyncFaultsTest, AFailedBootstrapKeepsThePairingTheRunsUse) {
  test::SecretService& keyring = test::SecretService::instance();
  constexpr const char* kNewKey = "qv_live_other-station-key";
  test::OrgServer home;
  home.start();
  home.answer("GET", "/v1/scanner/bootstrap", {.status = 200, .body = bootstrap_reply("Home")});
  home.answer("POST", UploadServer::kPreparePath,
              {.status = 200,
               .body = UploadServer::prepare_reply(
                   "UPLOAD", "sheet-1", home.url("/storage/ROLL-1.pdf?X-Goog-Signature=1"))});
  home.answer("PUT", "/storage/ROLL-1.pdf", {.status = 200, .body = ""});
  home.answer("POST", UploadServer::kCommitPath, {.status = 200, .body = "{}"});

  test::OrgServer faulty;
  faulty.start();
  ClosingServer closes;
  ClosingServer cuts_status([](const std::string&) { return status_line_cut(); });
  ClosingServer cuts_headers([](const std::string&) { return headers_cut(); });
  const std::string valid = bootstrap_reply("Elsewhere");
  const std::string invalid = "invalid bootstrap JSON from Quorvane";
  auto failed = [](int code) {
    return "Quorvane bootstrap failed (" + status_text(code) + "): " + kFaultBody;
  };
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
    keyring.clear_api_key();
    test::TempDir dir;
    auto db = open_station(dir.path());
    add_booklet(*db, dir.path(), 1, "ready");
    const std::string db_path = (dir / "scanner.db").string();
    auto paired = pair_station(*db, home.url(""), kKey);
    ASSERT_TRUE(paired.ok()) << paired.error().full_text();
    const auto pairing_before = pairing_rows(db_path);
    const auto booklet_before = test::probe_lines(db_path, "SELECT * FROM booklets");

    const std::string base = c.base.empty() ? faulty.url("") : c.base;
    if (c.base.empty()) faulty.answer("GET", "/v1/scanner/bootstrap", c.reply);
    auto again = pair_station(*db, base, kNewKey, {.total = kLimit});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, c.message.empty()
                                         ? "network error calling " + base + "/v1/scanner/bootstrap"
                                         : c.message);
    EXPECT_EQ(keyring.lookup_api_key(), kKey);
    EXPECT_EQ(pairing_rows(db_path), pairing_before);
    EXPECT_EQ(test::probe_lines(db_path, "SELECT * FROM booklets"), booklet_before);

    const std::size_t home_before = home.received().size();
    expect_summary(trigger_sync_now(*db, {.total = kLimit}), summary(1, 1, 0, 0));
    EXPECT_EQ(test::probe_lines(db_path,
                                "SELECT status, sync_attempts, last_sync_error, "
                                "remote_sheet_id FROM booklets"),
              std::vector<std::string>{"synced|0|NULL|sheet-1"});
    const auto received = home.received();
    ASSERT_EQ(received.size(), home_before + 3);
    EXPECT_EQ(received[home_before].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(received[home_before + 1].body, file_bytes(1));
  }
  std::printf("sync faults injected at bootstrap: %zu\n", std::size(cases));
  keyring.clear_api_key();
}

// The real station: a signed URL that redirects elsewhere fails that booklet's upload and
// sends nothing there; another booklet's refused commit and a third's storage reply cut off
// in its headers are recorded; the next run, with the server healthy, uploads all three, and
// a third run finds nothing to send.
TEST_F(SyncFaultsTest, TheStationRecordsFaultsAndHealsThemOnTheNextRun) {
  test::SecretService::instance().clear_api_key();
  test::TempDir dir;
  const fs::path data = dir / "data";
  {
    auto db = open_station(data);
    add_booklet(*db, dir.path(), 1, "ready");
    add_booklet(*db, dir.path(), 2, "ready");
    add_booklet(*db, dir.path(), 3, "ready");
  }
  ClosingServer cut_storage([](const std::string&) { return headers_cut(); });
  test::OrgServer elsewhere;
  elsewhere.start();
  elsewhere.answer("PUT", "/storage/taken.pdf", {.status = 200, .body = ""});
  test::OrgServer org;
  org.start();
  const auto prepare = [&](int n, bool cut = false) {
    const std::string path = "/storage/ROLL-" + std::to_string(n) + ".pdf?X-Goog-Signature=s";
    return test::OrgServer::Reply{
        .status = 200,
        .body = UploadServer::prepare_reply("UPLOAD", "sheet-" + std::to_string(n),
                                            cut ? cut_storage.url(path) : org.url(path))};
  };
  org.answer("GET", "/v1/scanner/bootstrap", {.status = 200, .body = bootstrap_reply("Home")});
  // First run: booklet 1's signed URL redirects, booklet 2's commit is refused, booklet 3's
  // storage closes the connection in the middle of its reply's headers.
  org.answer("POST", UploadServer::kPreparePath, prepare(1));
  org.answer("POST", UploadServer::kPreparePath, prepare(2));
  org.answer("POST", UploadServer::kPreparePath, prepare(3, true));
  org.answer(
      "PUT", "/storage/ROLL-1.pdf",
      {.status = 302, .body = "", .headers = {{"Location", elsewhere.url("/storage/taken.pdf")}}});
  org.answer("PUT", "/storage/ROLL-2.pdf", {.status = 200, .body = ""});
  org.answer("POST", UploadServer::kCommitPath, {.status = 503, .body = "read only"});

  const fs::path log = dir / "station.log";
  test::StationProcess station(data, log, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(station.running()) << test::read_bytes(log);
  const auto call = [&](const std::string& name, const json& args = json::object()) {
    const auto answer = station.invoke(name, args);
    EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json();
  };
  const std::string db_path = (data / "scanner.db").string();
  const auto rows = [&] {
    return test::probe_lines(db_path,
                             "SELECT id, status, sync_attempts, last_sync_error, remote_sheet_id "
                             "FROM booklets ORDER BY id");
  };
  EXPECT_EQ(call("pair_station", {{"apiBaseUrl", org.url()}, {"apiKey", kKey}})["paired"], true);

  EXPECT_EQ(call("trigger_sync_now"),
            (json{{"attempted", 3}, {"synced", 0}, {"skipped", 0}, {"failed", 3}}));
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "bk-1|failed|1|GCS upload failed (302 Found): |NULL",
                        "bk-2|failed|1|commit failed (503 Service Unavailable): read only|NULL",
                        "bk-3|failed|1|network error uploading PDF to GCS signed URL|NULL"}));
  EXPECT_EQ(cut_storage.closed(), 1);
  EXPECT_TRUE(elsewhere.received().empty()) << "the PUT followed the redirect";

  // Healthy: oldest first, so booklet 1 comes before booklet 2 again.
  org.answer("POST", UploadServer::kPreparePath, prepare(1));
  org.answer("POST", UploadServer::kPreparePath, prepare(2));
  org.answer("POST", UploadServer::kPreparePath, prepare(3));
  org.answer("PUT", "/storage/ROLL-1.pdf", {.status = 200, .body = ""});
  org.answer("PUT", "/storage/ROLL-3.pdf", {.status = 200, .body = ""});
  org.answer("POST", UploadServer::kCommitPath, {.status = 200, .body = "{}"});
  EXPECT_EQ(call("trigger_sync_now"),
            (json{{"attempted", 3}, {"synced", 3}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"bk-1|synced|1|NULL|sheet-1", "bk-2|synced|1|NULL|sheet-2",
                                      "bk-3|synced|1|NULL|sheet-3"}));
  const std::size_t requests = org.received().size();
  EXPECT_EQ(call("trigger_sync_now"),
            (json{{"attempted", 0}, {"synced", 0}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_EQ(org.received().size(), requests);

  // Every PUT carried the whole file; none went elsewhere.
  std::map<std::string, int> puts;
  for (const auto& request : org.received()) {
    if (request.method != "PUT") continue;
    ++puts[request.path];
    EXPECT_EQ(request.body, file_bytes(request.path[request.path.size() - 5] - '0'));
  }
  EXPECT_EQ(puts, (std::map<std::string, int>{{"/storage/ROLL-1.pdf", 2},
                                              {"/storage/ROLL-2.pdf", 2},
                                              {"/storage/ROLL-3.pdf", 1}}));
  EXPECT_TRUE(elsewhere.received().empty());
  const auto finished = station.stop();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  test::SecretService::instance().clear_api_key();
}

}  // namespace
}  // namespace qv::sync
